// The report in its three forms: the text's verdict and board, the metrics
// whatever the run's fate, and board names of any bytes in each form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "inspect/tree.h"
#include "tests/inspect/run.h"
#include "tests/inspect/trees.h"

using inspect_test::Bytes;
using inspect_test::CardBehind011;
using inspect_test::Finished;
using inspect_test::GoodTree;
using inspect_test::MAIN;
using inspect_test::Outcome;
using inspect_test::RawControls;
using inspect_test::RemoveFirmware;
using inspect_test::RunInspector;
using inspect_test::Spawn;
using inspect_test::TempTree;
using inspect_test::With;
using inspect_test::records::QuietAmdA;
using inspect_test::records::QuietAmdB;
using inspect_test::records::QuietSetup;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The verdict leads; the processor gate is told only when asked; the board
// comes from DMI, read like every other file.
TEST(InspectForms, TextLeadsWithTheVerdictAndNamesTheBoard) {
  TempTree Tree;
  GoodTree(Tree);
  Tree.WriteText("sys/class/dmi/id/board_vendor", "Example Boards Inc.\n");
  Tree.WriteText("sys/class/dmi/id/board_name", "X570 \"Pro\"\n");
  Tree.WriteText("sys/class/dmi/id/bios_version", "F37d\n");
  Outcome Plain = RunInspector("--root " + Tree.Root());
  ASSERT_EQ(Plain.Status, 0) << Plain.Err;
  // The first line without its line feed, so the verdict must be the entire line.
  EXPECT_EQ(Plain.Out.substr(0, Plain.Out.find('\n')),
            "Nothing will happen at the next start: the records already agree.");
  EXPECT_THAT(Plain.Out, HasSubstr("Board       Example Boards Inc. X570 \"Pro\", firmware F37d\n"));
  EXPECT_THAT(Plain.Out, HasSubstr("Driver      SetupSyncDxe serves this processor (family 19h, model 21h)"));
  // The plain report must leave this out and --verbose must add it, so the same words are sought
  // in both.
  EXPECT_THAT(Plain.Out, Not(HasSubstr("neither 0x00660F00")));
  Outcome Verbose = RunInspector("--root " + Tree.Root() + " --verbose");
  EXPECT_THAT(Verbose.Out, HasSubstr("neither 0x00660F00"));
  Outcome Metrics = RunInspector("--root " + Tree.Root() + " --prometheus");
  // A quotation mark in a label value has to be escaped, so X570 "Pro" becomes X570 \"Pro\" in the
  // metrics, while the text report shows it as it is.
  EXPECT_THAT(Metrics.Out, HasSubstr("board_vendor=\"Example Boards Inc.\",board_name=\"X570 \\\"Pro\\\"\","
                                     "bios_version=\"F37d\"} 1\n"));
  EXPECT_THAT(Metrics.Out, HasSubstr("setupsync_pstate_implausible 0\n"));
  // A DMI file that is no regular file is refused like any other.
  std::filesystem::remove(Tree.Root() + "/sys/class/dmi/id/board_name");
  // Opening a FIFO for reading waits for a writer by default, and there is none here: a reader
  // that did not look at the file's type could hang instead of failing.
  mkfifo((Tree.Root() + "/sys/class/dmi/id/board_name").c_str(), 0600);
  Outcome Fifo = RunInspector("--root " + Tree.Root());
  EXPECT_EQ(Fifo.Status, inspect::EXIT_MALFORMED);
  EXPECT_THAT(Fifo.Err, HasSubstr("board_name is malformed: it is a FIFO"));
}

TEST(InspectForms, PrometheusCarriesThePendingRestart) {
  TempTree Tree;
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(QuietSetup);
  Tree.WriteAmdSetup(QuietAmdA);
  // The records are quiet ones, and the card is what puts them out of step with the machine.
  // Without it nothing would be pending.
  CardBehind011(Tree);
  Outcome Result = RunInspector("--root " + Tree.Root() + " --prometheus");
  ASSERT_EQ(Result.Status, 0) << Result.Err;
  // The TYPE line must stand directly before its sample.
  EXPECT_THAT(Result.Out, HasSubstr("# TYPE setupsync_restart_pending gauge\nsetupsync_restart_pending 1\n"));
  // These numbers tell one story: the records disagree (0), two writes are pending and a restart
  // follows (1), after which the records converge and the start after that is quiet (1 each).
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_writes_pending 2\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_records_agree 0\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_external_display_found 1\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_start_after_next_quiet 1\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_records_converge 1\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_applicable 1\n"));
}

// The run metrics are written whatever the run's fate, so a failing
// inspector shows in the scrape instead of leaving the old numbers or none.
struct MetricsCase {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  // Added behind --root and --prometheus, so the metrics form is asked for even when the rest of
  // the command line is bad.
  const char *Arguments;
  int Status;
  // Pieces of standard output. Most end in a line feed, so that "status 3" cannot match a longer
  // number that begins with 3.
  std::vector<std::string> Has;
  // Must not occur anywhere in the output, comment lines included. An empty list checks nothing.
  std::vector<std::string> Lacks;
};

