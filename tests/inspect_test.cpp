// setupsync-inspect over captured trees: what it predicts for the starts
// people ask about, and how it refuses input it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "inspect/engine.h"
#include "inspect/report.h"
#include "inspect/sha256.h"
#include "tests/inspect_trees.h"

using inspect_test::Bytes;
using inspect_test::TempTree;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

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
  // The report's first line, where the case pins it.
  const char *Verdict = nullptr;
  bool PstateImplausible = false;
  // None may appear anywhere in the notes.
  std::vector<std::string> Unsaid = {};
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
     {"found behind 0:1.1", "goes into both P-state blocks"},
     "The next start will write 3 records and restart once; the start after is quiet."},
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
     {"Nothing to do", "the linked option agrees"},
     "Nothing will happen at the next start: the records already agree."},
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
     {"and ExtVgaIgpuPolicy is 1: iGPUControl stays 255 (0xFF)"}},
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
     {"then \"Setup\" (LinkedOptionEnable 0 (0x00) -> 1 (0x01)), and restarts the platform", "no graphics detection"}},
    {"AmdSetupMissing", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       CardBehind011(Tree);
     },
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "LinkedOptionEnable", 0}},
     {"\"AmdSetup\" is not in the variable store"},
     "Nothing will happen at the next start: \"AmdSetup\" is not in the variable store: its read answers "
     "EFI_NOT_FOUND (unless it is stored for boot services only, which the running system cannot see)."},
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
     "SetupSyncDxe", {}, {}, false, true, {{"Setup", "EXTVGA", 0}}, {"no external display controller was found"}},
    {"CardFittedSetupTimeAuthenticated", MAIN,
     [](TempTree &Tree) {
       Tree.WriteVariable("Setup", QuietSetup, 0x27);
       Tree.WriteAmdSetup(QuietAmdA);
       CardBehind011(Tree);
     },
     "SetupSyncDxe",
     {"Setup by DetectExternalDisplay refused", "AmdSetup by DetectExternalDisplay"},
     {"iGPUControl -> FF Before Reset", "EXTVGA -> 0 "},
     false,
     false,
     {{"Setup", "iGPUControl", 0xFF}, {"Setup", "EXTVGA", 0}, {"AmdSetup", "AmdIgpuControl", 0}},
     {"found behind 0:1.1 (display controller at 1:0.0)", "The store refuses \"Setup\" (EFI_SECURITY_VIOLATION)",
      "not switched off"},
     "The next start will write 2 records (1 refused by the store) and not restart; no start within 4 simulated ones "
     "is quiet."},
    {"ImplausiblePstate", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{484, 1}, {493, 255}, {494, 1}, {495, 255}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {"AmdSetup by SyncSetupOptions"},
     {},
     false,
     true,
     {{"AmdSetup", "AmdPstateBlock1.FrequencyMhz", 51000}, {"AmdSetup", "AmdPstateBlock2.VoltageUv", -43750}},
     {"VID 255 (0xFF) is above 248", "gives -43750 uV", "FID 255 over DID 1 gives 51000 MHz, above 10 GHz"},
     "The next start will write 1 record and not restart; the start after is quiet.",
     true},
    {"SlowPstateNotPushedIsNoWarning", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{493, 1}, {494, 40}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe", {}, {}, false, true, {}, {"Nothing to do"}, nullptr, false},
    {"SlowPstate", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{484, 1}, {493, 1}, {494, 40}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe", {"AmdSetup by SyncSetupOptions"}, {}, false, true, {}, {"gives 5 MHz, below 100 MHz"}, nullptr,
     true},
    // DID 0 is no divisor: the codes stay, only the control bytes follow.
    {"PstateDidZeroKeepsTheCodes", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{484, 1}, {494, 0}, {496, 0x90}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {"AmdSetup by SyncSetupOptions"},
     {},
     false,
     true,
     {{"AmdSetup", "AmdPstateBlock1.Ctrl", 0x90}, {"AmdSetup", "AmdPstateBlock1.Did", QuietAmdA[13 + 10]}},
     {"writes \"AmdSetup\" (the P-state control bytes)", "has DID 0, which is no divisor: its codes are not pushed"},
     "The next start will write 1 record and not restart; the start after is quiet.",
     false,
     {"goes into both P-state blocks", "the custom P-state into both blocks"}},
    {"PstateNotRequestedControlBytesDiffer", MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{497, 0x12}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {"AmdSetup by SyncSetupOptions"},
     {},
     false,
     true,
     {{"AmdSetup", "AmdPstateBlock2.Ctrl", 0x12}},
     {"writes \"AmdSetup\" (the P-state control bytes); it does not restart"},
     nullptr,
     false,
     {"goes into both P-state blocks", "DID 0"}},
    {"LinkedOptionDisagreesAmdSetupTimeAuthenticated", ALT,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       Tree.WriteVariable("AmdSetup", QuietAmdB, 0x27);
     },
     "SetupSyncAltDxe",
     {"AmdSetup by SyncSetupOptions refused"},
     {},
     false,
     false,
     {{"Setup", "LinkedOptionEnable", 0}, {"AmdSetup", "AmdLinkedOption", (0x5B + 277 * 7) & 0xFF}},
     {"The store refuses \"AmdSetup\" (EFI_SECURITY_VIOLATION): a refused write changes nothing, the option copy does not restart"}},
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
    Writes.push_back(Write.Record + " by " + Write.Handler + (Write.Accepted() ? "" : " refused"));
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
  std::string Said = Facts.StartAfterReason;
  for (const std::string &Note : Facts.Notes) {
    Said += "\n" + Note;
  }
  for (const std::string &Phrase : Case.Says) {
    EXPECT_THAT(Said, HasSubstr(Phrase));
  }
  if (Case.Verdict != nullptr) {
    EXPECT_EQ(Facts.Verdict, Case.Verdict);
  }
  EXPECT_EQ(!Facts.Pstate.Problems.empty(), Case.PstateImplausible);
  for (const std::string &Phrase : Case.Unsaid) {
    EXPECT_THAT(Said, Not(HasSubstr(Phrase)));
  }
  // The notes never promise a restart the start does not make.
  if (!Case.Restart) {
    EXPECT_THAT(Said, Not(HasSubstr("restarts the platform")));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, InspectScenario, ::testing::ValuesIn(Scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &Info) { return Info.param.Name; });

