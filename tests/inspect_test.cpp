// setupsync-inspect over captured trees: what it predicts for the starts
// people ask about, and how it refuses input it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "inspect/engine.h"
#include "inspect/report.h"
#include "tests/inspect_trees.h"

using inspect_test::Bytes;
using inspect_test::TempTree;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

struct FieldExpect {
  std::string Record;
  std::string Name;
  int64_t Predicted;
};

struct Scenario {
  const char *Name;
  uint32_t Signature;
  std::function<void(TempTree &)> Lay;
  const char *Driver;
  // "record by handler", in call order.
  std::vector<std::string> Writes;
  std::vector<std::string> Lines;
  bool Restart;
  bool NextQuiet;
  std::vector<FieldExpect> Fields;
  // Every one must appear in some note or in the next-start reason.
  std::vector<std::string> Says;
};

void CardBehind011(TempTree &Tree) {
  Tree.PlaceFunction(0, 1, 1, {{0x0B, 0x06}, {0x19, 1}});
  Tree.PlaceFunction(1, 0, 0, {{0x0B, 0x03}});
}

Bytes With(Bytes Data, std::map<size_t, uint8_t> Changes) {
  for (const auto &[Offset, Value] : Changes) {
    Data.at(Offset) = Value;
  }
  return Data;
}

const Bytes QuietSetup = inspect_test::QuietSetup();
const Bytes QuietAmdA = inspect_test::QuietAmdSetup(inspect_test::LAYOUT_A_SIZE);
const Bytes QuietAmdB = inspect_test::QuietAmdSetup(inspect_test::LAYOUT_B_SIZE);
constexpr uint32_t MAIN = inspect_test::MAIN_SIGNATURE;
constexpr uint32_t ALT = inspect_test::ALT_SIGNATURE;