// The literals are joined by the compiler, so SETUPSYNC_VERSION must itself be a string literal.
const char BUILD_INFO[] = "setupsync_inspect_build_info{version=\"" SETUPSYNC_VERSION "\"} 1\n";
// The names this version no longer writes, and the version once only.
const std::vector<std::string> RENAMED = {"setupsync_build_info", "setupsync_next_start_quiet", ",version=\""};

// setupsync_applicable has three outcomes: 1 for a board with both records, 0 for a foreign one,
// and no line at all when the run broke before it could tell. What was not worked out is left out
// and not written as 0.
const MetricsCase MetricsCases[] = {
    {"GoodRun",
     GoodTree,
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_inspect_success 1\n", "setupsync_inspect_exit_status 0\n", BUILD_INFO, "setupsync_applicable 1\n",
      "setupsync_records_agree 1\n", "setupsync_records_converge 1\n", "setupsync_drivers_inert{reason=\"\"} 0\n",
      "setupsync_start_after_next_quiet 1\n", "setupsync_driver_info{driver=\"SetupSyncDxe\",signature="},
     RENAMED},
    // Records the store refuses to rewrite: every start tries the same again.
    {"WritesRefusedAtEveryStart",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Written after GoodTree so that it replaces the Setup laid there. The card then makes a
       // change necessary; with nothing to write, nothing could be refused.
       Tree.WriteVariable("Setup", QuietSetup, 0x27);
       CardBehind011(Tree);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 1\n", "setupsync_records_agree 0\n", "setupsync_records_converge 0\n",
      "setupsync_writes_refused 1\n", "setupsync_restart_pending 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {}},
    // Not started by UEFI: no prediction, and a status of its own that the
    // fleet and the service tell from a broken machine.
    {"NotStartedByUefi",
     RemoveFirmware,
     "",
     inspect::EXIT_NOT_APPLICABLE,
     {"# TYPE setupsync_inspect_success gauge\nsetupsync_inspect_success 0\n", "setupsync_inspect_exit_status 8\n",
      BUILD_INFO, "setupsync_applicable 0\n"},
     {"setupsync_records_agree", "setupsync_drivers_inert", "setupsync_restart_pending", "setupsync_build_info"}},
    // Started by UEFI but efivarfs is not there: broken, not foreign.
    {"EfivarfsNotMounted",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware/efi/efivars");
     },
     "",
     inspect::EXIT_NO_EFIVARFS,
     {"setupsync_inspect_success 0\n", "setupsync_inspect_exit_status 3\n"},
     {"setupsync_applicable"}},
    {"RootMissing",
     [](TempTree &Tree) { std::filesystem::remove_all(Tree.Root()); },
     "",
     inspect::EXIT_NO_EFIVARFS,
     {"setupsync_inspect_exit_status 3\n"},
     {"setupsync_applicable"}},
    {"BadCommandLine",
     GoodTree,
     "--frobnicate",
     inspect::EXIT_USAGE,
     {"setupsync_inspect_success 0\n", "setupsync_inspect_exit_status 2\n"},
     {"setupsync_records_agree", "setupsync_applicable"}},
    // A board without this product's records is foreign, not inert.
    {"BothRecordsMissing",
     [](TempTree &Tree) { Tree.WriteSignature(MAIN); },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n", "setupsync_inspect_success 1\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"AmdSetupMissing",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       // With Setup there and AmdSetup missing, the board still counts as foreign: one record is
       // not enough.
       Tree.WriteSetup(QuietSetup);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"SetupMissingAmdSetupOfTheOtherLayout",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       // The same AmdSetup beside a good Setup makes the drivers inert, as a case below shows.
       // Alone it leaves the board foreign, so a missing record outweighs a wrong size.
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {}},
    {"SetupShort",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // All bytes but the last, so the size alone is wrong. Both records exist, hence applicable
       // is 1 and the reason names the size.
       Tree.WriteSetup(Bytes(QuietSetup.begin(), QuietSetup.end() - 1));
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 1\n", "setupsync_drivers_inert{reason=\"setup_size\"} 1\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"AmdSetupOfTheOtherLayout",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 1\n", "setupsync_drivers_inert{reason=\"amdsetup_size\"} 1\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"SelectorOutsideOneAndTwo",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Changes a value and not the size: 7 is neither 1 nor 2. The records can still be
       // compared, so setupsync_records_agree is written here, unlike in the two size cases above.
       Tree.WriteSetup(With(QuietSetup, {{470, 7}}));
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_drivers_inert{reason=\"linked_option_selector\"} 1\n", "setupsync_records_agree 1\n",
      "setupsync_applicable 1\n"},
     {}},
};

