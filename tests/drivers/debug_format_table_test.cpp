// The formatter over every conversion character with every flag, zero pad,
// width class and grouping, against the format language's model: any
// difference in a byte or the count fails, naming the format.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "debug/debug_print.h"
#include "fuzz/format_model.h"

namespace {

using format_model::ArgKind;
using format_model::Argument;

// Values that exercise the sign, every group boundary and both extremes.
const UINT32 Values[] = {0, 7, 999, 1000, 0xFFFF, 0x10000, 0x12345678, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

TEST(DebugFormatTable, EveryDirectiveFlagAndWidthClassAsTheModelSays) {
  static const char Text[] = "hi%d";
  size_t Cases = 0;
  for (const char *Flag : {"", "-", "+", " "}) {
    for (const char *Zero : {"", "0"}) {
      // None, below every number's length, inside it, above it, and taken
      // from an argument.
      for (const char *Width : {"", "1", "6", "14", "*"}) {
        for (const char *Group : {"", ","}) {
          for (char Conversion : std::string("xXpdiucsq%")) {
            for (UINT32 Value : Values) {
              std::string Format = std::string("<%") + Flag + Zero + Width + Group + Conversion + ">";
              format_model::ModelResult Shape = format_model::Model(Format, nullptr, nullptr);
              std::vector<Argument> Args;
              std::vector<std::unique_ptr<char[]>> Texts;
              UINTN Passed[3] = {};
              for (ArgKind Kind : Shape.Kinds) {
                Argument Arg{Kind, Kind == ArgKind::Width ? 12u : Value};
                if (Kind == ArgKind::Character) {
                  Arg.Value = Value & 0x7F;
                }
                Passed[Args.size()] = (UINTN)Arg.Value;
                if (Kind == ArgKind::Text) {
                  Texts.emplace_back(new char[sizeof(Text)]);
                  std::copy(Text, Text + sizeof(Text), Texts.back().get());
                  Arg.Value = Texts.size();
                  Passed[Args.size()] = reinterpret_cast<UINTN>(Texts.back().get());
                }
                Args.push_back(Arg);
              }
              format_model::ModelResult Expected = format_model::Model(Format, &Args, &Texts);
              CHAR8 Out[DEBUG_TEXT_SIZE];
              UINT32 Count = format_model::FormatCall(Out, Format.c_str(), Passed[0], Passed[1], Passed[2]);
              ASSERT_EQ(std::string(Out, Count), Expected.Text) << Format << " with " << Value;
              ASSERT_EQ(Out[Count], 0) << Format;
              Cases++;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(Cases, 4u * 2 * 5 * 2 * 10 * (sizeof(Values) / sizeof(Values[0])));
}

// FormatInteger alone, over every combination of its flags word's bits and
// both bases, at each width class.
TEST(DebugFormatTable, FormatIntegerOverEveryFlagsWordAsTheModelSays) {
  const UINT32 Bits[] = {FORMAT_NO_PAD, FORMAT_PLUS, FORMAT_SPACE, FORMAT_ZERO_PAD, FORMAT_SIGNED, FORMAT_GROUP};
  for (UINT32 Mask = 0; Mask < 64; Mask++) {
    UINT32 Flags = 0;
    for (UINT32 Bit = 0; Bit < 6; Bit++) {
      Flags |= (Mask >> Bit & 1) != 0 ? Bits[Bit] : 0;
    }
    for (UINT32 Base : {10u, 16u}) {
      for (UINT32 Width : {0u, 1u, 6u, 14u, 159u}) {
        for (UINT32 Value : Values) {
          CHAR8 Scratch[DEBUG_SCRATCH_SIZE];
          FormatInteger(Value, Scratch, Width, Flags, Base);
          ASSERT_EQ(std::string(Scratch), format_model::ModelInteger(Value, Width, Flags, Base))
              << "flags 0x" << std::hex << Flags << " base " << std::dec << Base << " width " << Width << " value "
              << Value;
        }
      }
    }
  }
}

}  // namespace
