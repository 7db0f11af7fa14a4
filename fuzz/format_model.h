// A model of the debug console's format language, written from its
// description rather than from the formatter: the fuzz target and the
// table test hold the formatter to it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "debug/debug_print.h"

namespace format_model {

constexpr size_t TEXT_SIZE = DEBUG_TEXT_SIZE;
constexpr size_t SCRATCH_SIZE = DEBUG_SCRATCH_SIZE;
// Longest text that counts as within limits, one byte short of the buffer size so that a
// terminator still fits.
constexpr size_t TEXT_LIMIT = TEXT_SIZE - 1;
constexpr uint32_t WIDTH_LIMIT = SCRATCH_SIZE - 1;
// Arguments a single call passes; a format taking more is cut before the
// conversion that would read past them.
constexpr size_t MAX_ARGUMENTS = 32;

enum class ArgKind { Width, Number, Character, Text };

// For Text, Value is no pointer but a position in Texts counted from one: 3 selects (*Texts)[2],
// and 0 stands for a null string. For the other kinds it is the value itself, of which Model uses
// the low 32 bits, or the low 8 for a character.
struct Argument {
  ArgKind Kind;
  uint64_t Value;
};

// Kinds lists the arguments in the order they are taken, a '*' width before the value it applies
// to. Once WithinLimits is false, Text is still built in full and not cut to TEXT_LIMIT.
struct ModelResult {
  std::string Text;
  std::vector<ArgKind> Kinds;
  bool WithinLimits = true;
  // Bytes of the format the model scanned before running out of arguments.
  size_t FormatUsed = 0;
};

// Builds the digits, then the commas, then the sign, and pads last, so commas and sign count
// towards Width. Base has to be from 2 to 16, the digits the table holds.
inline std::string ModelInteger(uint32_t Value, uint32_t Width, uint32_t Flags, uint32_t Base) {
  static const char Digits[] = "0123456789ABCDEF";
  bool Negative = (Flags & FORMAT_SIGNED) != 0 && (int32_t)Value < 0;
  // Widened to 64 bits before negating: 0x80000000 gives 2147483648, which a signed 32-bit value
  // could not hold.
  uint64_t Magnitude = Negative ? (uint64_t)(-(int64_t)(int32_t)Value) : Value;
  std::string Number;
  // The body runs once even for zero, which therefore gives "0" and not an empty number.
  do {
    Number.insert(Number.begin(), Digits[Magnitude % Base]);
    Magnitude /= Base;
  } while (Magnitude != 0);
  if ((Flags & FORMAT_GROUP) != 0) {
    size_t Group = Base == 16 ? 4 : 3;
    // Works from the right, so an inserted comma never moves a position still to come: "1234567"
    // becomes "1234,567", then "1,234,567". The strict comparison keeps a comma off the front of
    // "123".
    for (size_t Position = Number.size(); Position > Group; Position -= Group) {
      Number.insert(Number.begin() + (std::ptrdiff_t)(Position - Group), ',');
    }
  }
  std::string Sign = Negative ? "-" : ((Flags & FORMAT_PLUS) != 0 ? "+" : "");
  std::string Body = Sign + Number;
  if (Width > WIDTH_LIMIT) {
    Width = WIDTH_LIMIT;
  }
  // Zero padding wins over FORMAT_NO_PAD when both are set. The zeros go before the sign: -5 in
  // width 4 gives "00-5".
  if ((Flags & FORMAT_ZERO_PAD) != 0 && Body.size() < Width) {
    return std::string(Width - Body.size(), '0') + Body;
  }
  if ((Flags & FORMAT_NO_PAD) == 0 && (Flags & FORMAT_ZERO_PAD) == 0 && Body.size() < Width) {
    return std::string(Width - Body.size(), ' ') + Body;
  }
  return Body;
}

inline bool IsDigit(char Character) { return Character >= '0' && Character <= '9'; }

// Args null: only learn which arguments the format takes.
inline ModelResult Model(const std::string &Format, const std::vector<Argument> *Args,
                         const std::vector<std::unique_ptr<char[]>> *Texts) {
  ModelResult Result;
  size_t Next = 0;
  // Notes the kind even without Args. No argument's value steers the scan, so a run with null Args
  // finds the same Kinds as a run with values. Args has to hold an entry for each of them, as the
  // index is not checked.
  auto Take = [&](ArgKind Kind) -> uint64_t {
    Result.Kinds.push_back(Kind);
    return Args == nullptr ? 0 : (*Args)[Next++].Value;
  };
  size_t Position = 0;
  while (Position < Format.size()) {
    if (Format[Position] != '%') {
      Result.Text.push_back(Format[Position++]);
      continue;
    }
    size_t Start = Position++;
    uint32_t Flags = 0;
    char Flag = Position < Format.size() ? Format[Position] : 0;
    // One flag at most: in "%-+d" the '+' is then taken as the conversion, appends nothing, and
    // the 'd' follows as plain text.
    if (Flag == '-' || Flag == '+' || Flag == ' ') {
      Flags |= Flag == '-' ? FORMAT_NO_PAD : (Flag == '+' ? FORMAT_PLUS : FORMAT_SPACE);
      Position++;
    }
    bool Star = false;
    uint64_t Width = 0;
    if (Position < Format.size() && Format[Position] == '*') {
      Star = true;
      Position++;
    } else {
      if (Position < Format.size() && Format[Position] == '0') {
        Flags |= FORMAT_ZERO_PAD;
        Position++;
      }
      while (Position < Format.size() && IsDigit(Format[Position])) {
        Width = Width * 10 + (uint64_t)(Format[Position++] - '0');
        // Held one past the limit so that more digits cannot overflow Width, while it still reads
        // as too wide.
        if (Width > WIDTH_LIMIT) {
          Width = WIDTH_LIMIT + 1;
          Result.WithinLimits = false;
        }
      }
    }
    if (Position < Format.size() && Format[Position] == ',') {
      Flags |= FORMAT_GROUP;
      Position++;
    }
    if (Position >= Format.size()) {
      // Ends inside a conversion: no argument is taken for it.
      Result.WithinLimits = false;
      break;
    }
    char Conversion = Format[Position++];
    bool Numeric = Conversion == 'x' || Conversion == 'X' || Conversion == 'p' || Conversion == 'd' ||
                   Conversion == 'i' || Conversion == 'u';
    size_t Needed = (Star ? 1 : 0) + ((Numeric || Conversion == 'c' || Conversion == 's') ? 1 : 0);
    // The width and the value are counted together, so a conversion is taken whole or not at all:
    // after 31 arguments "%*d" would need 33. Going back to Start makes FormatUsed end just before
    // its '%'.
    if (Result.Kinds.size() + Needed > MAX_ARGUMENTS) {
      Position = Start;
      break;
    }
    if (Star) {
      uint32_t Value = (uint32_t)Take(ArgKind::Width);
      if (Value > WIDTH_LIMIT) {
        Result.WithinLimits = false;
      }
      Width = Value;
    }
    if (Numeric) {
      uint32_t Base = (Conversion == 'd' || Conversion == 'i' || Conversion == 'u') ? 10 : 16;
      if (Conversion == 'd' || Conversion == 'i') {
        Flags |= FORMAT_SIGNED;
      }
      uint32_t Value = (uint32_t)Take(ArgKind::Number);
      // The width is clamped before it is narrowed to 32 bits. Only numbers are padded; the
      // branches for 'c' and 's' ignore Width.
      Result.Text += ModelInteger(Value, (uint32_t)(Width > WIDTH_LIMIT ? WIDTH_LIMIT : Width), Flags, Base);
    } else if (Conversion == 'c') {
      Result.Text.push_back((char)(uint8_t)Take(ArgKind::Character));
    } else if (Conversion == 's') {
      uint64_t Index = Take(ArgKind::Text);
      const char *Text = (Args == nullptr || Index == 0) ? nullptr : (*Texts)[Index - 1].get();
      if (Args != nullptr && Text == nullptr) {
        Result.WithinLimits = false;
      }
      if (Text != nullptr) {
        Result.Text += Text;
      }
    }
    // Anything else appends nothing.
    if (Result.Text.size() > TEXT_LIMIT) {
      Result.WithinLimits = false;
    }
  }
  // Plain characters skip the check inside the loop, so text after the last conversion is measured
  // here.
  if (Result.Text.size() > TEXT_LIMIT) {
    Result.WithinLimits = false;
  }
  Result.FormatUsed = Position;
  return Result;
}

// The formatter called the way DebugPrint calls it, with the arguments of
// a variadic call.
inline UINT32 FormatCall(CHAR8 *Text, const CHAR8 *Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  UINT32 Count = FormatDebugText(Text, Format, Arguments);
  va_end(Arguments);
  return Count;
}

}  // namespace format_model