const Scenario Scenarios[] = {
    {"PstatePushAndCardFitted", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{484, 1}}));
       Tree.WriteAmdSetup(QuietAmdA);
       CardBehind011(Tree);
     },
     "SetupSyncDxe",
     {"AmdSetup by SyncSetupOptions", "Setup by DetectExternalDisplay", "AmdSetup by DetectExternalDisplay"},
     {"iGPUControl -> 0 Before Reset", "EXTVGA -> 1 "},
     true,
     true,
     {{"AmdSetup", "AmdPstateBlock1.FrequencyMhz", 3400},
      {"AmdSetup", "AmdPstateBlock2.VoltageUv", 1100000},
      {"AmdSetup", "AmdPstateBlock2.Fid", 136},
      {"Setup", "iGPUControl", 0},
      {"Setup", "EXTVGA", 1},
      {"AmdSetup", "AmdIgpuControl", 0}},
     {"found behind 0:1.1", "go into both P-state blocks"}},
    {"CardRemoved", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{315, 0}, {475, 1}}));
       Tree.WriteAmdSetup(With(QuietAmdA, {{214, 0}}));
     },
     "SetupSyncDxe",
     {"Setup by DetectExternalDisplay", "AmdSetup by DetectExternalDisplay"},
     {"iGPUControl -> FF Before Reset", "EXTVGA -> 0 "},
     true,
     true,
     {{"Setup", "iGPUControl", 0xFF}, {"Setup", "EXTVGA", 0}, {"AmdSetup", "AmdIgpuControl", 0x0F}},
     {"earlier switch-off is undone", "read as 0xFF, as hardware answers: 0:1.1, 0:1.2"}},
    {"NothingToDo", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(QuietSetup);
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "iGPUControl", 0xFF}},
     {"Nothing to do", "The linked option agrees"}},
    {"CardPresentPolicyKeepsIgpu", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{474, 1}}));
       Tree.WriteAmdSetup(QuietAmdA);
       CardBehind011(Tree);
     },
     "SetupSyncDxe",
     {"Setup by DetectExternalDisplay", "AmdSetup by DetectExternalDisplay"},
     {"iGPUControl -> FF Before Reset", "EXTVGA -> 1 "},
     false,
     true,
     {{"Setup", "EXTVGA", 1}, {"AmdSetup", "AmdIgpuControl", 0x0F}},
     {"ExtVgaIgpuPolicy is 1 (not 0)"}},
    {"AlternateLinkedOptionDisagrees", ALT,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 0}, {470, 1}}));
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "SetupSyncAltDxe",
     {"AmdSetup by SyncSetupOptions", "Setup by SyncSetupOptions"},
     {},
     true,
     true,
     {{"Setup", "LinkedOptionEnable", 1}, {"AmdSetup", "AmdLinkedOption", 1}, {"AmdSetup", "AmdLinkedOptionValid", 1}},
     {"LinkedOptionEnable is 0 but LinkedOptionSelect 1 (on) wants 1", "no graphics detection"}},
    {"AmdSetupMissing", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       CardBehind011(Tree);
     },
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "LinkedOptionEnable", 0}},
     {"\"AmdSetup\" is not in the variable store"}},
    {"ShortSetup", MAIN,
     [](TempTree &Tree) {
       Bytes Short = With(QuietSetup, {{200, 0}});
       Short.pop_back();
       Tree.WriteSetup(Short);
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "LinkedOptionEnable", 0}},
     {"holds 497 bytes, fewer than the 498"}},
    {"LongSetup", MAIN,
     [](TempTree &Tree) {
       Bytes Long = With(QuietSetup, {{200, 0}});
       Long.push_back(0);
       Tree.WriteSetup(Long);
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe", {}, {}, false, true, {}, {"holds 499 bytes", "EFI_BUFFER_TOO_SMALL"}},
    {"OtherLayoutOnMainProcessor", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "SetupSyncDxe", {}, {}, false, true, {}, {"402 bytes is layout B"}},
    {"InvalidSelector", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{470, 7}, {200, 0}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "LinkedOptionEnable", 0}},
     {"LinkedOptionSelect is 7, neither 1 (on) nor 2 (off)"}},
    {"RestartInOptionCopyDefersGraphics", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 1}, {470, 2}}));
       Tree.WriteAmdSetup(QuietAmdA);
       CardBehind011(Tree);
     },
     "SetupSyncDxe",
     {"AmdSetup by SyncSetupOptions", "Setup by SyncSetupOptions"},
     {},
     true,
     false,
     {{"Setup", "LinkedOptionEnable", 0}, {"AmdSetup", "AmdLinkedOption", 2}, {"Setup", "iGPUControl", 0xFF}},
     {"graphics pass runs only at the start after", "before the graphics pass could run",
      "the records agree after 2 more start(s)"}},
    {"CardOnSecondPath", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(QuietSetup);
       Tree.WriteAmdSetup(QuietAmdA);
       Tree.PlaceFunction(0, 1, 2, {{0x0B, 0x06}, {0x19, 2}});
       Tree.PlaceFunction(2, 0, 2, {{0x0B, 0x06}, {0x19, 3}});
       Tree.PlaceFunction(3, 4, 0, {{0x0B, 0x06}, {0x19, 4}});
       Tree.PlaceFunction(4, 0, 0, {{0x0B, 0x03}});
     },
     "SetupSyncDxe",
     {"Setup by DetectExternalDisplay", "AmdSetup by DetectExternalDisplay"},
     {"iGPUControl -> 0 Before Reset", "EXTVGA -> 1 "},
     true,
     true,
     {{"Setup", "iGPUControl", 0}},
     {"behind the bridge chain from 0:1.2 (display controller at 4:0.0)"}},
    {"BusBeyondWindowReadsAbsent", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(QuietSetup);
       Tree.WriteAmdSetup(QuietAmdA);
       Tree.PlaceFunction(0, 1, 1, {{0x0B, 0x06}, {0x19, 0x50}});
       Tree.PlaceFunction(0x50, 0, 0, {{0x0B, 0x03}});
     },
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "EXTVGA", 0}}, {"No external display controller"}},
    {"NoPciDevicesInTree", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{475, 1}}));
       Tree.WriteAmdSetup(QuietAmdA);
       std::filesystem::remove_all(Tree.Root() + "/sys/bus");
     },
     "SetupSyncDxe",
     {"Setup by DetectExternalDisplay", "AmdSetup by DetectExternalDisplay"},
     {"iGPUControl -> FF Before Reset", "EXTVGA -> 0 "},
     false,
     true,
     {{"Setup", "EXTVGA", 0}},
     {"There is no sys/bus/pci/devices"}},
};

