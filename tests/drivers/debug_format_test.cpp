// The debug console's format language, formatted into a text area that
// sits between guard bytes so that any write outside it shows.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>
#include <vector>

#include "debug/debug_print.h"
#include "fuzz/format_model.h"

namespace {

constexpr UINT8 GUARD_BYTE = 0xA5;
constexpr UINTN GUARD_SIZE = 64;

// A text or scratch area with guard bytes on both sides.
class GuardedArea {
 public:
  explicit GuardedArea(UINTN Size) : Size_(Size), Bytes_(GUARD_SIZE + Size + GUARD_SIZE, GUARD_BYTE) {}

  CHAR8 *Area() { return reinterpret_cast<CHAR8 *>(&Bytes_[GUARD_SIZE]); }

  bool GuardsIntact() const {
    for (UINTN Index = 0; Index < Bytes_.size(); Index++) {
      bool InArea = Index >= GUARD_SIZE && Index < GUARD_SIZE + Size_;
      if (!InArea && Bytes_[Index] != GUARD_BYTE) {
        return false;
      }
    }
    return true;
  }

 private:
  UINTN Size_;
  std::vector<UINT8> Bytes_;
};

struct FormatCase {
  const char *Format;
  UINT32 (*Run)(CHAR8 *Text);
  std::string Expected;
  UINT32 Count;
};

// Expected is a literal so that a zero byte inside it is kept. Every row
// passes at least one argument; an unused one is simply not read.
#define FORMAT_CASE(ExpectedText, ExpectedCount, FormatText, ...)                                    \
  FormatCase {                                                                                       \
    FormatText, [](CHAR8 *Text) { return format_model::FormatCall(Text, FormatText, __VA_ARGS__); }, \
        std::string(ExpectedText, sizeof(ExpectedText) - 1), ExpectedCount                           \
  }

const char *const HI = "hi";
const char *const AB = "ab";
const UINTN UNUSED = 0;

UINTN Signed(INT64 Value) { return (UINTN)Value; }

// Runs one row in a guarded text area and checks bytes, count, terminator.
void ExpectFormats(const FormatCase &Case) {
  SCOPED_TRACE(std::string("format \"") + Case.Format + "\"");
  GuardedArea Text(DEBUG_TEXT_SIZE);
  UINT32 Count = Case.Run(Text.Area());
  EXPECT_EQ(Count, Case.Count);
  ASSERT_LT(Count, DEBUG_TEXT_SIZE);
  EXPECT_EQ(std::string(Text.Area(), Count), Case.Expected);
  EXPECT_EQ(Text.Area()[Count], 0);
  EXPECT_TRUE(Text.GuardsIntact());
}

TEST(DebugFormatTest, FormatsEveryConversionFlagAndWidth) {
  const FormatCase Cases[] = {
      FORMAT_CASE("", 0, "", UNUSED),
      FORMAT_CASE("plain text, no conversion\n", 26, "plain text, no conversion\n", UNUSED),
      // Numbers are 32-bit: wider arguments are cut, negatives come back.
      FORMAT_CASE("-2147483648", 11, "%d", Signed(-2147483648LL)),
      FORMAT_CASE("-1", 2, "%d", (UINTN)4294967295u),
      FORMAT_CASE("-7", 2, "%i", Signed(-7)),
      FORMAT_CASE("4294967295", 10, "%u", Signed(-1)),
      FORMAT_CASE("AB", 2, "%x", (UINTN)0xAB),
      FORMAT_CASE("ABCDEF", 6, "%x", (UINTN)0xABCDEF),
      FORMAT_CASE("ABCDEF", 6, "%X", (UINTN)0xABCDEF),
      FORMAT_CASE("0", 1, "%x", (UINTN)0),
      FORMAT_CASE("0", 1, "%d", (UINTN)0),
      FORMAT_CASE("10", 2, "%p", (UINTN)0x100000010ull),
      // Grouping never leads with a separator.
      FORMAT_CASE("999", 3, "%,d", (UINTN)999),
      FORMAT_CASE("1,000", 5, "%,d", (UINTN)1000),
      FORMAT_CASE("1,000,000", 9, "%,d", (UINTN)1000000),
      FORMAT_CASE("-123,456", 8, "%,d", Signed(-123456)),
      FORMAT_CASE("4,294,967,295", 13, "%,u", (UINTN)4294967295u),
      FORMAT_CASE("FFFF", 4, "%,x", (UINTN)0xFFFF),
      FORMAT_CASE("1000,0000", 9, "%,X", (UINTN)0x10000000),
      FORMAT_CASE("+1,234", 6, "%+,d", (UINTN)1234),
      // Pads stand in front of the sign; "-" switches them off unless "0".
      FORMAT_CASE("  -42", 5, "%5d", Signed(-42)),
      FORMAT_CASE("00-42", 5, "%05d", Signed(-42)),
      FORMAT_CASE("00+42", 5, "%+05d", (UINTN)42),
      FORMAT_CASE("42", 2, "%-5d", (UINTN)42),
      FORMAT_CASE("00042", 5, "%-05d", (UINTN)42),
      FORMAT_CASE("   42", 5, "% 5d", (UINTN)42),
      FORMAT_CASE("5", 1, "% d", (UINTN)5),
      FORMAT_CASE("001,2345", 8, "%08,x", (UINTN)0x12345),
      FORMAT_CASE("00-1,234", 8, "%08,d", Signed(-1234)),
      FORMAT_CASE("5", 1, "%0x", (UINTN)5),
      FORMAT_CASE("         5", 10, "%10x", (UINTN)5),
      FORMAT_CASE("555", 3, "%2d", (UINTN)555),
      FORMAT_CASE("123", 3, "%3d", (UINTN)123),
      // "+" for every conversion, never for a negative number.
      FORMAT_CASE("+1F", 3, "%+x", (UINTN)0x1F),
      FORMAT_CASE("+7", 2, "%+u", (UINTN)7),
      FORMAT_CASE("+10", 3, "%+p", (UINTN)0x100000010ull),
      FORMAT_CASE("-5", 2, "%+d", Signed(-5)),
      // "*" takes its own argument first, for any conversion.
      FORMAT_CASE("   42", 5, "%*d", (UINTN)5, (UINTN)42),
      FORMAT_CASE("Z", 1, "%*c", (UINTN)9, (UINTN)'Z'),
      FORMAT_CASE("7", 1, "%*%%d", (UINTN)9, (UINTN)7),
      // "c" and "s" ignore width and flags; "s" copies unchanged.
      FORMAT_CASE("B", 1, "%5c", (UINTN)66),
      FORMAT_CASE("AB", 2, "%c%c", (UINTN)65, (UINTN)66),
      FORMAT_CASE("hi", 2, "%10s", HI),
      FORMAT_CASE("50%d\n", 5, "%s", "50%d\n"),
      FORMAT_CASE("-1 ab C 1F", 10, "%d %s %c %x", Signed(-1), AB, (UINTN)67, (UINTN)31),
      FORMAT_CASE("A\0B", 3, "A%cB", (UINTN)0),
      // One flag only; "*" only before any digit; "," only after the width.
      FORMAT_CASE("5d", 2, "%-+5d", (UINTN)42),
      FORMAT_CASE("d", 1, "%0*d", (UINTN)5),
      FORMAT_CASE("d", 1, "%,5d", (UINTN)42),
      // Unknown conversions take no argument and append nothing.
      FORMAT_CASE("x", 1, "%Dx", (UINTN)1),
      FORMAT_CASE("ab", 2, "a%%b", UNUSED),
      FORMAT_CASE("5", 1, "%d%%", (UINTN)5),
      FORMAT_CASE("7", 1, "%U%d", (UINTN)7),
  };
  for (const FormatCase &Case : Cases) {
    ExpectFormats(Case);
  }
}

std::string Repeated(char Character, UINTN Length) { return std::string(Length, Character); }

// Formats and arguments beyond what any caller asks for: the areas are never
// overrun, and the count matches the text written.
TEST(DebugFormatTest, StaysWithinTheTextAndScratchAreas) {
  static const std::string Long = Repeated('a', 300);
  static const std::string Fills254 = Repeated('b', 254);
  static const std::string Fills250 = Repeated('c', 250);
  static const std::string Fills255 = Repeated('d', 255);
  static const std::string Padded159 = Repeated(' ', 157) + "42";
  static const std::string Zeros159 = Repeated('0', 157) + "42";
  struct BoundCase {
    const char *Name;
    UINT32 (*Run)(CHAR8 *Text);
    std::string Expected;
  };
  const BoundCase Cases[] = {
      {"plain text past 255", [](CHAR8 *Text) { return format_model::FormatCall(Text, Long.c_str()); },
       Repeated('a', 255)},
      {"text argument past 255", [](CHAR8 *Text) { return format_model::FormatCall(Text, "%s", Long.c_str()); },
       Repeated('a', 255)},
      {"number across the end",
       [](CHAR8 *Text) { return format_model::FormatCall(Text, (Fills254 + "%d").c_str(), (UINTN)12345); },
       Fills254 + "1"},
      {"text across the end",
       [](CHAR8 *Text) { return format_model::FormatCall(Text, (Fills250 + "%s").c_str(), "0123456789"); },
       Fills250 + "01234"},
      {"character after a full text",
       [](CHAR8 *Text) { return format_model::FormatCall(Text, (Fills255 + "%c").c_str(), (UINTN)'Z'); }, Fills255},
      {"width 200", [](CHAR8 *Text) { return format_model::FormatCall(Text, "%200d", (UINTN)42); }, Padded159},
      {"zero-padded width 200", [](CHAR8 *Text) { return format_model::FormatCall(Text, "%0200d", (UINTN)42); },
       Zeros159},
      {"width that wraps 32 bits",
       [](CHAR8 *Text) { return format_model::FormatCall(Text, "%4294967298d", (UINTN)42); }, Padded159},
      {"star width 0xFFFFFFFF",
       [](CHAR8 *Text) { return format_model::FormatCall(Text, "%*d", (UINTN)0xFFFFFFFF, (UINTN)42); }, Padded159},
      {"negative star width", [](CHAR8 *Text) { return format_model::FormatCall(Text, "%*d", Signed(-1), (UINTN)42); },
       Padded159},
      {"format ends in %", [](CHAR8 *Text) { return format_model::FormatCall(Text, "ab%"); }, "ab"},
      {"format ends in %-", [](CHAR8 *Text) { return format_model::FormatCall(Text, "ab%-"); }, "ab"},
      {"format ends in %05", [](CHAR8 *Text) { return format_model::FormatCall(Text, "ab%05"); }, "ab"},
      {"format ends in %,", [](CHAR8 *Text) { return format_model::FormatCall(Text, "ab%,"); }, "ab"},
      {"format ends in %+05,", [](CHAR8 *Text) { return format_model::FormatCall(Text, "ab%+05,"); }, "ab"},
      {"format ends in %*", [](CHAR8 *Text) { return format_model::FormatCall(Text, "ab%*"); }, "ab"},
      {"null text argument", [](CHAR8 *Text) { return format_model::FormatCall(Text, "<%s>", (const CHAR8 *)nullptr); },
       "<>"},
  };
  for (const BoundCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    GuardedArea Text(DEBUG_TEXT_SIZE);
    UINT32 Count = Case.Run(Text.Area());
    EXPECT_EQ(Count, Case.Expected.size());
    ASSERT_LT(Count, DEBUG_TEXT_SIZE);
    EXPECT_EQ(std::string(Text.Area(), Count), Case.Expected);
    EXPECT_EQ(Text.Area()[Count], 0);
    EXPECT_TRUE(Text.GuardsIntact());
  }
}

TEST(DebugFormatTest, NeverReadsPastTheFormatsZeroByte) {
  // Bytes after the zero would, if read, make a conversion and more text.
  static const char Formats[][10] = {"ab%\0dZ", "ab%-\0dZ", "ab%05\0dZ", "ab%,\0dZ", "ab%*\0dZ"};
  for (const char *Format : Formats) {
    SCOPED_TRACE(Format);
    GuardedArea Text(DEBUG_TEXT_SIZE);
    EXPECT_EQ(format_model::FormatCall(Text.Area(), Format, (UINTN)7, (UINTN)7), 2u);
    EXPECT_STREQ(Text.Area(), "ab");
    EXPECT_TRUE(Text.GuardsIntact());
  }
}

TEST(DebugFormatTest, UnknownConversionAppendsNoStaleNumber) {
  GuardedArea Text(DEBUG_TEXT_SIZE);
  // Leaves a number's text in storage a later call may reuse as scratch.
  ASSERT_EQ(format_model::FormatCall(Text.Area(), "%,d", (UINTN)1234567), 9u);
  const char *const Formats[] = {"%q|", "%%|", "%-+|"};
  for (const char *Format : Formats) {
    SCOPED_TRACE(Format);
    EXPECT_EQ(format_model::FormatCall(Text.Area(), Format, (UINTN)5), 1u);
    EXPECT_STREQ(Text.Area(), "|");
  }
  // After a number, and after a character that followed one.
  EXPECT_EQ(format_model::FormatCall(Text.Area(), "%x%q", (UINTN)0xAB), 2u);
  EXPECT_STREQ(Text.Area(), "AB");
  EXPECT_EQ(format_model::FormatCall(Text.Area(), "%x%c%q", (UINTN)0xAB, (UINTN)'!'), 3u);
  EXPECT_STREQ(Text.Area(), "AB!");
  EXPECT_TRUE(Text.GuardsIntact());
}

TEST(DebugFormatTest, FormatIntegerStaysWithinTheScratchArea) {
  struct IntegerCase {
    UINT32 Value;
    UINT32 Width;
    UINT32 Flags;
    UINT32 Base;
    std::string Expected;
  };
  const IntegerCase Cases[] = {
      {42, 200, 0, 10, Repeated(' ', 157) + "42"},
      {42, 0xFFFFFFFF, FORMAT_ZERO_PAD, 10, Repeated('0', 157) + "42"},
      {0x80000000, 0xFFFFFFFF, FORMAT_SIGNED | FORMAT_GROUP, 10, Repeated(' ', 145) + "-2,147,483,648"},
      {0xFFFFFFFF, 0xFFFFFFFF, FORMAT_NO_PAD | FORMAT_PLUS | FORMAT_GROUP, 16, "+FFFF,FFFF"},
      {0xFFFFFFFF, 159, FORMAT_PLUS | FORMAT_GROUP, 10, Repeated(' ', 145) + "+4,294,967,295"},
      // A base the formatter never passes still ends, read as decimal.
      {255, 0, 0, 0, "255"},
      {255, 0, 0, 1, "255"},
  };
  for (const IntegerCase &Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    GuardedArea Scratch(DEBUG_SCRATCH_SIZE);
    FormatInteger(Case.Value, Scratch.Area(), Case.Width, Case.Flags, Case.Base);
    EXPECT_EQ(std::string(Scratch.Area()), Case.Expected);
    EXPECT_TRUE(Scratch.GuardsIntact());
  }
}

}  // namespace