// Every write's changes are against the store as it stood just before that
// write, so replaying the accepted ones over the stored records gives the
// predicted ones, refused writes or not.
struct ReplayCase {
  const char *Name;
  uint32_t SetupAttributes;
  uint32_t AmdSetupAttributes;
  bool AnyRefused;
};

const ReplayCase ReplayCases[] = {
    {"Accepted", 0x7, 0x7, false},
    {"SetupRefused", 0x27, 0x7, true},
    {"AmdSetupRefused", 0x7, 0x27, true},
    {"BothRefused", 0x27, 0x27, true},
};

void PrintTo(const ReplayCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(InspectReplay, AcceptedChangesGiveThePredictedRecords) {
  const ReplayCase &Case = GetParam();
  TempTree Tree;
  Tree.WriteSignature(MAIN);
  Tree.WriteVariable("Setup", With(QuietSetup, {{200, 0}, {484, 1}}), Case.SetupAttributes);
  Tree.WriteVariable("AmdSetup", QuietAmdA, Case.AmdSetupAttributes);
  CardBehind011(Tree);
  inspect::Tree Source(Tree.Root());
  inspect::Prediction Result = inspect::Predict(Source, inspect::ReadInputs(Source, std::nullopt));
  std::map<std::string, Bytes> Replayed = {{"Setup", Result.In.Setup.Data}, {"AmdSetup", Result.In.AmdSetup.Data}};
  ASSERT_GE(Result.First.Writes.size(), 3u);
  EXPECT_EQ(Result.First.Refused() > 0, Case.AnyRefused);
  if (!Case.AnyRefused) {
    // The option copy stores AmdSetup twice; the second time nothing is new.
    EXPECT_TRUE(Result.First.Writes[1].Changes.empty());
  }
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    EXPECT_EQ(Write.Accepted(), Write.Attributes == 0x7) << Write.Record;
    EXPECT_EQ(Write.Status == EFI_SECURITY_VIOLATION, !Write.Accepted()) << Write.Record;
    if (!Write.Accepted()) {
      continue;
    }
    for (const inspect::ByteChange &Change : Write.Changes) {
      EXPECT_EQ(Replayed[Write.Record].at(Change.Offset), Change.Old);
      Replayed[Write.Record][Change.Offset] = Change.New;
    }
  }
  EXPECT_EQ(Replayed["Setup"], Result.First.After.at("Setup").Data);
  EXPECT_EQ(Replayed["AmdSetup"], Result.First.After.at("AmdSetup").Data);
  // The drivers restart only once what they wrote is stored.
  EXPECT_EQ(Result.First.Restart, !Case.AnyRefused);
}