void PrintTo(const MetricsCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectMetrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(InspectMetrics, TellHowTheRunWent) {
  const MetricsCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  // The clock is read on both sides of the run, so the time stamp must lie between them. Both ends
  // count, as a quick run can start and finish in the same second.
  long long Before = (long long)std::time(nullptr);
  Outcome Result = RunInspector("--root " + Tree.Root() + " --prometheus " + Case.Arguments);
  long long After = (long long)std::time(nullptr);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  for (const std::string &Text : Case.Has) {
    EXPECT_THAT(Result.Out, HasSubstr(Text));
  }
  for (const std::string &Text : Case.Lacks) {
    EXPECT_THAT(Result.Out, ::testing::Not(HasSubstr(Text)));
  }
  // A failure still says why, on one line.
  if (Case.Status != inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Err, ::testing::StartsWith("setupsync-inspect: "));
  }
  // A metric twice in one file fails the whole textfile collector.
  std::vector<std::string> Types;
  std::istringstream Lines(Result.Out);
  for (std::string Line; std::getline(Lines, Line);) {
    // Position 0 makes this a test for the start of the line. Samples are not collected, because
    // one metric may have several with different labels.
    if (Line.rfind("# TYPE ", 0) == 0) {
      Types.push_back(Line);
    }
  }
  // adjacent_find compares neighbours alone, so equal lines must be brought together first: A, B,
  // A becomes A, A, B.
  std::sort(Types.begin(), Types.end());
  EXPECT_EQ(std::adjacent_find(Types.begin(), Types.end()), Types.end()) << Result.Out;
  // The leading line feed ties the search to the sample; in the TYPE line the name follows other
  // text.
  const std::string Stamp = "\nsetupsync_inspect_last_run_timestamp_seconds ";
  size_t At = Result.Out.find(Stamp);
  // Stops the test here, because At is used as an offset next and npos would point outside the
  // text.
  ASSERT_NE(At, std::string::npos);
  // Reads the digits and stops at the line feed behind them.
  long long When = std::atoll(Result.Out.c_str() + At + Stamp.size());
  EXPECT_GE(When, Before);
  EXPECT_LE(When, After);
}

INSTANTIATE_TEST_SUITE_P(Runs, InspectMetrics, ::testing::ValuesIn(MetricsCases),
                         [](const ::testing::TestParamInfo<MetricsCase> &Info) { return Info.param.Name; });

struct BoardText {
  const char *Name;
  // The bytes written to board_name, without the line feed that the test adds.
  std::string Dmi;
  // board.name in the JSON, as parsed and as written; the text report's
  // Board line; the metrics label.
  std::string Json;
  // With its quotation marks, as it stands in the output. Checking the parsed value alone would
  // not show whether a control byte was written as an escape.
  std::string JsonWritten;
  std::string Text;
  // The text form with its backslashes doubled, because a label value has an escape of its own.
  std::string Label;
};

// The byte E9 alone is not UTF-8. JSON puts U+FFFD (EF BF BD) in its place, the text shows \xe9
// and the label \\xe9. The pair C2 9B is valid UTF-8, so JSON passes it on unchanged while the
// other two forms escape both bytes.
const BoardText BoardTexts[] = {
    {"Utf8", "café", "café", "\"café\"", "café", "café"},
    {"Latin1IsNotUtf8", "caf\xe9", "caf\xef\xbf\xbd", "\"caf\xef\xbf\xbd\"", "caf\\xe9", "caf\\\\xe9"},
    {"ControlBytes", "a\x1b[1m\ab", "a\x1b[1m\ab", "\"a\\u001b[1m\\u0007b\"", "a\\x1b[1m\\x07b", "a\\\\x1b[1m\\\\x07b"},
    {"EncodedC1", "x\xc2\x9by", "x\xc2\x9by", "\"x\xc2\x9by\"", "x\\xc2\\x9by", "x\\\\xc2\\\\x9by"},
};

void PrintTo(const BoardText &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectBoardText : public ::testing::TestWithParam<BoardText> {};

TEST_P(InspectBoardText, EachFormShowsItInItsOwnWay) {
  const BoardText &Case = GetParam();
  TempTree Tree;
  GoodTree(Tree);
  Tree.WriteText("sys/class/dmi/id/board_name", Case.Dmi + "\n");
  Finished Json = Spawn({"--root", Tree.Root(), "--json"});
  ASSERT_EQ(Json.Status, 0) << Json.Err;
  // Valid JSON whatever the bytes: parse refuses anything else.
  nlohmann::json Parsed = nlohmann::json::parse(Json.Out);
  EXPECT_EQ(Parsed["board"]["name"], Case.Json);
  EXPECT_EQ(Parsed["schema"], 2);
  EXPECT_THAT(Json.Out, HasSubstr("\"name\": " + Case.JsonWritten + ",\n"));
  Finished Text = Spawn({"--root", Tree.Root()});
  EXPECT_THAT(Text.Out, HasSubstr("Board       " + Case.Text + "\n"));
  Finished Metrics = Spawn({"--root", Tree.Root(), "--prometheus"});
  EXPECT_THAT(Metrics.Out, HasSubstr("board_name=\"" + Case.Label + "\""));
  // The sum is zero only if both counts are. JSON is not counted, since it may carry an encoded C1
  // character as it is.
  EXPECT_EQ(RawControls(Text.Out) + RawControls(Metrics.Out), 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, InspectBoardText, ::testing::ValuesIn(BoardTexts),
                         [](const ::testing::TestParamInfo<BoardText> &Info) { return Info.param.Name; });

}  // namespace