void PrintTo(const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(InspectScenario, PredictsTheStart) {
  const Scenario &Case = GetParam();
  TempTree Tree;
  Tree.WriteSignature(Case.Signature);
  Case.Lay(Tree);
  inspect::Tree Source(Tree.Root());
  inspect::Prediction Result = inspect::Predict(Source, inspect::ReadInputs(Source, std::nullopt));
  inspect::Analysis Facts = inspect::Analyze(Result);

  EXPECT_EQ(Facts.Driver, Case.Driver);
  std::vector<std::string> Writes;
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    Writes.push_back(Write.Record + " by " + Write.Handler);
  }
  EXPECT_THAT(Writes, ElementsAreArray(Case.Writes));
  EXPECT_THAT(Result.First.Lines, ElementsAreArray(Case.Lines));
  EXPECT_EQ(Result.First.Restart, Case.Restart);
  ASSERT_NE(Result.Second(), nullptr);
  EXPECT_EQ(Result.Second()->Quiet(), Case.NextQuiet);
  for (const FieldExpect &Expected : Case.Fields) {
    bool Seen = false;
    for (const inspect::FieldState &Field : Facts.Fields) {
      if (Field.Record == Expected.Record && Field.Name == Expected.Name) {
        Seen = true;
        EXPECT_EQ(Field.Predicted, std::optional<int64_t>(Expected.Predicted)) << Field.Record << "." << Field.Name;
      }
    }
    EXPECT_TRUE(Seen) << Expected.Record << "." << Expected.Name;
  }
  std::string Said = Facts.NextStartReason;
  for (const std::string &Note : Facts.Notes) {
    Said += "\n" + Note;
  }
  for (const std::string &Phrase : Case.Says) {
    EXPECT_THAT(Said, HasSubstr(Phrase));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, InspectScenario, ::testing::ValuesIn(Scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &Info) { return Info.param.Name; });

// Every write's changes are against the store as it stood just before that
// write, so replaying them over the stored records gives the predicted ones.
TEST(InspectWrites, ChangesReplayOverTheStoredRecords) {
  TempTree Tree;
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(With(QuietSetup, {{200, 0}, {484, 1}}));
  Tree.WriteAmdSetup(QuietAmdA);
  inspect::Tree Source(Tree.Root());
  inspect::Prediction Result = inspect::Predict(Source, inspect::ReadInputs(Source, std::nullopt));
  std::map<std::string, Bytes> Replayed = {{"Setup", Result.In.Setup.Data}, {"AmdSetup", Result.In.AmdSetup.Data}};
  ASSERT_EQ(Result.First.Writes.size(), 3u);
  // The option copy stores AmdSetup twice; the second time nothing is new.
  EXPECT_TRUE(Result.First.Writes[1].Changes.empty());
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    for (const inspect::ByteChange &Change : Write.Changes) {
      EXPECT_EQ(Replayed[Write.Record].at(Change.Offset), Change.Old);
      Replayed[Write.Record][Change.Offset] = Change.New;
    }
  }
  EXPECT_EQ(Replayed["Setup"], Result.First.After.at("Setup").Data);
  EXPECT_EQ(Replayed["AmdSetup"], Result.First.After.at("AmdSetup").Data);
}

struct Outcome {
  int Status;
  std::string Out;
  std::string Err;
};

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

