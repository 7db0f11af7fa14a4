// FormatDebugText against a model of the format language, with the text
// area inside guard bytes and every "s" text in an allocation of its own
// size. Built twice: within the callers' limits the text must equal the
// model's exactly; with FORMAT_BEYOND_LIMITS any format and width is fed
// (huge widths, long texts, formats ending inside a conversion, null "s")
// and the text must be the model's first 255 characters, with widths cut to
// 159, nothing appended for a null "s", and the scan ended cleanly.
//
// Input: the format up to the first zero byte; then, for each argument the
// format takes, in order: a "*" width or a number as u32, a "c" as u8, an
// "s" as a length code u8 (0xFF = null pointer) followed by its characters.
// FormatInteger is also called directly with the input's next value, width,
// flags and base, into a guarded scratch area.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "debug/debug_print.h"
#include "fuzz/format_model.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace format_model;

constexpr size_t GUARD = 64;
constexpr uint8_t GUARD_BYTE = 0xA5;

// Every argument goes as a 64-bit integer: on x86-64 a pointer read back by
// the "s" conversion travels the same way.
UINT32 Format(CHAR8 *Text, const std::string &FormatText, const UINTN (&A)[MAX_ARGUMENTS]) {
  return format_model::FormatCall(Text, FormatText.c_str(), A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9],
                                  A[10], A[11], A[12], A[13], A[14], A[15], A[16], A[17], A[18], A[19], A[20], A[21],
                                  A[22], A[23], A[24], A[25], A[26], A[27], A[28], A[29], A[30], A[31]);
}

void CheckGuards(const std::vector<uint8_t> &Area, size_t Inner, const char *What) {
  for (size_t Index = 0; Index < GUARD; Index++) {
    FUZZ_CHECK(Area[Index] == GUARD_BYTE, What);
    FUZZ_CHECK(Area[GUARD + Inner + Index] == GUARD_BYTE, What);
  }
}

void CheckFormatInteger(fuzz::Input &In) {
  uint32_t Value = In.U32();
  uint32_t Width = In.U32();
  uint32_t Flags = In.U32();
  uint8_t BaseCode = In.U8();
#if !defined(FORMAT_BEYOND_LIMITS)
  Width %= SCRATCH_SIZE;
  Flags &= FORMAT_NO_PAD | FORMAT_PLUS | FORMAT_SPACE | FORMAT_ZERO_PAD | FORMAT_SIGNED | FORMAT_GROUP;
  uint32_t Base = (BaseCode & 1) != 0 ? 16 : 10;
#else
  uint32_t Base = (BaseCode & 0x80) != 0 ? BaseCode : ((BaseCode & 1) != 0 ? 16 : 10);
#endif
  std::vector<uint8_t> Area(GUARD + SCRATCH_SIZE + GUARD, GUARD_BYTE);
  CHAR8 *Scratch = reinterpret_cast<CHAR8 *>(Area.data() + GUARD);
  FormatInteger(Value, Scratch, Width, Flags, Base);
  CheckGuards(Area, SCRATCH_SIZE, "FormatInteger wrote outside the scratch area");
  size_t Length = strnlen(Scratch, SCRATCH_SIZE);
  FUZZ_CHECK(Length < SCRATCH_SIZE, "FormatInteger text not ended within the scratch area");
  if (Base == 10 || Base == 16) {
    FUZZ_CHECK(std::string(Scratch, Length) == ModelInteger(Value, Width, Flags, Base),
               "FormatInteger text differs from the model");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  const uint8_t *End = static_cast<const uint8_t *>(std::memchr(Data, 0, Size));
  size_t FormatLength = End == nullptr ? Size : (size_t)(End - Data);
  std::string FormatText(reinterpret_cast<const char *>(Data), FormatLength);
  In.Skip(FormatLength + 1);

  ModelResult Shape = Model(FormatText, nullptr, nullptr);
  FormatText.resize(Shape.FormatUsed);

  std::vector<Argument> Args;
  std::vector<std::unique_ptr<char[]>> Texts;
  UINTN Passed[MAX_ARGUMENTS] = {};
  for (ArgKind Kind : Shape.Kinds) {
    Argument Arg{Kind, 0};
    if (Kind == ArgKind::Character) {
      Arg.Value = In.U8();
    } else if (Kind == ArgKind::Text) {
      uint8_t Code = In.U8();
      if (Code != 0xFF) {
#if defined(FORMAT_BEYOND_LIMITS)
        size_t Length = (size_t)Code * 5;
#else
        size_t Length = Code;
#endif
        // An allocation of exactly the text's size: a read past its zero
        // byte is caught.
        std::unique_ptr<char[]> Text(new char[Length + 1]);
        for (size_t Index = 0; Index < Length; Index++) {
          uint8_t Byte = In.Empty() ? (uint8_t)('A' + Index % 26) : In.U8();
          Text[Index] = Byte == 0 ? '0' : (char)Byte;
        }
        Text[Length] = 0;
        Texts.push_back(std::move(Text));
        Arg.Value = Texts.size();
        Passed[Args.size()] = reinterpret_cast<UINTN>(Texts.back().get());
      }
    } else {
      Arg.Value = In.U32();
    }
    if (Kind != ArgKind::Text) {
      Passed[Args.size()] = Arg.Value;
    }
    Args.push_back(Arg);
  }

  ModelResult Expected = Model(FormatText, &Args, &Texts);
#if !defined(FORMAT_BEYOND_LIMITS)
  if (!Expected.WithinLimits) {
    return -1;
  }
#endif
  std::string Want = Expected.Text.substr(0, TEXT_LIMIT);

  // A text area of exactly its size, for the sanitizer.
  std::unique_ptr<CHAR8[]> Exact(new CHAR8[TEXT_SIZE]);
  UINT32 Count = Format(Exact.get(), FormatText, Passed);
  FUZZ_CHECK(Count <= TEXT_LIMIT, "count beyond the text area");
  FUZZ_CHECK(Exact[Count] == 0, "text not ended after the counted characters");
  FUZZ_CHECK(Count == Want.size(), "count differs from the model's text length");
  FUZZ_CHECK(std::memcmp(Exact.get(), Want.data(), Count) == 0, "text differs from the model");

  // The same call inside guard bytes.
  std::vector<uint8_t> Area(GUARD + TEXT_SIZE + GUARD, GUARD_BYTE);
  CHAR8 *Text = reinterpret_cast<CHAR8 *>(Area.data() + GUARD);
  UINT32 Again = Format(Text, FormatText, Passed);
  CheckGuards(Area, TEXT_SIZE, "formatter wrote outside the text area");
  FUZZ_CHECK(Again == Count && std::memcmp(Text, Exact.get(), Count + 1) == 0, "same call, different text");

  CheckFormatInteger(In);
  return 0;
}