INSTANTIATE_TEST_SUITE_P(Writes, InspectReplay, ::testing::ValuesIn(ReplayCases),
                         [](const ::testing::TestParamInfo<ReplayCase> &Info) { return Info.param.Name; });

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

// Standard output goes to a file, or to Stdout when one is named.
Outcome RunInspector(const std::string &Arguments, const char *Stdout = nullptr) {
  TempTree Scratch;
  std::string Out = Scratch.Root() + "/out";
  std::string Err = Scratch.Root() + "/err";
  std::string Command =
      std::string(INSPECTOR_PATH) + " " + Arguments + " >" + (Stdout != nullptr ? Stdout : Out) + " 2>" + Err;
  int Raw = std::system(Command.c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Stdout != nullptr ? "" : Slurp(Out), Slurp(Err)};
}

void Shell(const std::string &Command) {
  if (std::system(Command.c_str()) != 0) {
    throw std::runtime_error("failed: " + Command);
  }
}

struct BadInput {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  // ROOT stands for the tree's directory.
  const char *Arguments;
  int Status;
  // On standard error for a refusal, in the report for a prediction.
  const char *Says;
  const char *Stdout = nullptr;
};

void GoodTree(TempTree &Tree) {
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(QuietSetup);
  Tree.WriteAmdSetup(QuietAmdA);
}

const std::string SetupFile = "sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

// Replaces a file of a good tree with something else at the same path.
std::function<void(TempTree &)> GoodTreeWith(const std::string &Relative,
                                             std::function<void(const std::string &Path)> Place) {
  return [Relative, Place](TempTree &Tree) {
    GoodTree(Tree);
    std::string Path = Tree.Root() + "/" + Relative;
    std::filesystem::remove(Path);
    Place(Path);
  };
}

void SparseGiB(const std::string &Path) {
  Shell("truncate -s 1G " + Path);
  // The attribute bytes, so that only the length is wrong.
  Shell("printf '\\007' | dd of=" + Path + " conv=notrunc status=none");
}