Outcome RunInspector(const std::string &Arguments) {
  TempTree Scratch;
  std::string Out = Scratch.Root() + "/out";
  std::string Err = Scratch.Root() + "/err";
  std::string Command = std::string(INSPECTOR_PATH) + " " + Arguments + " >" + Out + " 2>" + Err;
  int Raw = std::system(Command.c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Slurp(Out), Slurp(Err)};
}

struct BadInput {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  const char *Arguments;
  int Status;
  const char *Says;
};

void GoodTree(TempTree &Tree) {
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(QuietSetup);
  Tree.WriteAmdSetup(QuietAmdA);
}

const BadInput BadInputs[] = {
    {"Readable", GoodTree, "", inspect::EXIT_PREDICTED, ""},
    {"NoEfivarfs",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "", inspect::EXIT_NO_EFIVARFS, "no "},
    {"EfivarfsFileTooShort",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteFile("sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", {7, 0, 0});
     },
     "", inspect::EXIT_MALFORMED, "shorter than the 4 attribute bytes"},
    {"EfivarfsAttributesNoStoreHolds",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Bytes Raw = {0x47, 0, 0, 0};
       Raw.insert(Raw.end(), QuietSetup.begin(), QuietSetup.end());
       Tree.WriteFile("sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", Raw);
     },
     "", inspect::EXIT_MALFORMED, "attributes 0x47"},
    {"SignatureNotHex",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteText("cpuid-80000001-eax", "family 25\n");
     },
     "", inspect::EXIT_MALFORMED, "one hexadecimal value"},
    {"SignatureTooWide",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteText("cpuid-80000001-eax", "0x100A20F10\n");
     },
     "", inspect::EXIT_MALFORMED, "at most 32 bits"},
    {"SignatureMissing",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/cpuid-80000001-eax");
     },
     "", inspect::EXIT_NO_SIGNATURE, "--signature"},
    {"SignatureMissingButGiven",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/cpuid-80000001-eax");
     },
     "--signature 00800F10", inspect::EXIT_PREDICTED, ""},
    {"PciConfigTruncated",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteFile("sys/bus/pci/devices/0000:00:01.1/config", Bytes(0x1A, 0));
     },
     "", inspect::EXIT_MALFORMED, "shorter than the 64-byte configuration header"},
    {"TruncatedFunctionOffThePathIsNeverRead",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteFile("sys/bus/pci/devices/0000:00:1f.0/config", Bytes(3, 0));
     },
     "", inspect::EXIT_PREDICTED, ""},
    {"BadSignatureOption", GoodTree, "--signature 0xZZ", inspect::EXIT_USAGE, "not a hexadecimal value"},
    {"UnknownOption", GoodTree, "--frobnicate", inspect::EXIT_USAGE, "unknown argument"},
    {"TwoForms", GoodTree, "--json --prometheus", inspect::EXIT_USAGE, "exclude each other"},
};

void PrintTo(const BadInput &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(InspectBadInput, ExitsWithItsStatus) {
  const BadInput &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Case.Arguments);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr("Restart"));
  } else {
    EXPECT_EQ(Result.Out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InspectBadInput, ::testing::ValuesIn(BadInputs),
                         [](const ::testing::TestParamInfo<BadInput> &Info) { return Info.param.Name; });

// Root reads anything; the refusal can only be seen as another user.
TEST(InspectPermissions, UnreadableRecordIsNotPermitted) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads files whatever their mode";
  }
  TempTree Tree;
  GoodTree(Tree);
  std::filesystem::permissions(Tree.Root() + "/sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9",
                               std::filesystem::perms::none);
  Outcome Result = RunInspector("--root " + Tree.Root());
  EXPECT_EQ(Result.Status, inspect::EXIT_NOT_PERMITTED);
  EXPECT_THAT(Result.Err, HasSubstr("not permitted"));
}

