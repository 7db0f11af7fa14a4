// Written here: vis(3) decides by the locale, and in the C locale this
// program runs in it would escape every UTF-8 name too.
#include "inspect/printable.h"

namespace inspect {
namespace {

constexpr size_t ERROR_LIMIT = 2048;

bool Continuation(std::string_view Text, size_t At, unsigned char Low = 0x80, unsigned char High = 0xBF) {
  return At < Text.size() && (unsigned char)Text[At] >= Low && (unsigned char)Text[At] <= High;
}

// The length of the UTF-8 character at At, or 0 when its bytes are not one:
// overlong forms, surrogates and code points past U+10FFFF are not.
size_t CharacterLength(std::string_view Text, size_t At) {
  unsigned char Lead = Text[At];
  unsigned char Low = 0x80;
  unsigned char High = 0xBF;
  size_t Length;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    Low = Lead == 0xE0 ? 0xA0 : 0x80;
    High = Lead == 0xED ? 0x9F : 0xBF;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    Low = Lead == 0xF0 ? 0x90 : 0x80;
    High = Lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (!Continuation(Text, At + 1, Low, High)) {
    return 0;
  }
  for (size_t Next = 2; Next < Length; Next++) {
    if (!Continuation(Text, At + Next)) {
      return 0;
    }
  }
  return Length;
}

void Escape(std::string &Out, unsigned char Byte) {
  const char DIGITS[] = "0123456789abcdef";
  Out += "\\x";
  Out += DIGITS[Byte >> 4];
  Out += DIGITS[Byte & 0xF];
}

}  // namespace

std::string Printable(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t At = 0; At < Text.size();) {
    unsigned char Byte = Text[At];
    if (Byte == '\\') {
      Out += "\\\\";
      At++;
    } else if (Byte < 0x20 || Byte == 0x7F) {
      Escape(Out, Byte);
      At++;
    } else if (Byte < 0x80) {
      Out += (char)Byte;
      At++;
    } else if (size_t Length = CharacterLength(Text, At); Length == 0) {
      Escape(Out, Byte);
      At++;
    } else if (Byte == 0xC2 && (unsigned char)Text[At + 1] <= 0x9F) {
      // U+0080 to U+009F: terminals that take UTF-8 may still obey them.
      Escape(Out, Byte);
      Escape(Out, (unsigned char)Text[At + 1]);
      At += 2;
    } else {
      Out.append(Text.substr(At, Length));
      At += Length;
    }
  }
  return Out;
}

std::string Bounded(const std::string &Text, size_t Limit) {
  if (Text.size() <= Limit) {
    return Text;
  }
  // Never between the bytes of one character.
  size_t Head = Limit / 2;
  while (Head > 0 && ((unsigned char)Text[Head] & 0xC0) == 0x80) {
    Head--;
  }
  size_t Tail = Text.size() - Limit / 2;
  while (Tail < Text.size() && ((unsigned char)Text[Tail] & 0xC0) == 0x80) {
    Tail++;
  }
  return Text.substr(0, Head) + "…(" + std::to_string(Tail - Head) + " bytes cut)…" + Text.substr(Tail);
}

std::string ErrorLine(const std::string &Message) {
  return "setupsync-inspect: " + Bounded(Printable(Message), ERROR_LIMIT) + "\n";
}

}  // namespace inspect
