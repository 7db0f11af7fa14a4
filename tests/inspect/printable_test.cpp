// Text from a tree, a file name or an argument reaches the terminal escaped,
// and error lines stay one short line however long their names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "inspect/printable.h"
#include "inspect/report_format.h"
#include "inspect/tree.h"
#include "tests/inspect/run.h"
#include "tests/inspect/trees.h"

using inspect_test::Finished;
using inspect_test::GoodTree;
using inspect_test::RawControls;
using inspect_test::SetupFile;
using inspect_test::Spawn;
using inspect_test::TempTree;
using ::testing::HasSubstr;

namespace {

// Counts line feeds, so text after the last one is not a line: "a\nb" gives 1.
size_t LineCount(const std::string &Text) { return (size_t)std::count(Text.begin(), Text.end(), '\n'); }

TEST(InspectPrintable, EscapesWhatATerminalWouldObey) {
  // Only the bytes a terminal acts on are replaced, so of "\x1b[2J" the "[2J" stays. A backslash
  // is doubled, which keeps a typed \x1b apart from a real escape byte. In the malformed cases C0
  // AF would decode to 2F, the slash, ED A0 80 to the surrogate U+D800 and F4 90 80 80 to
  // U+110000, so each of their bytes is escaped.
  const struct {
    std::string Raw;
    std::string Shown;
  } Cases[] = {
      {"Example Boards Inc. X570 \"Pro\"", "Example Boards Inc. X570 \"Pro\""},
      {"café € 😀", "café € 😀"},
      {"\x1b[2J\a\r\n\t", "\\x1b[2J\\x07\\x0d\\x0a\\x09"},
      {"\x7f", "\\x7f"},
      {"\\x1b", "\\\\x1b"},
      // C1: a lone byte, and U+009B encoded as UTF-8.
      {"a\x9b"
       "b\xc2\x9b"
       "c",
       "a\\x9bb\\xc2\\x9bc"},
      // Not UTF-8: Latin-1, a cut character, an overlong slash, a surrogate,
      // past U+10FFFF.
      {"caf\xe9", "caf\\xe9"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(inspect::Printable(Case.Raw), Case.Shown);
    // Checked apart from the expected text, so a mistake in the table cannot let a raw control
    // byte pass.
    EXPECT_EQ(RawControls(inspect::Printable(Case.Raw)), 0u) << Case.Shown;
  }
}

TEST(InspectPrintable, ErrorLinesAreBounded) {
  const struct {
    std::string Message;
    // Whether the message is too long to be shown whole.
    bool Cut;
  } Cases[] = {
      {"--root /srv/case does not exist", false},
      {"cannot write /srv/" + std::string(900 * 1024, 'n') + "/out: No such file or directory", true},
      {"--root /srv/" + std::string(900 * 1024, '\x1b') + " does not exist", true},
      {"--root /srv/" + std::string(300 * 1024, 'e') + "é" + " does not exist", true},
  };
  for (const auto &Case : Cases) {
    std::string Line = inspect::ErrorLine(Case.Message);
    EXPECT_EQ(LineCount(Line), 1u);
    EXPECT_EQ(Line.back(), '\n');
    EXPECT_EQ(RawControls(Line), 0u);
    // The start and the end of the message must survive the cut, for they say what failed and why.
    // Those ten bytes hold nothing that is escaped, so they can be compared with the raw message.
    EXPECT_THAT(Line, ::testing::StartsWith("setupsync-inspect: " + Case.Message.substr(0, 10)));
    EXPECT_THAT(Line, ::testing::EndsWith(Case.Message.substr(Case.Message.size() - 10) + "\n"));
    if (Case.Cut) {
      // The bound holds for the line after escaping. 900 * 1024 escape bytes are 921600 bytes, and
      // at four characters each they would become 3686400.
      EXPECT_LE(Line.size(), 2100u);
      EXPECT_THAT(Line, ::testing::ContainsRegex("…\\([0-9]+ bytes cut\\)…"));
    } else {
      // A short message passes unchanged, without a cut mark.
      EXPECT_EQ(Line, "setupsync-inspect: " + Case.Message + "\n");
    }
  }
}

TEST(InspectPrintable, FormatCutsNothing) {
  // Sizes on both sides of 1024 and one far above it would expose a buffer of fixed length. The
  // number behind the text shows that what follows a long string arrives too: 1025 gives 1 + 1025
  // + 6 = 1032 characters.
  for (size_t Size : {0, 1, 1023, 1024, 1025, 70000}) {
    std::string Text(Size, 'x');
    EXPECT_EQ(inspect::Format("<%s> %zu", Text.c_str(), Size), "<" + Text + "> " + std::to_string(Size));
  }
}

// A name made to clear the screen, ring, return to the line's start, forge
// a line and slip in a C1 control sequence introducer.
const std::string HOSTILE =
    "\x1b[2J\a\rforged\nline\x7f\x9b"
    "C1\xc2\x9b";
// HOSTILE as it must be shown, byte for byte; change both together. HOSTILE is written in two
// literals because a hex escape takes all hex digits that follow, and "\x9bC1" would be read as
// one number. It holds no slash, so in a path it is a single name.
const std::string HOSTILE_SHOWN = "\\x1b[2J\\x07\\x0dforged\\x0aline\\x7f\\x9bC1\\xc2\\x9b";

struct HostileCase {
  const char *Name;
  // Lays the tree and gives the arguments; ROOT is the tree's directory.
  std::function<std::vector<std::string>(TempTree &)> Lay;
  // Also chooses the stream: EXIT_PREDICTED looks in standard output and demands an empty standard
  // error.
  int Status;
  // In standard output for a prediction, on standard error otherwise.
  std::string Shows;
};

// Several entries are built from HOSTILE and HOSTILE_SHOWN, which must stay defined above: objects
// in one file are initialized in the order of their definitions.
const HostileCase HostileCases[] = {
    {"DmiBoardName",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // DMI is read up to its first line feed.
       Tree.WriteText("sys/class/dmi/id/board_name", "X570\x1b]0;owned\a\r\x7f\x9b\xc2\x9b\n");
       return std::vector<std::string>{"--root", Tree.Root()};
     },
     inspect::EXIT_PREDICTED, "Board       X570\\x1b]0;owned\\x07\\x0d\\x7f\\x9b\\xc2\\x9b\n"},
    {"RecordPathInAnError",
     [](TempTree &Tree) {
       // The tree is laid inside a directory with the hostile name, so that the name is part of
       // the root and of each path an error quotes.
       Tree.WriteText(HOSTILE + "/cpuid-80000001-eax", "0x00A20F10\n");
       // Two bytes are the whole record, which is what makes it malformed.
       Tree.WriteFile(HOSTILE + "/" + SetupFile, {7, 0});
       return std::vector<std::string>{"--root", Tree.Root() + "/" + HOSTILE};
     },
     inspect::EXIT_MALFORMED, HOSTILE_SHOWN + "/" + SetupFile + " is malformed"},
    {"RootThatDoesNotExist",
     [](TempTree &Tree) {
       // Nothing is laid, so the run fails at the root itself.
       return std::vector<std::string>{"--root", Tree.Root() + "/" + HOSTILE};
     },
     inspect::EXIT_NO_EFIVARFS, HOSTILE_SHOWN + " does not exist"},
    {"UnknownArgument", [](TempTree &) { return std::vector<std::string>{"--" + HOSTILE}; }, inspect::EXIT_USAGE,
     "unknown argument \"--" + HOSTILE_SHOWN + "\"\n"},
    {"OutputInADirectoryThatDoesNotExist",
     [](TempTree &Tree) {
       GoodTree(Tree);
       return std::vector<std::string>{"--root", Tree.Root(), "--output", Tree.Root() + "/" + HOSTILE + "/out"};
     },
     inspect::EXIT_IO, HOSTILE_SHOWN + "/out: No such file"},
    {"CaptureFileName",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // A capture prints the archive's name on success, so this name has to come out escaped on
       // standard output.
       return std::vector<std::string>{"--root", Tree.Root(), "capture", Tree.Root() + "/" + HOSTILE};
     },
     inspect::EXIT_PREDICTED, HOSTILE_SHOWN + "; predict from it with"},
    {"FromCaptureFileName",
     [](TempTree &Tree) {
       TempTree Staging;
       GoodTree(Staging);
       // The archive goes into Tree, which the test owns, because Staging is local and ends with
       // this function.
       std::string Archive = Tree.Root() + "/" + HOSTILE;
       // The result is not looked at here; if the capture failed, the run that reads the archive
       // would miss its expected status.
       Spawn({"--root", Staging.Root(), "capture", Archive});
       return std::vector<std::string>{"--from-capture", Archive};
     },
     inspect::EXIT_PREDICTED, HOSTILE_SHOWN + ", made by setupsync-inspect"},
};