bool MayMakeDevices() {
  static const bool May = [] {
    TempTree Scratch;
    return mknod((Scratch.Root() + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }();
  return May;
}

void CharacterDevice(const std::string &Path) {
  // Without the right to make a device node, a link to one stands in.
  if (mknod(Path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    std::filesystem::create_symlink("/dev/null", Path);
  }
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
    {"GiBSparseRecordIsTooLarge", GoodTreeWith(SetupFile, SparseGiB), "", inspect::EXIT_PREDICTED,
     "\"Setup\" holds 1073741820 bytes, more than the 498"},
    {"RecordLinkedToDevZero",
     GoodTreeWith(SetupFile, [](const std::string &Path) { std::filesystem::create_symlink("/dev/zero", Path); }),
     "", inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
    {"RecordIsFifo", GoodTreeWith(SetupFile, [](const std::string &Path) { mkfifo(Path.c_str(), 0600); }), "",
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a FIFO"},
    {"RecordIsCharacterDevice", GoodTreeWith(SetupFile, CharacterDevice), "", inspect::EXIT_MALFORMED,
     MayMakeDevices() ? "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a character device"
                      : "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
    {"RecordIsDirectory",
     GoodTreeWith(SetupFile, [](const std::string &Path) { std::filesystem::create_directory(Path); }), "",
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a directory"},
    {"RecordLinkedOutOfTheTree",
     [](TempTree &Tree) {
       // Another machine's tree, say, beside this one.
       static TempTree Elsewhere;
       GoodTree(Elsewhere);
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/" + SetupFile);
       std::filesystem::create_symlink(Elsewhere.Root() + "/" + SetupFile, Tree.Root() + "/" + SetupFile);
     },
     "", inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
    {"RecordLinkedInsideTheTree",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::string Path = Tree.Root() + "/" + SetupFile;
       std::filesystem::rename(Path, Tree.Root() + "/kept-setup");
       std::filesystem::create_symlink("../../../../kept-setup", Path);
     },
     "", inspect::EXIT_PREDICTED, "Nothing"},
    {"SignatureIsFifo",
     GoodTreeWith("cpuid-80000001-eax", [](const std::string &Path) { mkfifo(Path.c_str(), 0600); }), "",
     inspect::EXIT_MALFORMED, "cpuid-80000001-eax is malformed: it is a FIFO"},
    {"SignatureGiB", GoodTreeWith("cpuid-80000001-eax", [](const std::string &Path) { Shell("truncate -s 1G " + Path); }),
     "", inspect::EXIT_MALFORMED, "longer than 64 bytes"},
    {"PciConfigIsFifo",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.MakeDirectory("sys/bus/pci/devices/0000:00:01.1");
       mkfifo((Tree.Root() + "/sys/bus/pci/devices/0000:00:01.1/config").c_str(), 0600);
     },
     "", inspect::EXIT_MALFORMED, "0000:00:01.1/config is malformed: it is a FIFO"},
    {"UnpackedCaptureHoldsFifo",
     [](TempTree &Tree) {
       TempTree Staging;
       GoodTree(Staging);
       std::filesystem::remove(Staging.Root() + "/" + SetupFile);
       mkfifo((Staging.Root() + "/" + SetupFile).c_str(), 0600);
       Shell("tar -cf " + Tree.Root() + "/../case.tar -C " + Staging.Root() + " . && tar -xf " + Tree.Root() +
             "/../case.tar -C " + Tree.Root() + " && rm " + Tree.Root() + "/../case.tar");
     },
     "", inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a FIFO"},
    {"RootMissing", GoodTree, "--root ROOT/elsewhere", inspect::EXIT_NO_EFIVARFS, "--root ROOT/elsewhere does not exist"},
    {"RootIsAFile", GoodTree, "--root ROOT/cpuid-80000001-eax", inspect::EXIT_NO_EFIVARFS, "is not a directory"},
    {"StandardOutputFull", GoodTree, "", inspect::EXIT_IO, "cannot write to standard output", "/dev/full"},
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
  std::string Arguments = Case.Arguments;
  for (size_t At = Arguments.find("ROOT"); At != std::string::npos; At = Arguments.find("ROOT", At)) {
    Arguments.replace(At, 4, Tree.Root());
  }
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Arguments, Case.Stdout);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  std::string Says = Case.Says;
  for (size_t At = Says.find("ROOT"); At != std::string::npos; At = Says.find("ROOT", At)) {
    Says.replace(At, 4, Tree.Root());
  }
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr("Restart"));
    EXPECT_THAT(Result.Out, HasSubstr(Says));
  } else {
    EXPECT_THAT(Result.Err, HasSubstr(Says));
    EXPECT_EQ(Result.Out, "");
    // One line, never a usage text or a trace.
    if (Case.Status != inspect::EXIT_USAGE) {
      EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
    }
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
  EXPECT_EQ(Plain.Out.substr(0, Plain.Out.find('\n')),
            "Nothing will happen at the next start: the records already agree.");
  EXPECT_THAT(Plain.Out, HasSubstr("Board       Example Boards Inc. X570 \"Pro\", firmware F37d\n"));
  EXPECT_THAT(Plain.Out, HasSubstr("Driver      SetupSyncDxe serves this processor (family 19h, model 21h)"));
  EXPECT_THAT(Plain.Out, Not(HasSubstr("neither 0x00660F00")));
  Outcome Verbose = RunInspector("--root " + Tree.Root() + " --verbose");
  EXPECT_THAT(Verbose.Out, HasSubstr("neither 0x00660F00"));
  Outcome Metrics = RunInspector("--root " + Tree.Root() + " --prometheus");
  EXPECT_THAT(Metrics.Out, HasSubstr("board_vendor=\"Example Boards Inc.\",board_name=\"X570 \\\"Pro\\\"\","
                                     "bios_version=\"F37d\"} 1\n"));
  EXPECT_THAT(Metrics.Out, HasSubstr("setupsync_pstate_implausible 0\n"));
  // A DMI file that is no regular file is refused like any other.
  std::filesystem::remove(Tree.Root() + "/sys/class/dmi/id/board_name");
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
  CardBehind011(Tree);
  Outcome Result = RunInspector("--root " + Tree.Root() + " --prometheus");
  ASSERT_EQ(Result.Status, 0) << Result.Err;
  EXPECT_THAT(Result.Out, HasSubstr("# TYPE setupsync_restart_pending gauge\nsetupsync_restart_pending 1\n"));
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
  const char *Arguments;
  int Status;
  std::vector<std::string> Has;
  std::vector<std::string> Lacks;
};

const char BUILD_INFO[] = "setupsync_inspect_build_info{version=\"" SETUPSYNC_VERSION "\"} 1\n";
// The names this version no longer writes, and the version once only.
const std::vector<std::string> RENAMED = {"setupsync_build_info", "setupsync_next_start_quiet", ",version=\""};

void RemoveFirmware(TempTree &Tree) {
  GoodTree(Tree);
  std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
}

const MetricsCase MetricsCases[] = {
    {"GoodRun", GoodTree, "", inspect::EXIT_PREDICTED,
     {"setupsync_inspect_success 1\n", "setupsync_inspect_exit_status 0\n", BUILD_INFO, "setupsync_applicable 1\n",
      "setupsync_records_agree 1\n", "setupsync_records_converge 1\n", "setupsync_drivers_inert{reason=\"\"} 0\n",
      "setupsync_start_after_next_quiet 1\n", "setupsync_driver_info{driver=\"SetupSyncDxe\",signature="},
     RENAMED},
    // Records the store refuses to rewrite: every start tries the same again.
    {"WritesRefusedAtEveryStart",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteVariable("Setup", QuietSetup, 0x27);
       CardBehind011(Tree);
     },
     "", inspect::EXIT_PREDICTED,
     {"setupsync_applicable 1\n", "setupsync_records_agree 0\n", "setupsync_records_converge 0\n",
      "setupsync_writes_refused 1\n", "setupsync_restart_pending 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {}},
    // Not started by UEFI: still a failure by its status, but one the fleet
    // can tell from a broken machine.
    {"NotStartedByUefi", RemoveFirmware, "", inspect::EXIT_NO_EFIVARFS,
     {"# TYPE setupsync_inspect_success gauge\nsetupsync_inspect_success 0\n", "setupsync_inspect_exit_status 3\n",
      BUILD_INFO, "setupsync_applicable 0\n"},
     {"setupsync_records_agree", "setupsync_drivers_inert", "setupsync_restart_pending", "setupsync_build_info"}},
    // Started by UEFI but efivarfs is not there: broken, not foreign.
    {"EfivarfsNotMounted",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware/efi/efivars");
     },
     "", inspect::EXIT_NO_EFIVARFS, {"setupsync_inspect_success 0\n", "setupsync_inspect_exit_status 3\n"},
     {"setupsync_applicable"}},
    {"RootMissing", [](TempTree &Tree) { std::filesystem::remove_all(Tree.Root()); }, "", inspect::EXIT_NO_EFIVARFS,
     {"setupsync_inspect_exit_status 3\n"}, {"setupsync_applicable"}},
    {"BadCommandLine", GoodTree, "--frobnicate", inspect::EXIT_USAGE,
     {"setupsync_inspect_success 0\n", "setupsync_inspect_exit_status 2\n"},
     {"setupsync_records_agree", "setupsync_applicable"}},
    // A board without this product's records is foreign, not inert.
    {"BothRecordsMissing",
     [](TempTree &Tree) { Tree.WriteSignature(MAIN); }, "", inspect::EXIT_PREDICTED,
     {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n", "setupsync_inspect_success 1\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"AmdSetupMissing",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       Tree.WriteSetup(QuietSetup);
     },
     "", inspect::EXIT_PREDICTED, {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"SetupMissingAmdSetupOfTheOtherLayout",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "", inspect::EXIT_PREDICTED, {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"}, {}},
    {"SetupShort",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteSetup(Bytes(QuietSetup.begin(), QuietSetup.end() - 1));
     },
     "", inspect::EXIT_PREDICTED, {"setupsync_applicable 1\n", "setupsync_drivers_inert{reason=\"setup_size\"} 1\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"AmdSetupOfTheOtherLayout",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "", inspect::EXIT_PREDICTED,
     {"setupsync_applicable 1\n", "setupsync_drivers_inert{reason=\"amdsetup_size\"} 1\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"SelectorOutsideOneAndTwo",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteSetup(With(QuietSetup, {{470, 7}}));
     },
     "", inspect::EXIT_PREDICTED,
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
    if (Line.rfind("# TYPE ", 0) == 0) {
      Types.push_back(Line);
    }
  }
  std::sort(Types.begin(), Types.end());
  EXPECT_EQ(std::adjacent_find(Types.begin(), Types.end()), Types.end()) << Result.Out;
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
    {"Text", GoodTree, "--output @OUT@", inspect::EXIT_PREDICTED, "Restart no\n", ""},
    {"Json", GoodTree, "--json --output @OUT@", inspect::EXIT_PREDICTED, "\"schema\": 2,", ""},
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

namespace {

// Published SHA-256 vectors (FIPS 180-2 examples and the NIST byte tests).
TEST(InspectSha256, PublishedVectors) {
  const struct {
    std::string Input;
    const char *Digest;
  } Vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the padding fits in the last block, and just does not.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
  };
  for (const auto &Vector : Vectors) {
    EXPECT_EQ(inspect::Sha256Hex(Vector.Input), Vector.Digest) << Vector.Input.size() << " bytes";
  }
  // Fed in pieces, the same digest.
  inspect::Sha256 Pieces;
  std::string Text = Vectors[3].Input;
  for (size_t At = 0; At < Text.size(); At += 7) {
    Pieces.Update(Text.data() + At, std::min<size_t>(7, Text.size() - At));
  }
  EXPECT_EQ(Pieces.HexDigest(), Vectors[3].Digest);
}

// A capture as a list of members, for corrupting one thing at a time.
struct Member {
  std::string Name;
  char Type;
  std::string Content;
};

std::vector<Member> Members(const std::string &Archive) {
  std::vector<Member> List;
  for (size_t At = 0; At + 512 <= Archive.size() && Archive[At] != '\0';) {
    Member Item{std::string(Archive.c_str() + At), Archive[At + 156], ""};
    size_t Size = std::stoul(Archive.substr(At + 124, 11), nullptr, 8);
    Item.Content = Archive.substr(At + 512, Size);
    List.push_back(Item);
    At += 512 + (Size + 511) / 512 * 512;
  }
  return List;
}

std::string Pack(const std::vector<Member> &List) {
  std::string Archive;
  for (const Member &Item : List) {
    char Header[512] = {};
    std::memcpy(Header, Item.Name.data(), std::min<size_t>(Item.Name.size(), 100));
    std::snprintf(Header + 100, 8, "%07o", 0644);
    std::snprintf(Header + 108, 8, "%07o", 0);
    std::snprintf(Header + 116, 8, "%07o", 0);
    std::snprintf(Header + 124, 12, "%011zo", Item.Content.size());
    std::snprintf(Header + 136, 12, "%011o", 0);
    Header[156] = Item.Type;
    std::memcpy(Header + 257, "ustar", 6);
    std::memcpy(Header + 263, "00", 2);
    std::memset(Header + 148, ' ', 8);
    unsigned Sum = 0;
    for (unsigned char Byte : Header) {
      Sum += Byte;
    }
    std::snprintf(Header + 148, 8, "%06o", Sum);
    Archive.append(Header, 512);
    Archive += Item.Content;
    Archive.append((512 - Item.Content.size() % 512) % 512, '\0');
  }
  return Archive + std::string(1024, '\0');
}

Member *Find(std::vector<Member> &List, const std::string &Prefix) {
  for (Member &Item : List) {
    if (Item.Name.rfind(Prefix, 0) == 0) {
      return &Item;
    }
  }
  throw std::runtime_error("no member " + Prefix);
}

void Replace(std::string &Text, const std::string &Old, const std::string &New) {
  size_t At = Text.find(Old);
  if (At == std::string::npos) {
    throw std::runtime_error("no " + Old);
  }
  Text.replace(At, Old.size(), New);
}

struct Corruption {
  const char *Name;
  std::function<std::string(std::vector<Member> &List)> Apply;
  int Status;
  const char *Says;
};

const std::string SetupMember = "sys/firmware/efi/efivars/Setup-";

const Corruption Corruptions[] = {
    {"Intact", [](std::vector<Member> &List) { return Pack(List); }, inspect::EXIT_PREDICTED,
     "this prediction is the one it recorded"},
    {"RecordedPredictionDiffers",
     [](std::vector<Member> &List) {
       Replace(Find(List, "MANIFEST")->Content, "start 1 restart yes", "start 1 restart no");
       return Pack(List);
     },
     inspect::EXIT_PREDICTED, "this prediction differs from the one it recorded"},
    {"TruncatedInAMember",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       return Archive.substr(0, Archive.size() / 2 + 100);
     },
     inspect::EXIT_MALFORMED, "truncated"},
    {"TruncatedAtABlock",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       return Archive.substr(0, Archive.size() - 2048);
     },
     inspect::EXIT_MALFORMED, "truncated"},
    {"EntryMissing",
     [](std::vector<Member> &List) {
       List.erase(List.begin() + (Find(List, SetupMember) - List.data()));
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "in the manifest is missing"},
    {"EntryExtra",
     [](std::vector<Member> &List) {
       List.push_back({"sys/bus/pci/devices/0000:00:1f.0", '5', ""});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "the entry sys/bus/pci/devices/0000:00:1f.0 is not in the manifest"},
    {"EntryTwice",
     [](std::vector<Member> &List) {
       Member Copy = *Find(List, SetupMember);
       Copy.Content[100] ^= 1;
       List.push_back(Copy);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "appears twice"},
    {"SizeDiffers",
     [](std::vector<Member> &List) {
       Find(List, SetupMember)->Content += '\0';
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "holds 503 bytes, the manifest says 502"},
    {"HashDiffers",
     [](std::vector<Member> &List) {
       Find(List, SetupMember)->Content[475 + 4] ^= 1;
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "does not have the SHA-256 the manifest gives"},
    {"NameClimbsOut",
     [](std::vector<Member> &List) {
       List.push_back({"sys/../../etc/cron.d/x", '0', "x"});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "leads outside the tree"},
    {"NameAbsolute",
     [](std::vector<Member> &List) {
       List.push_back({"/etc/cron.d/x", '0', "x"});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "leads outside the tree"},
    {"SymbolicLink",
     [](std::vector<Member> &List) {
       List.push_back({"sys/class", '2', ""});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "the entry sys/class is a link"},
    {"HardLink",
     [](std::vector<Member> &List) {
       List.push_back({"sys/other", '1', ""});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "is a link"},
    {"Fifo",
     [](std::vector<Member> &List) {
       List.push_back({"sys/fifo", '6', ""});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "is a special file"},
    {"CharacterDevice",
     [](std::vector<Member> &List) {
       List.push_back({"sys/zero", '3', ""});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "is a special file"},
    {"HeaderChecksum",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       Archive[512 + (List[0].Content.size() + 511) / 512 * 512 + 3] ^= 0x20;
       return Archive;
     },
     inspect::EXIT_MALFORMED, "fails its checksum"},
    {"ManifestDamaged",
     [](std::vector<Member> &List) {
       Find(List, "MANIFEST")->Content[3] ^= 0x20;
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "its MANIFEST does not begin"},
    {"DataAfterTheEnd", [](std::vector<Member> &List) { return Pack(List) + "left over"; }, inspect::EXIT_MALFORMED,
     "data follows the end"},
    {"ManifestNotFirst",
     [](std::vector<Member> &List) {
       std::rotate(List.begin(), List.begin() + 1, List.end());
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "its first entry is not the MANIFEST"},
    {"NotAnArchive", [](std::vector<Member> &) { return std::string(2048, 'x'); }, inspect::EXIT_MALFORMED,
     "checksum"},
};

void PrintTo(const Corruption &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectCapture : public ::testing::TestWithParam<Corruption> {};

TEST_P(InspectCapture, RefusesAnythingButAnIntactCapture) {
  const Corruption &Case = GetParam();
  TempTree Tree;
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(With(QuietSetup, {{484, 1}}));
  Tree.WriteAmdSetup(QuietAmdA);
  CardBehind011(Tree);
  std::string Archive = Tree.Root() + "/../" + std::filesystem::path(Tree.Root()).filename().string() + ".tar";
  Outcome Made = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  std::vector<Member> List = Members(Slurp(Archive));
  ASSERT_GE(List.size(), 10u);
  std::string Corrupted = Case.Apply(List);
  std::ofstream(Archive, std::ios::binary | std::ios::trunc) << Corrupted;
  Outcome Result = RunInspector("--from-capture " + Archive);
  std::filesystem::remove(Archive);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr(Case.Says));
    EXPECT_THAT(Result.Out, HasSubstr("Restart yes"));
  } else {
    EXPECT_THAT(Result.Err, HasSubstr("is not an intact capture: "));
    EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
    EXPECT_EQ(Result.Out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, InspectCapture, ::testing::ValuesIn(Corruptions),
                         [](const ::testing::TestParamInfo<Corruption> &Info) { return Info.param.Name; });

// The capture replaces its file whole: a failed capture leaves the old one.
TEST(InspectCaptureFile, WrittenWholeOrNotAtAll) {
  TempTree Tree;
  GoodTree(Tree);
  std::string Archive = Tree.Root() + "/case.tar";
  Tree.WriteText("case.tar", "earlier capture");
  std::filesystem::permissions(Tree.Root(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Outcome Refused = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  std::filesystem::permissions(Tree.Root(), std::filesystem::perms::owner_all);
  if (geteuid() != 0) {
    EXPECT_EQ(Refused.Status, inspect::EXIT_IO);
    EXPECT_EQ(Slurp(Archive), "earlier capture");
  }
  Outcome Made = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  EXPECT_EQ(Slurp(Archive).substr(0, 8), "MANIFEST");
  std::vector<std::string> Left;
  for (const auto &Item : std::filesystem::directory_iterator(Tree.Root())) {
    Left.push_back(Item.path().filename().string());
  }
  // No temporary file stays behind.
  EXPECT_THAT(Left, ::testing::UnorderedElementsAre("sys", "cpuid-80000001-eax", "case.tar"));
}

}  // namespace