TEST(InspectForms, PrometheusCarriesThePendingRestart) {
  TempTree Tree;
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(QuietSetup);
  Tree.WriteAmdSetup(QuietAmdA);
  CardBehind011(Tree);
  Outcome Result = RunInspector("--root " + Tree.Root() + " --prometheus");
  ASSERT_EQ(Result.Status, 0) << Result.Err;
  EXPECT_THAT(Result.Out, HasSubstr("# TYPE setupsync_restart_pending gauge\nsetupsync_restart_pending 1\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_writes_pending 2\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_records_agree 0\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_external_display_found 1\n"));
  EXPECT_THAT(Result.Out, HasSubstr("setupsync_next_start_quiet 1\n"));
}

// The run metrics are written whatever the run's fate, so a failing
// inspector shows in the scrape instead of leaving the old numbers or none.
struct MetricsCase {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  const char *Arguments;
  int Status;
  std::vector<std::string> Has;
  std::vector<std::string> Lacks;
};

const char BUILD_INFO[] = "setupsync_build_info{version=\"" SETUPSYNC_VERSION "\"} 1\n";

const MetricsCase MetricsCases[] = {
    {"GoodRun", GoodTree, "", inspect::EXIT_PREDICTED,
     {"setupsync_inspect_success 1\n", "setupsync_inspect_exit_status 0\n", BUILD_INFO,
      "setupsync_records_agree 1\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {}},
    {"NoEfivarfs",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "", inspect::EXIT_NO_EFIVARFS,
     {"# TYPE setupsync_inspect_success gauge\nsetupsync_inspect_success 0\n", "setupsync_inspect_exit_status 3\n",
      BUILD_INFO},
     {"setupsync_records_agree", "setupsync_drivers_inert", "setupsync_restart_pending"}},
    {"BadCommandLine", GoodTree, "--frobnicate", inspect::EXIT_USAGE,
     {"setupsync_inspect_success 0\n", "setupsync_inspect_exit_status 2\n"}, {"setupsync_records_agree"}},
    {"BothRecordsMissing",
     [](TempTree &Tree) { Tree.WriteSignature(MAIN); }, "", inspect::EXIT_PREDICTED,
     {"setupsync_drivers_inert{reason=\"setup_missing\"} 1\n", "setupsync_inspect_success 1\n"},
     {"setupsync_records_agree"}},
    {"AmdSetupMissing",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       Tree.WriteSetup(QuietSetup);
     },
     "", inspect::EXIT_PREDICTED, {"setupsync_drivers_inert{reason=\"amdsetup_missing\"} 1\n"},
     {"setupsync_records_agree"}},
    {"SetupShort",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteSetup(Bytes(QuietSetup.begin(), QuietSetup.end() - 1));
     },
     "", inspect::EXIT_PREDICTED, {"setupsync_drivers_inert{reason=\"setup_size\"} 1\n"},
     {"setupsync_records_agree"}},
    {"AmdSetupOfTheOtherLayout",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "", inspect::EXIT_PREDICTED, {"setupsync_drivers_inert{reason=\"amdsetup_size\"} 1\n"},
     {"setupsync_records_agree"}},
    {"SelectorOutsideOneAndTwo",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteSetup(With(QuietSetup, {{470, 7}}));
     },
     "", inspect::EXIT_PREDICTED,
     {"setupsync_drivers_inert{reason=\"linked_option_selector\"} 1\n", "setupsync_records_agree 1\n"}, {}},
};