void PrintTo(const HostileCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectHostileText : public ::testing::TestWithParam<HostileCase> {};

TEST_P(InspectHostileText, ReachesNoTerminalRaw) {
  const HostileCase &Case = GetParam();
  TempTree Tree;
  // Lay runs first, as the argument of Spawn, so the tree is complete before the inspector starts.
  Finished Result = Spawn(Case.Lay(Tree));
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  EXPECT_EQ(RawControls(Result.Out), 0u) << Result.Out;
  EXPECT_EQ(RawControls(Result.Err), 0u) << Result.Err;
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr(Case.Shows));
    EXPECT_EQ(Result.Err, "");
  } else {
    EXPECT_THAT(Result.Err, HasSubstr(Case.Shows));
    EXPECT_THAT(Result.Err, ::testing::StartsWith("setupsync-inspect: "));
    // A usage error may take more than one line.
    if (Case.Status != inspect::EXIT_USAGE) {
      EXPECT_EQ(LineCount(Result.Err), 1u) << Result.Err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, InspectHostileText, ::testing::ValuesIn(HostileCases),
                         [](const ::testing::TestParamInfo<HostileCase> &Info) { return Info.param.Name; });

// Longer than any one argument may be is impossible, so the longest one
// that may: the error line stays short.
TEST(InspectHostileText, LongNameGivesABoundedErrorLine) {
  // 120 KiB stays under the 128 KiB that Linux allows for one argument, so the program can still
  // be started. It is far beyond PATH_MAX, yet the run must report a root that does not exist.
  std::string Root = "/" + std::string(120 * 1024, 'r');
  Finished Result = Spawn({"--root", Root});
  EXPECT_EQ(Result.Status, inspect::EXIT_NO_EFIVARFS);
  EXPECT_EQ(LineCount(Result.Err), 1u);
  EXPECT_LE(Result.Err.size(), 2100u);
  EXPECT_THAT(Result.Err, ::testing::ContainsRegex("…\\([0-9]+ bytes cut\\)…"));
  EXPECT_THAT(Result.Err, ::testing::EndsWith("rrr does not exist\n"));
}

}  // namespace