void PrintTo(const MetricsCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectMetrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(InspectMetrics, TellHowTheRunWent) {
  const MetricsCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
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
  const std::string Stamp = "\nsetupsync_inspect_last_run_timestamp_seconds ";
  size_t At = Result.Out.find(Stamp);
  ASSERT_NE(At, std::string::npos);
  long long When = std::atoll(Result.Out.c_str() + At + Stamp.size());
  EXPECT_GE(When, Before);
  EXPECT_LE(When, After);
}

INSTANTIATE_TEST_SUITE_P(Runs, InspectMetrics, ::testing::ValuesIn(MetricsCases),
                         [](const ::testing::TestParamInfo<MetricsCase> &Info) { return Info.param.Name; });

// --output replaces the file whole or not at all; @OUT@ stands for the
// file's path, which holds "old\n" before the run.
struct OutputCase {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  const char *Arguments;
  int Status;
  // In the file afterwards; "old\n" when it must be left alone.
  const char *FileHas;
  const char *Says;
};

const OutputCase OutputCases[] = {
    {"Text", GoodTree, "--output @OUT@", inspect::EXIT_PREDICTED, "Restart     no\n", ""},
    {"Json", GoodTree, "--json --output @OUT@", inspect::EXIT_PREDICTED, "\"schema\": 1,", ""},
    {"Prometheus", GoodTree, "--prometheus --output @OUT@", inspect::EXIT_PREDICTED,
     "setupsync_inspect_success 1\n", ""},
    {"FailedTextRunLeavesTheFile",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "--output @OUT@", inspect::EXIT_NO_EFIVARFS, "old\n", "no "},
    {"FailedMetricsRunStillWritesMetrics",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "--prometheus --output @OUT@", inspect::EXIT_NO_EFIVARFS, "setupsync_inspect_exit_status 3\n", "no "},
    {"DirectoryMissing", GoodTree, "--prometheus --output @OUT@.d/metrics.prom", inspect::EXIT_IO, "old\n",
     "cannot write"},
    {"TargetNotARegularFile",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.MakeDirectory("target");
     },
     "--output @ROOT@/target", inspect::EXIT_IO, "old\n", "not a regular file"},
    {"CaptureTakesNoOutput", GoodTree, "capture @OUT@.tar --output @OUT@", inspect::EXIT_USAGE, "old\n",
     "--output is for"},
};

void PrintTo(const OutputCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectOutput : public ::testing::TestWithParam<OutputCase> {};

std::string Substitute(std::string Text, const std::string &Marker, const std::string &Value) {
  for (size_t At = Text.find(Marker); At != std::string::npos; At = Text.find(Marker, At + Value.size())) {
    Text.replace(At, Marker.size(), Value);
  }
  return Text;
}

TEST_P(InspectOutput, ReplacesTheFileWholeOrNotAtAll) {
  const OutputCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  TempTree Target;
  Target.WriteText("out/metrics.prom", "old\n");
  std::string File = Target.Root() + "/out/metrics.prom";
  std::string Arguments = Substitute(Substitute(Case.Arguments, "@OUT@", File), "@ROOT@", Tree.Root());
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Arguments);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  EXPECT_EQ(Result.Out, "");
  EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
  if (Case.Status != inspect::EXIT_USAGE) {
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), Case.Says[0] == '\0' ? 0 : 1) << Result.Err;
  }
  std::string Now = Slurp(File);
  if (std::string(Case.FileHas) == "old\n") {
    EXPECT_EQ(Now, "old\n");
  } else {
    EXPECT_THAT(Now, HasSubstr(Case.FileHas));
    // node_exporter reads it as a user of its own.
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(File).permissions() & perms::all,
              perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  }
  // No temporary file is left behind, whatever happened.
  std::vector<std::string> Left;
  for (const auto &Entry : std::filesystem::directory_iterator(Target.Root() + "/out")) {
    Left.push_back(Entry.path().filename().string());
  }
  EXPECT_THAT(Left, ElementsAreArray({"metrics.prom"}));
}

INSTANTIATE_TEST_SUITE_P(Files, InspectOutput, ::testing::ValuesIn(OutputCases),
                         [](const ::testing::TestParamInfo<OutputCase> &Info) { return Info.param.Name; });

TEST(InspectVersion, PrintsTheVersionFile) {
  Outcome Result = RunInspector("--version");
  EXPECT_EQ(Result.Status, 0);
  std::string Version = Slurp(VERSION_FILE);
  EXPECT_EQ(Result.Out, "setupsync-inspect " + Version);
  EXPECT_EQ(Result.Err, "");
}

}  // namespace
