// setupsync-inspect over captured trees: what it predicts for the starts
// people ask about, and how it refuses input it cannot read.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "inspect/capture.h"
#include "inspect/engine.h"
#include "inspect/printable.h"
#include "inspect/report.h"
#include "inspect/report_format.h"
#include "tests/inspect_trees.h"

using inspect_test::Bytes;
using inspect_test::TempTree;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Lays small directory trees that look like a captured machine and checks what the inspector says
// of them. The first tables call Predict and Analyze in this process; the later ones run the built
// program and look at its exit status, its two output streams and the files it writes. Captures
// are made by the program, altered in one respect and offered back to it. The last part deals with
// names full of control bytes, readers that went away and signals, the signals delivered at a
// chosen system call through ptrace. TMPDIR is changed in this process around single runs and
// removed again afterwards.
struct FieldExpect {
  std::string Record;
  std::string Name;
  // Signed, because a prediction can be below zero: voltage code 255 gives -43750 microvolts.
  int64_t Predicted;
};

// One tree and everything the prediction must say of it. The first group of fields describes the
// next start as simulated; Says, Verdict and Unsaid pin the words of the report, where a wrong
// explanation could hide behind a right prediction.
struct Scenario {
  const char *Name;
  uint32_t Signature;
  std::function<void(TempTree &)> Lay;
  const char *Driver;
  // "record by handler", in call order.
  std::vector<std::string> Writes;
  // The diagnostic lines of the graphics pass as that start would print them, without their line
  // ends. Empty when the pass does not commit.
  std::vector<std::string> Lines;
  bool Restart;
  // Whether the start after the next one has nothing left to do. It is false when a restart cuts
  // the first start short or a refused write is tried again.
  bool NextQuiet;
  // Checked against the value after the next start, also for fields that must stay as they are.
  std::vector<FieldExpect> Fields;
  // Every one must appear in some note or in the next-start reason.
  std::vector<std::string> Says;
  // The report's first line, where the case pins it.
  const char *Verdict = nullptr;
  // Compared with whether any P-state problem was reported, so an unexpected warning fails a case
  // as well.
  bool PstateImplausible = false;
  // None may appear anywhere in the notes.
  std::vector<std::string> Unsaid = {};
};

// The smallest tree with an external card: 0:1.1 is a bridge (class 06) to bus 1, and 1:0.0 is a
// display controller (class 03).
void CardBehind011(TempTree &Tree) {
  Tree.PlaceFunction(0, 1, 1, {{0x0B, 0x06}, {0x19, 1}});
  Tree.PlaceFunction(1, 0, 0, {{0x0B, 0x03}});
}

// Data is taken by value, so the shared quiet records stay as they are. An offset past the end
// throws instead of growing the record.
Bytes With(Bytes Data, std::map<size_t, uint8_t> Changes) {
  for (const auto &[Offset, Value] : Changes) {
    Data.at(Offset) = Value;
  }
  return Data;
}

// Records that already agree, so a case changes just the bytes it is about. They must be defined
// above the tables: objects in one source file are initialized in order, and a table entry below
// reads a byte of QuietAmdA.
const Bytes QuietSetup = inspect_test::QuietSetup();
const Bytes QuietAmdA = inspect_test::QuietAmdSetup(inspect_test::LAYOUT_A_SIZE);
const Bytes QuietAmdB = inspect_test::QuietAmdSetup(inspect_test::LAYOUT_B_SIZE);
constexpr uint32_t MAIN = inspect_test::MAIN_SIGNATURE;
constexpr uint32_t ALT = inspect_test::ALT_SIGNATURE;

const Scenario Scenarios[] = {
    {"PstatePushAndCardFitted",
     MAIN,
     [](TempTree &Tree) {
       // Byte 484 asks for the custom P-state. The push writes AmdSetup without a restart, so the
       // graphics pass still runs in the same start and writes both records: three writes and one
       // restart. FID 136 comes out as 3400 MHz, which is 136 * 200 / 8.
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
    {"CardRemoved",
     MAIN,
     [](TempTree &Tree) {
       // The marks of an earlier switch-off with no card left: iGPUControl 0, EXTVGA 1 and
       // AmdIgpuControl 0. All three are turned back, to 0xFF, 0 and 0x0F.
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
    {"NothingToDo",
     MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(QuietSetup);
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {{"Setup", "iGPUControl", 0xFF}},
     {"Nothing to do", "the linked option agrees"},
     "Nothing will happen at the next start: the records already agree."},
    {"CardPresentPolicyKeepsIgpu",
     MAIN,
     [](TempTree &Tree) {
       // Byte 474 is the policy that keeps the integrated graphics. EXTVGA is the one value that
       // changes, so both records are written but there is no restart.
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
    {"AlternateLinkedOptionDisagrees",
     ALT,
     [](TempTree &Tree) {
       // The selector at 470 says on while the enable at 200 says off. AmdSetup is written before
       // Setup, and the restart follows the second. The alternate driver has no graphics pass, so
       // no diagnostic lines are expected.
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
    {"AmdSetupMissing",
     MAIN,
     [](TempTree &Tree) {
       // Two reasons to write are laid on purpose, a linked option that disagrees and a card.
       // Without AmdSetup neither pass gets past its reads, so nothing is written.
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       CardBehind011(Tree);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {{"Setup", "LinkedOptionEnable", 0}},
     {"\"AmdSetup\" is not in the variable store"},
     "Nothing will happen at the next start: \"AmdSetup\" is not in the variable store: its read answers "
     "EFI_NOT_FOUND (unless it is stored for boot services only, which the running system cannot see)."},
    {"ShortSetup",
     MAIN,
     [](TempTree &Tree) {
       Bytes Short = With(QuietSetup, {{200, 0}});
       // One byte short, 497 of 498, with a linked option that would otherwise be copied. The
       // record is refused as a whole although the bytes in question are present.
       Short.pop_back();
       Tree.WriteSetup(Short);
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {{"Setup", "LinkedOptionEnable", 0}},
     {"holds 497 bytes, fewer than the 498"}},
    {"LongSetup",
     MAIN,
     [](TempTree &Tree) {
       Bytes Long = With(QuietSetup, {{200, 0}});
       // One byte too long, 499. The drivers read into a buffer of 498 bytes, so the read itself
       // fails with EFI_BUFFER_TOO_SMALL.
       Long.push_back(0);
       Tree.WriteSetup(Long);
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {},
     {"holds 499 bytes", "EFI_BUFFER_TOO_SMALL"}},
    {"OtherLayoutOnMainProcessor",
     MAIN,
     [](TempTree &Tree) {
       // The processor selects the driver and the driver expects its own layout, so a 402-byte
       // AmdSetup on the main signature is left alone.
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {},
     {"402 bytes is layout B"}},
    {"InvalidSelector",
     MAIN,
     [](TempTree &Tree) {
       // Selector 7 is neither on nor off. The copy is skipped and the enable keeps its 0, where a
       // test for nonzero would have set it.
       Tree.WriteSetup(With(QuietSetup, {{470, 7}, {200, 0}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {{"Setup", "LinkedOptionEnable", 0}},
     {"LinkedOptionSelect is 7, neither 1 (on) nor 2 (off)"}},
    {"RestartInOptionCopyDefersGraphics",
     MAIN,
     [](TempTree &Tree) {
       // Selector 2 means off and the enable is 1, so the option copy writes and restarts before
       // the graphics pass gets its turn. iGPUControl is therefore still 0xFF after the first
       // start, and the second start is not quiet because it switches the card in.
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
    {"CardOnSecondPath",
     MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(QuietSetup);
       Tree.WriteAmdSetup(QuietAmdA);
       // Each bridge names the next bus: 0:1.2 leads to 2, 2:0.2 to 3, 3:4.0 to 4, and 4:0.0 is
       // the display.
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
    {"BusBeyondWindowReadsAbsent",
     MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(QuietSetup);
       Tree.WriteAmdSetup(QuietAmdA);
       // Bus 0x50 is 80, past the last bus 63 of the configuration window. The card is in the
       // tree, yet the drivers could not see it, and the prediction has to agree with the drivers.
       Tree.PlaceFunction(0, 1, 1, {{0x0B, 0x06}, {0x19, 0x50}});
       Tree.PlaceFunction(0x50, 0, 0, {{0x0B, 0x03}});
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {{"Setup", "EXTVGA", 0}},
     {"no external display controller was found"}},
    {"CardFittedSetupTimeAuthenticated",
     MAIN,
     [](TempTree &Tree) {
       // 0x27 is the usual 0x7 plus the UEFI bit for time-based authenticated writes, so a plain
       // write is refused. AmdSetup is still stored, which leaves the two records in disagreement;
       // each later start tries Setup again, hence no quiet one among the four simulated.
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
    {"ImplausiblePstate",
     MAIN,
     [](TempTree &Tree) {
       // FID 255 over DID 1 gives 255 * 200 / 1 = 51000 MHz. VID 255 gives 1550000 - 255 * 6250 =
       // -43750 microvolts, and 248 is the last code that does not go below zero. The values are
       // still pushed; the report warns and the prediction does not change.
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
    {"SlowPstateNotPushedIsNoWarning",
     MAIN,
     [](TempTree &Tree) {
       // The same slow codes as in the next case but without the request at 484. Codes that go
       // nowhere must not raise a warning.
       Tree.WriteSetup(With(QuietSetup, {{493, 1}, {494, 40}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {},
     {},
     false,
     true,
     {},
     {"Nothing to do"},
     nullptr,
     false},
    {"SlowPstate",
     MAIN,
     [](TempTree &Tree) {
       // FID 1 over DID 40 is 200 / 40 = 5 MHz, far below the 100 MHz at which the report begins
       // to warn.
       Tree.WriteSetup(With(QuietSetup, {{484, 1}, {493, 1}, {494, 40}}));
       Tree.WriteAmdSetup(QuietAmdA);
     },
     "SetupSyncDxe",
     {"AmdSetup by SyncSetupOptions"},
     {},
     false,
     true,
     {},
     {"gives 5 MHz, below 100 MHz"},
     nullptr,
     true},
    // DID 0 is no divisor: the codes stay, only the control bytes follow.
    {"PstateDidZeroKeepsTheCodes",
     MAIN,
     [](TempTree &Tree) {
       // A push is requested but its divisor is 0. Byte 496 still reaches block 1's Ctrl, while
       // Did is expected to equal the byte already in the quiet record. The Unsaid phrases keep
       // the report from claiming a push that did not happen.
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
    {"PstateNotRequestedControlBytesDiffer",
     MAIN,
     [](TempTree &Tree) {
       // No push is requested here, and byte 497 still goes to block 2's Ctrl. The control bytes
       // follow Setup independently of the P-state codes.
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
    {"LinkedOptionDisagreesAmdSetupTimeAuthenticated",
     ALT,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       // AmdSetup is the first write of the option copy. Refused, it ends the copy: no write of
       // Setup is expected and no restart. AmdLinkedOption keeps its stored byte, 0x5B + 277 * 7 =
       // 2030, of which the low byte is 0xEE.
       Tree.WriteVariable("AmdSetup", QuietAmdB, 0x27);
     },
     "SetupSyncAltDxe",
     {"AmdSetup by SyncSetupOptions refused"},
     {},
     false,
     false,
     {{"Setup", "LinkedOptionEnable", 0}, {"AmdSetup", "AmdLinkedOption", (0x5B + 277 * 7) & 0xFF}},
     {"The store refuses \"AmdSetup\" (EFI_SECURITY_VIOLATION): a refused write changes nothing, the option copy does not restart"}},
    {"NoPciDevicesInTree",
     MAIN,
     [](TempTree &Tree) {
       Tree.WriteSetup(With(QuietSetup, {{475, 1}}));
       Tree.WriteAmdSetup(QuietAmdA);
       // Without any PCI devices the probe finds nothing, and EXTVGA goes from 1 to 0. That alone
       // does not restart. The report must add that the tree had no device directory, since the
       // answer rests on that absence.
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

// GoogleTest finds this overload by argument type and prints the case's name on a failure instead
// of the raw bytes of the structure. The other case types below have one for the same reason.
void PrintTo(const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(InspectScenario, PredictsTheStart) {
  const Scenario &Case = GetParam();
  TempTree Tree;
  Tree.WriteSignature(Case.Signature);
  Case.Lay(Tree);
  inspect::Tree Source(Tree.Root());
  // No signature is passed in, so the one in the tree decides which driver is simulated.
  inspect::Prediction Result = inspect::Predict(Source, inspect::ReadInputs(Source, std::nullopt));
  inspect::Analysis Facts = inspect::Analyze(Result);

  EXPECT_EQ(Facts.Driver, Case.Driver);
  std::vector<std::string> Writes;
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    // Attempts are listed in call order, refused ones included, so the table can show that a
    // driver went on, or stopped, after a refusal.
    Writes.push_back(Write.Record + " by " + Write.Handler + (Write.Accepted() ? "" : " refused"));
  }
  EXPECT_THAT(Writes, ElementsAreArray(Case.Writes));
  EXPECT_THAT(Result.First.Lines, ElementsAreArray(Case.Lines));
  EXPECT_EQ(Result.First.Restart, Case.Restart);
  // An ASSERT because the next check follows the pointer.
  ASSERT_NE(Result.Second(), nullptr);
  EXPECT_EQ(Result.Second()->Quiet(), Case.NextQuiet);
  for (const FieldExpect &Expected : Case.Fields) {
    // Without this flag a misspelled or dropped field would match nothing and the case would pass
    // unchecked.
    bool Seen = false;
    for (const inspect::FieldState &Field : Facts.Fields) {
      if (Field.Record == Expected.Record && Field.Name == Expected.Name) {
        Seen = true;
        EXPECT_EQ(Field.Predicted, std::optional<int64_t>(Expected.Predicted)) << Field.Record << "." << Field.Name;
      }
    }
    EXPECT_TRUE(Seen) << Expected.Record << "." << Expected.Name;
  }
  // The reason for the next start and all notes are joined with line feeds. A phrase may then come
  // from any of them, but it cannot be put together from the end of one and the beginning of
  // another.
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
  // Varies which of the two records the store refuses to rewrite. 0x27 stands for a refused record
  // and 0x7 for an ordinary one, as in the scenarios above.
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
  // Several passes get something to write at once: the linked option disagrees, a P-state push is
  // requested and a card is present. That yields a sequence in which a later write builds on an
  // earlier one.
  Tree.WriteVariable("Setup", With(QuietSetup, {{200, 0}, {484, 1}}), Case.SetupAttributes);
  Tree.WriteVariable("AmdSetup", QuietAmdA, Case.AmdSetupAttributes);
  CardBehind011(Tree);
  inspect::Tree Source(Tree.Root());
  inspect::Prediction Result = inspect::Predict(Source, inspect::ReadInputs(Source, std::nullopt));
  // Starts from the records as read and then stands in for the store while the writes are
  // replayed.
  std::map<std::string, Bytes> Replayed = {{"Setup", Result.In.Setup.Data}, {"AmdSetup", Result.In.AmdSetup.Data}};
  // Guards the index into the writes below as well as the count.
  ASSERT_GE(Result.First.Writes.size(), 3u);
  EXPECT_EQ(Result.First.Refused() > 0, Case.AnyRefused);
  if (!Case.AnyRefused) {
    // The option copy stores AmdSetup twice; the second time nothing is new.
    EXPECT_TRUE(Result.First.Writes[1].Changes.empty());
  }
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    // Ties the status to the attributes in both directions: a write is accepted exactly when it
    // carries 0x7, and a refusal has no other cause than the security violation.
    EXPECT_EQ(Write.Accepted(), Write.Attributes == 0x7) << Write.Record;
    EXPECT_EQ(Write.Status == EFI_SECURITY_VIOLATION, !Write.Accepted()) << Write.Record;
    if (!Write.Accepted()) {
      continue;
    }
    for (const inspect::ByteChange &Change : Write.Changes) {
      // Old is compared with the running copy and not with the original record. Changes worked out
      // against the wrong state would fail here even if the end result happened to match.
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
  // The program's exit status, or -1 when the shell that ran it did not exit normally.
  int Status;
  std::string Out;
  std::string Err;
};

// A file that does not exist gives an empty string, not an error, so a check for empty output
// cannot tell the two apart.
std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Who runs the inspector. Root reads and writes whatever the modes say, so
// a refusal by mode is seen only as another user: as Unprivileged, a test
// run by root (as CI's is) runs the inspector as nobody.
enum class As { Self, Unprivileged };

// Program is the beginning of a shell command, possibly with the tool that changes the user in
// front, and not necessarily a path. When it is empty, Why holds the text shown for a skipped
// test.
struct Dropped {
  // Empty when the tests are root and cannot become nobody.
  std::string Program;
  std::string Why;
};

// A copy of the inspector nobody can run, wherever the build tree lies, and
// the command that runs it as nobody; the tests' own inspector when they are
// not root.
const Dropped &Unprivileged() {
  // Lives in a function-local static: the copy is made at the first call, shared by all tests of
  // the process and deleted when the process ends.
  struct Holder {
    Dropped Value;
    std::string Directory;
    Holder() {
      // A test run by an ordinary user is refused by file modes already, so the built inspector
      // serves as it is and no directory is made.
      if (geteuid() != 0) {
        Value.Program = INSPECTOR_PATH;
        return;
      }
      std::string Pattern = (std::filesystem::temp_directory_path() / "inspect-nobody-XXXXXX").string();
      // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer.
      // Pattern holds the real directory name afterwards.
      if (mkdtemp(Pattern.data()) == nullptr) {
        Value.Why = "cannot make a directory for the inspector's copy";
        return;
      }
      Directory = Pattern;
      std::string Copy = Directory + "/setupsync-inspect";
      std::filesystem::copy_file(INSPECTOR_PATH, Copy);
      // mkdtemp makes the directory for its owner alone. Without this the other user could not
      // reach the copy inside, whatever the copy's own mode.
      std::filesystem::permissions(Directory, std::filesystem::perms(0755));
      std::filesystem::permissions(Copy, std::filesystem::perms(0755));
      for (const char *Drop : {"setpriv --reuid=nobody --regid=nogroup --clear-groups", "runuser -u nobody --"}) {
        std::string Program = std::string(Drop) + " " + Copy;
        // A run with --version tries the whole chain at once: the tool exists, the user exists,
        // and that user can execute the copy. The first command that succeeds is kept; if both
        // fail, Program stays empty.
        if (std::system((Program + " --version >/dev/null 2>&1").c_str()) == 0) {
          Value.Program = Program;
          return;
        }
      }
      Value.Why = "root, and neither setpriv nor runuser can run the inspector as nobody";
    }
    ~Holder() {
      if (!Directory.empty()) {
        // The error code overload keeps a failed removal from throwing out of a destructor while
        // the process is ending.
        std::error_code Ignored;
        std::filesystem::remove_all(Directory, Ignored);
      }
    }
  };
  static Holder Instance;
  return Instance.Value;
}

// Everything under Root readable by any user, as a live system's efivarfs
// and sysfs are; a test then takes away what it means to.
void OpenToOthers(const std::string &Root) {
  // The iterator yields what is below Root but not Root itself, so that one is opened separately.
  std::filesystem::permissions(Root, std::filesystem::perms(0755));
  for (const auto &Item : std::filesystem::recursive_directory_iterator(Root)) {
    // Setting permissions through a link would change its target, which may lie outside the tree.
    if (!Item.is_symlink()) {
      std::filesystem::permissions(Item.path(), std::filesystem::perms(Item.is_directory() ? 0755 : 0644));
    }
  }
}

// Standard output goes to a file, or to Stdout when one is named.
Outcome RunInspector(const std::string &Arguments, const char *Stdout = nullptr, As Who = As::Self) {
  // A tree of its own for the two output files, so that they do not show up among the files of the
  // tree being inspected. It is removed on return, after both have been read into the result.
  TempTree Scratch;
  std::string Out = Scratch.Root() + "/out";
  std::string Err = Scratch.Root() + "/err";
  std::string Program = Who == As::Self ? std::string(INSPECTOR_PATH) : Unprivileged().Program;
  // Thrown rather than skipped: a test that wants the unprivileged user has to look at
  // Unprivileged().Program beforehand.
  if (Program.empty()) {
    throw std::runtime_error("no unprivileged user to run the inspector as: " + Unprivileged().Why);
  }
  // The shell opens both files before the user changes.
  std::string Command = Program + " " + Arguments + " >" + (Stdout != nullptr ? Stdout : Out) + " 2>" + Err;
  // The command passes through a shell, which splits the arguments at blanks and interprets
  // special characters. Names with arbitrary bytes need Spawn, further down, which has no shell in
  // between.
  int Raw = std::system(Command.c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Stdout != nullptr ? "" : Slurp(Out), Slurp(Err)};
}

// Throws when a preparation step fails, so that a test does not go on to judge a tree or archive
// that was not made.
void Shell(const std::string &Command) {
  if (std::system(Command.c_str()) != 0) {
    throw std::runtime_error("failed: " + Command);
  }
}

// A tree, a command line and the exit status they must lead to. The table mixes refusals with
// neighbouring cases that must still be predicted, to keep a check from refusing too much.
struct BadInput {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  // ROOT stands for the tree's directory.
  const char *Arguments;
  int Status;
  // On standard error for a refusal, in the report for a prediction.
  const char *Says;
  // Where standard output goes instead of a file that is read back. /dev/full opens normally and
  // fails on writing, which makes it the way to get a write error.
  const char *Stdout = nullptr;
};

// A machine with nothing to do. Cases begin from it and break one thing, so a refusal can have
// just that cause.
void GoodTree(TempTree &Tree) {
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(QuietSetup);
  Tree.WriteAmdSetup(QuietAmdA);
}

const std::string SetupFile = "sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

// Replaces a file of a good tree with something else at the same path.
std::function<void(TempTree &)> GoodTreeWith(const std::string &Relative,
                                             std::function<void(const std::string &Path)> Place) {
  // Both arguments are captured by value, because the returned function is kept in a table and
  // called long after this one has returned.
  return [Relative, Place](TempTree &Tree) {
    GoodTree(Tree);
    std::string Path = Tree.Root() + "/" + Relative;
    // The path has to be free first: mkfifo, mknod and symlink creation all fail on a name that
    // exists.
    std::filesystem::remove(Path);
    Place(Path);
  };
}

void SparseGiB(const std::string &Path) {
  // The file has a length of 1 GiB but takes almost no disk space. After the four attribute bytes
  // the record counts 1073741824 - 4 = 1073741820 bytes, the number the report must give.
  Shell("truncate -s 1G " + Path);
  // The attribute bytes, so that only the length is wrong.
  Shell("printf '\\007' | dd of=" + Path + " conv=notrunc status=none");
}

bool MayMakeDevices() {
  // Found out by making a node, since even root may lack the right, in a container for example.
  // The answer is kept, because the table below consults it when choosing the message it expects.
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

// Entries with EXIT_PREDICTED mark the limits of a refusal. A file off the probe's path may be
// damaged, a link may stay within the tree, and an oversized record is a prediction of its own,
// not an error.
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
       // Three bytes, so not even the four attribute bytes that efivarfs puts before the data are
       // complete.
       Tree.WriteFile("sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", {7, 0, 0});
     },
     "", inspect::EXIT_MALFORMED, "shorter than the 4 attribute bytes"},
    {"EfivarfsAttributesNoStoreHolds",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // 0x40 is the append flag of a SetVariable request. It asks for a kind of write and is not
       // kept with a variable, so a file that shows it did not come from a variable store.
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
       // Nine hexadecimal digits need 33 bits. It is valid hexadecimal, so the width has to be
       // refused separately from the notation.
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
       // 0x1A is 26 bytes. The secondary bus number at 0x19 would still be inside, so a reader
       // that merely checked the byte it needs would accept this file.
       Tree.WriteFile("sys/bus/pci/devices/0000:00:01.1/config", Bytes(0x1A, 0));
     },
     "", inspect::EXIT_MALFORMED, "shorter than the 64-byte configuration header"},
    {"TruncatedFunctionOffThePathIsNeverRead",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // The probe does not go to 0:1f.0, so the three-byte file is not opened. Checking every
       // device in the tree up front would turn this prediction into a refusal.
       Tree.WriteFile("sys/bus/pci/devices/0000:00:1f.0/config", Bytes(3, 0));
     },
     "", inspect::EXIT_PREDICTED, ""},
    {"GiBSparseRecordIsTooLarge", GoodTreeWith(SetupFile, SparseGiB), "", inspect::EXIT_PREDICTED,
     "\"Setup\" holds 1073741820 bytes, more than the 498"},
    {"RecordLinkedToDevZero",
     GoodTreeWith(SetupFile, [](const std::string &Path) { std::filesystem::create_symlink("/dev/zero", Path); }), "",
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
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
       // The other tree is static because the inspector runs after this function has returned, and
       // the link's target must still exist then. The target is a proper record, so the refusal
       // can come only from where the link leads.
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
       // Four steps up from efivars is the tree's root: efi, firmware, sys, root. A link that
       // stays inside is followed, unlike the one in the case before.
       std::filesystem::create_symlink("../../../../kept-setup", Path);
     },
     "", inspect::EXIT_PREDICTED, "Nothing"},
    {"SignatureIsFifo", GoodTreeWith("cpuid-80000001-eax", [](const std::string &Path) { mkfifo(Path.c_str(), 0600); }),
     "", inspect::EXIT_MALFORMED, "cpuid-80000001-eax is malformed: it is a FIFO"},
    {"SignatureGiB",
     GoodTreeWith("cpuid-80000001-eax", [](const std::string &Path) { Shell("truncate -s 1G " + Path); }), "",
     inspect::EXIT_MALFORMED, "longer than 64 bytes"},
    {"PciConfigIsFifo",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.MakeDirectory("sys/bus/pci/devices/0000:00:01.1");
       // Opening a FIFO for reading waits until a writer appears, so an inspector that opened it
       // in the ordinary way would hang here instead of failing.
       mkfifo((Tree.Root() + "/sys/bus/pci/devices/0000:00:01.1/config").c_str(), 0600);
     },
     "", inspect::EXIT_MALFORMED, "0000:00:01.1/config is malformed: it is a FIFO"},
    {"UnpackedCaptureHoldsFifo",
     [](TempTree &Tree) {
       TempTree Staging;
       GoodTree(Staging);
       std::filesystem::remove(Staging.Root() + "/" + SetupFile);
       mkfifo((Staging.Root() + "/" + SetupFile).c_str(), 0600);
       // A user's own steps with an unpacked archive: tar carries a FIFO along and makes it again
       // on extraction. The archive lies beside the tree and is removed in the same command, so
       // the tree holds nothing but what was unpacked.
       Shell("tar -cf " + Tree.Root() + "/../case.tar -C " + Staging.Root() + " . && tar -xf " + Tree.Root() +
             "/../case.tar -C " + Tree.Root() + " && rm " + Tree.Root() + "/../case.tar");
     },
     "", inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a FIFO"},
    {"RootMissing", GoodTree, "--root ROOT/elsewhere", inspect::EXIT_NO_EFIVARFS,
     "--root ROOT/elsewhere does not exist"},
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
  // The tree's own --root comes first and the case's arguments after it. In the two cases that
  // pass another --root, the later one is the one that counts.
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Arguments, Case.Stdout);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  std::string Says = Case.Says;
  for (size_t At = Says.find("ROOT"); At != std::string::npos; At = Says.find("ROOT", At)) {
    Says.replace(At, 4, Tree.Root());
  }
  // A prediction is recognized by the Restart line that each text report carries, so Says may stay
  // empty for cases that merely must not be refused.
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr("Restart"));
    EXPECT_THAT(Result.Out, HasSubstr(Says));
  } else {
    EXPECT_THAT(Result.Err, HasSubstr(Says));
    // A refusal must not leave half a report on standard output, where a script might take it for
    // a whole one.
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
  if (Unprivileged().Program.empty()) {
    GTEST_SKIP() << Unprivileged().Why;
  }
  TempTree Tree;
  GoodTree(Tree);
  OpenToOthers(Tree.Root());
  // The same user reads the tree whole while the record is readable.
  Outcome Readable = RunInspector("--root " + Tree.Root(), nullptr, As::Unprivileged);
  // Shows that user and tree work before the mode is taken away. Otherwise an unrelated failure to
  // run could pass for the refusal.
  ASSERT_EQ(Readable.Status, inspect::EXIT_PREDICTED) << Readable.Err;
  // Removes all rights from a single record; the directories around it stay open, so the refusal
  // concerns the file and not the way to it.
  std::filesystem::permissions(Tree.Root() + "/sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9",
                               std::filesystem::perms::none);
  Outcome Result = RunInspector("--root " + Tree.Root(), nullptr, As::Unprivileged);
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
  // The first line must be the verdict by itself, since that is what someone who reads a single
  // line gets to see.
  EXPECT_EQ(Plain.Out.substr(0, Plain.Out.find('\n')),
            "Nothing will happen at the next start: the records already agree.");
  EXPECT_THAT(Plain.Out, HasSubstr("Board       Example Boards Inc. X570 \"Pro\", firmware F37d\n"));
  EXPECT_THAT(Plain.Out, HasSubstr("Driver      SetupSyncDxe serves this processor (family 19h, model 21h)"));
  // The gate's reasoning appears with --verbose and not without it, hence the same phrase checked
  // in both directions.
  EXPECT_THAT(Plain.Out, Not(HasSubstr("neither 0x00660F00")));
  Outcome Verbose = RunInspector("--root " + Tree.Root() + " --verbose");
  EXPECT_THAT(Verbose.Out, HasSubstr("neither 0x00660F00"));
  Outcome Metrics = RunInspector("--root " + Tree.Root() + " --prometheus");
  // The quotes in the board name are escaped for the metrics label, while the text report above
  // shows them plainly.
  EXPECT_THAT(Metrics.Out, HasSubstr("board_vendor=\"Example Boards Inc.\",board_name=\"X570 \\\"Pro\\\"\","
                                     "bios_version=\"F37d\"} 1\n"));
  EXPECT_THAT(Metrics.Out, HasSubstr("setupsync_pstate_implausible 0\n"));
  // A DMI file that is no regular file is refused like any other.
  std::filesystem::remove(Tree.Root() + "/sys/class/dmi/id/board_name");
  // A FIFO in place of a DMI file tests that descriptive files go through the same refusal as the
  // records, although no prediction depends on them.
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
  // A card without any other difference: the graphics pass writes both records and restarts, which
  // makes two writes and one pending restart. The start after it is quiet, so the records converge
  // although they do not agree now.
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
  // Lines that must appear; most end in a line feed, so that a value of 1 is not satisfied by 10.
  std::vector<std::string> Has;
  // Names that must be absent. A metric that was not worked out has to be missing, because a 0 in
  // its place would be read as an answer.
  std::vector<std::string> Lacks;
};

// The version macro is a string literal, joined by the compiler with its neighbours into one line
// of expected output.
const char BUILD_INFO[] = "setupsync_inspect_build_info{version=\"" SETUPSYNC_VERSION "\"} 1\n";
// The names this version no longer writes, and the version once only.
const std::vector<std::string> RENAMED = {"setupsync_build_info", "setupsync_next_start_quiet", ",version=\""};

void RemoveFirmware(TempTree &Tree) {
  GoodTree(Tree);
  std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
}

// Three states are kept apart. A foreign machine reports setupsync_applicable 0, an inert driver
// names its reason in a label, and a run that could not tell leaves both out. Note that a missing
// record counts as foreign, while a record of the wrong size counts as inert.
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
       // The card calls for a write of Setup that the store refuses, so the same attempt comes
       // back at each start: one refused write, no restart and no convergence.
       Tree.WriteVariable("Setup", QuietSetup, 0x27);
       CardBehind011(Tree);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 1\n", "setupsync_records_agree 0\n", "setupsync_records_converge 0\n",
      "setupsync_writes_refused 1\n", "setupsync_restart_pending 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {}},
    // Not started by UEFI: still a failure by its status, but one the fleet
    // can tell from a broken machine.
    {"NotStartedByUefi",
     RemoveFirmware,
     "",
     inspect::EXIT_NO_EFIVARFS,
     {"# TYPE setupsync_inspect_success gauge\nsetupsync_inspect_success 0\n", "setupsync_inspect_exit_status 3\n",
      BUILD_INFO, "setupsync_applicable 0\n"},
     {"setupsync_records_agree", "setupsync_drivers_inert", "setupsync_restart_pending", "setupsync_build_info"}},
    // Started by UEFI but efivarfs is not there: broken, not foreign.
    {"EfivarfsNotMounted",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Takes away efivars but leaves sys/firmware/efi, the sign that UEFI started the machine.
       // The exit status is the same as without any firmware directory, and just the absence of
       // setupsync_applicable tells the two apart.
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
       Tree.WriteSetup(QuietSetup);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {"setupsync_records_agree", "setupsync_records_converge"}},
    {"SetupMissingAmdSetupOfTheOtherLayout",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       // Both oddities at once, no Setup and the wrong layout. Being foreign takes precedence, so
       // no inert reason is given for the size of the record that is there.
       Tree.WriteAmdSetup(QuietAmdB);
     },
     "",
     inspect::EXIT_PREDICTED,
     {"setupsync_applicable 0\n", "setupsync_drivers_inert{reason=\"\"} 0\n"},
     {}},
    {"SetupShort",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // 497 bytes. The label names the record at fault, and the agreement metrics are left out
       // because nothing was compared.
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
       // The invalid selector stops the option copy alone. The graphics pass still runs and finds
       // nothing to change, so unlike the size cases this one does report whether the records
       // agree.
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
  // The two times bracket the run. They count whole seconds, and so does the stamp, so the
  // comparisons below include equality.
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
    // Searching backwards from position 0 can match only at the beginning of the line, which makes
    // this a prefix test.
    if (Line.rfind("# TYPE ", 0) == 0) {
      Types.push_back(Line);
    }
  }
  std::sort(Types.begin(), Types.end());
  // Sorting puts equal lines next to each other, so one pass over neighbours finds any metric
  // declared twice.
  EXPECT_EQ(std::adjacent_find(Types.begin(), Types.end()), Types.end()) << Result.Out;
  // The leading line feed ties the match to the sample itself; the name also occurs in the middle
  // of its comment lines.
  const std::string Stamp = "\nsetupsync_inspect_last_run_timestamp_seconds ";
  size_t At = Result.Out.find(Stamp);
  // The position is used for pointer arithmetic next, so the test must stop here if the stamp is
  // absent.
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
  // A run with --output and the fate of the file it names. @ROOT@ is the inspected tree and @OUT@
  // the prepared file, which lies in a different tree.
  const char *Name;
  std::function<void(TempTree &)> Lay;
  const char *Arguments;
  int Status;
  // In the file afterwards; "old\n" when it must be left alone.
  const char *FileHas;
  const char *Says;
};

// Text and metrics differ when a run fails: a failed text run leaves the old file, while a failed
// metrics run replaces it with metrics that tell of the failure. The last cases fail before
// anything could be replaced.
const OutputCase OutputCases[] = {
    {"Text", GoodTree, "--output @OUT@", inspect::EXIT_PREDICTED, "Restart no\n", ""},
    {"Json", GoodTree, "--json --output @OUT@", inspect::EXIT_PREDICTED, "\"schema\": 2,", ""},
    {"Prometheus", GoodTree, "--prometheus --output @OUT@", inspect::EXIT_PREDICTED, "setupsync_inspect_success 1\n",
     ""},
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
       // A directory at the output path: putting the new file in its place must be refused, not
       // attempted.
       Tree.MakeDirectory("target");
     },
     "--output @ROOT@/target", inspect::EXIT_IO, "old\n", "not a regular file"},
    {"CaptureTakesNoOutput", GoodTree, "capture @OUT@.tar --output @OUT@", inspect::EXIT_USAGE, "old\n",
     "--output is for"},
};

void PrintTo(const OutputCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectOutput : public ::testing::TestWithParam<OutputCase> {};

std::string Substitute(std::string Text, const std::string &Marker, const std::string &Value) {
  // The search goes on behind the inserted value, so a marker that happens to occur inside the
  // value is not replaced again.
  for (size_t At = Text.find(Marker); At != std::string::npos; At = Text.find(Marker, At + Value.size())) {
    Text.replace(At, Marker.size(), Value);
  }
  return Text;
}

TEST_P(InspectOutput, ReplacesTheFileWholeOrNotAtAll) {
  const OutputCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  // The output directory is separate from the inspected tree, so the listing at the end sees what
  // the output step left and nothing else.
  TempTree Target;
  Target.WriteText("out/metrics.prom", "old\n");
  std::string File = Target.Root() + "/out/metrics.prom";
  std::string Arguments = Substitute(Substitute(Case.Arguments, "@OUT@", File), "@ROOT@", Tree.Root());
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Arguments);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  // With --output, standard output stays empty for successes and failures alike.
  EXPECT_EQ(Result.Out, "");
  EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
  if (Case.Status != inspect::EXIT_USAGE) {
    // Silent on success, one line on failure. A wrong command line is exempt because it may print
    // more.
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), Case.Says[0] == '\0' ? 0 : 1) << Result.Err;
  }
  std::string Now = Slurp(File);
  // The table's "old\n" doubles as a marker: such a file must be unchanged to the byte, any other
  // is searched for the text.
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
  // The version file supplies its own line end, so the output is compared with the file as it
  // stands, nothing trimmed.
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
}

// A capture as a list of members, for corrupting one thing at a time.
struct Member {
  // The path as stored in the archive. Several helpers below match it by its beginning, which
  // spares them the long identifier in the record names.
  std::string Name;
  mode_t Type;
  std::string Content;
  // The target of a link. With AE_IFLNK it is symbolic, with AE_IFREG a nonempty value makes the
  // entry a hard link, and otherwise it stays empty.
  std::string Link = "";
};

std::vector<Member> Members(const std::string &Archive) {
  std::vector<Member> List;
  // Owned by a smart pointer so that the reader is freed also when the open below throws.
  std::unique_ptr<archive, int (*)(archive *)> Reader(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(Reader.get());
  if (archive_read_open_memory(Reader.get(), Archive.data(), Archive.size()) != ARCHIVE_OK) {
    throw std::runtime_error("not an archive");
  }
  archive_entry *Header = nullptr;
  while (archive_read_next_header(Reader.get(), &Header) == ARCHIVE_OK) {
    Member Item{archive_entry_pathname(Header), archive_entry_filetype(Header), ""};
    // The buffer gets the size the header gives before the data is read into it; directories have
    // size 0 and end up with empty content.
    Item.Content.resize((size_t)archive_entry_size(Header));
    archive_read_data(Reader.get(), Item.Content.data(), Item.Content.size());
    List.push_back(Item);
  }
  return List;
}

// In ustar, with no padding past the closing blocks.
std::string Pack(const std::vector<Member> &List) {
  std::string Archive;
  std::unique_ptr<archive, int (*)(archive *)> Writer(archive_write_new(), archive_write_free);
  archive_write_set_format_ustar(Writer.get());
  // libarchive pads the last block to the full blocking size by default. With 1 the archive ends
  // right after its closing zero blocks, so a case that appends bytes knows exactly what follows
  // the end.
  archive_write_set_bytes_in_last_block(Writer.get(), 1);
  archive_write_open2(
      Writer.get(), &Archive, nullptr,
      [](archive *, void *Out, const void *Data, size_t Size) -> la_ssize_t {
        // The archive string is passed as the callback's user data and grows with each call.
        // Returning the full size tells libarchive that everything was taken.
        static_cast<std::string *>(Out)->append(static_cast<const char *>(Data), Size);
        return (la_ssize_t)Size;
      },
      nullptr, nullptr);
  for (const Member &Item : List) {
    std::unique_ptr<archive_entry, void (*)(archive_entry *)> Header(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(Header.get(), Item.Name.c_str());
    archive_entry_set_filetype(Header.get(), Item.Type);
    archive_entry_set_perm(Header.get(), 0644);
    // The size belongs to the header and must be known before the header is written; the data that
    // follows has to fit it.
    archive_entry_set_size(Header.get(), (la_int64_t)Item.Content.size());
    if (Item.Type == AE_IFLNK) {
      archive_entry_set_symlink(Header.get(), Item.Link.c_str());
    }
    if (Item.Type == AE_IFREG && !Item.Link.empty()) {
      archive_entry_set_hardlink(Header.get(), Item.Link.c_str());
    }
    // Some cases pack unusual entries on purpose. If the format cannot express one, the test fails
    // here and not later with a misleading refusal.
    if (archive_write_header(Writer.get(), Header.get()) != ARCHIVE_OK) {
      throw std::runtime_error("cannot pack " + Item.Name + ": " + archive_error_string(Writer.get()));
    }
    archive_write_data(Writer.get(), Item.Content.data(), Item.Content.size());
  }
  // Closing writes the end of the archive into the string. Left to the smart pointer, that would
  // happen after the return value has been formed.
  archive_write_close(Writer.get());
  return Archive;
}

// Returns the first member whose name begins with Prefix, as a pointer into the vector, so it is
// valid only until members are added or removed. An unknown name throws.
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
  // An edit that finds nothing throws, because otherwise the case would run on an unaltered
  // capture. Only the first occurrence is replaced.
  if (At == std::string::npos) {
    throw std::runtime_error("no " + Old);
  }
  Text.replace(At, Old.size(), New);
}

// Gives the member SHA256SUMS's digest of what it now holds.
void Rehash(std::vector<Member> &List, const std::string &Name) {
  std::string &Sums = Find(List, inspect::CHECKSUMS_NAME)->Content;
  // A line holds 64 hexadecimal digits, two spaces, the name and a line feed. Searching with the
  // spaces and the line feed keeps a name from matching as part of a longer one.
  size_t At = Sums.find("  " + Name + "\n");
  if (At == std::string::npos || At < 64) {
    throw std::runtime_error("no sum for " + Name);
  }
  // Reaches back over the 64 digits before the match, which the check above has ensured are there.
  Sums.replace(At - 64, 64, inspect::Sha256Hex(Find(List, Name)->Content));
}

// Where the member's header begins in the packed archive.
size_t HeaderOf(const std::string &Archive, const std::string &Prefix) {
  size_t At = Archive.find(Prefix);
  // Tar headers start at multiples of 512 and begin with the name. The same name also stands
  // inside SHA256SUMS, so matches off such a boundary are skipped.
  while (At != std::string::npos && At % 512 != 0) {
    At = Archive.find(Prefix, At + 1);
  }
  if (At == std::string::npos) {
    throw std::runtime_error("no header for " + Prefix);
  }
  return At;
}

// Takes the member out, and its line from SHA256SUMS.
void Drop(std::vector<Member> &List, const std::string &Prefix) {
  Member *Item = Find(List, Prefix);
  std::string &Sums = Find(List, inspect::CHECKSUMS_NAME)->Content;
  size_t At = Sums.find("  " + Item->Name + "\n");
  // Directories have no line in SHA256SUMS, so finding none is normal here, unlike in Rehash.
  if (At != std::string::npos) {
    // Removes digest, two spaces, name and line feed. For cpuid-80000001-eax with its 18
    // characters that is 64 + 2 + 18 + 1 = 85 bytes.
    Sums.erase(At - 64, 64 + 2 + Item->Name.size() + 1);
  }
  // The sums are edited first, because Item and its name are gone after the erase. Subtracting the
  // start of the vector's data turns the pointer into an index.
  List.erase(List.begin() + (Item - List.data()));
}

// One way to alter a capture. Apply gets the members of a proper one and returns raw archive
// bytes, so it can change a member, the list of members or the packed archive itself.
struct Corruption {
  const char *Name;
  std::function<std::string(std::vector<Member> &List)> Apply;
  int Status;
  const char *Says;
};

const std::string SetupMember = "sys/firmware/efi/efivars/Setup-";

std::function<std::string(std::vector<Member> &)> Adding(std::vector<Member> Extra) {
  return [Extra](std::vector<Member> &List) {
    // The additions go behind the existing members and get no line in SHA256SUMS. A plain file is
    // refused for that alone; links, special files and names that lead outside are refused by
    // their own rules, as the expected messages show.
    List.insert(List.end(), Extra.begin(), Extra.end());
    return Pack(List);
  };
}

std::function<std::string(std::vector<Member> &)> Editing(const std::string &Name, const std::string &Old,
                                                          const std::string &New, bool Rehashed) {
  return [=](std::vector<Member> &List) {
    Replace(Find(List, Name)->Content, Old, New);
    // With the digest renewed, the changed content passes the checksum and has to be caught by the
    // check of what CAPTURE says. Without it, the checksum is what must catch the change.
    if (Rehashed) {
      Rehash(List, Name);
    }
    return Pack(List);
  };
}

// Each refusal pins its message, not just the status: many alterations break several rules at
// once, and the message shows which check caught them. The first two entries are predictions, the
// second because a record that disagrees is reported and not refused.
const Corruption Corruptions[] = {
    {"Intact", [](std::vector<Member> &List) { return Pack(List); }, inspect::EXIT_PREDICTED,
     "this prediction is the one it recorded"},
    {"RecordedPredictionDiffers", Editing("CAPTURE", "start 1 restart yes", "start 1 restart no", true),
     inspect::EXIT_PREDICTED, "this prediction differs from the one it recorded"},
    {"TruncatedInAMember",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       // 700 bytes from the header is 512 of header and 188 of the file's 502 bytes, so the
       // archive breaks off within the data.
       return Archive.substr(0, HeaderOf(Archive, SetupMember) + 700);
     },
     inspect::EXIT_MALFORMED, "Truncated tar archive"},
    {"TruncatedBetweenMembers",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       // Cut exactly where a header would begin, so the archive reader meets no broken entry. It
       // is the list in SHA256SUMS that reveals the loss.
       return Archive.substr(0, HeaderOf(Archive, SetupMember));
     },
     inspect::EXIT_MALFORMED, "the file cpuid-80000001-eax in SHA256SUMS is missing"},
    {"FileMissing",
     [](std::vector<Member> &List) {
       // Removes the member but leaves its line in SHA256SUMS, in contrast to Drop.
       List.erase(List.begin() + (Find(List, SetupMember) - List.data()));
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 in SHA256SUMS is missing"},
    {"FileExtra", Adding({{"sys/bus/pci/devices/0000:00:1f.0/config", AE_IFREG, std::string(64, '\0')}}),
     inspect::EXIT_MALFORMED, "the file sys/bus/pci/devices/0000:00:1f.0/config is not in SHA256SUMS"},
    {"DirectoryExtra", Adding({{"sys/bus/pci/devices/0000:00:1f.0", AE_IFDIR, ""}}), inspect::EXIT_MALFORMED,
     "the directory sys/bus/pci/devices/0000:00:1f.0 holds no captured file"},
    {"EfivarsDirectoryMissing",
     [](std::vector<Member> &List) {
       // Drop also takes out the checksum lines, so the list stays consistent and the absent
       // directory is the only thing left to object to.
       Drop(List, "sys/firmware/efi/efivars/");
       Drop(List, SetupMember);
       Drop(List, "sys/firmware/efi/efivars/AmdSetup-");
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "it has no sys/firmware/efi/efivars directory"},
    {"EntryTwice",
     [](std::vector<Member> &List) {
       Member Copy = *Find(List, SetupMember);
       Copy.Content[100] ^= 1;
       List.push_back(Copy);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "appears twice"},
    {"ByteChanged",
     [](std::vector<Member> &List) {
       // The file has four attribute bytes before the data, so Setup byte 475, EXTVGA, is file
       // byte 479. A single bit in a field that matters to the prediction must be noticed.
       Find(List, SetupMember)->Content[475 + 4] ^= 1;
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 does not have the SHA-256 SHA256SUMS gives"},
    {"ByteAdded",
     [](std::vector<Member> &List) {
       // Grows the file from 502 to 503 bytes, which the size limit still allows, so the digest
       // has to refuse it.
       Find(List, SetupMember)->Content += '\0';
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "does not have the SHA-256 SHA256SUMS gives"},
    {"EntryTooLarge",
     [](std::vector<Member> &List) {
       // 4096 is past the limit of 503, which is the four attribute bytes, the 498 of Setup and
       // one more. The size is refused before the digest comes into it.
       Find(List, SetupMember)->Content.resize(4096);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "holds 4096 bytes, more than the 503 a capture holds of it"},
    {"ChecksumLineBad", Editing("SHA256SUMS", "  cpuid", " cpuid", false), inspect::EXIT_MALFORMED,
     "its SHA256SUMS has a line that is not \"<SHA-256>  <file>\""},
    {"ChecksumListedTwice",
     [](std::vector<Member> &List) {
       std::string &Sums = Find(List, "SHA256SUMS")->Content;
       // Appends the first line of the list once more. It is a correct line, so it is the
       // repetition that must be refused.
       Sums += Sums.substr(0, Sums.find('\n') + 1);
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "its SHA256SUMS lists CAPTURE twice"},
    {"ChecksumFileMissing",
     [](std::vector<Member> &List) {
       List.erase(List.begin() + (Find(List, "SHA256SUMS") - List.data()));
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "it holds no SHA256SUMS"},
    {"RecordChanged", Editing("CAPTURE", "version ", "version 9", false), inspect::EXIT_MALFORMED,
     "the file CAPTURE does not have the SHA-256 SHA256SUMS gives"},
    {"RecordHeadingWrong", Editing("CAPTURE", "setupsync-inspect capture", "setupsync-inspect kapture", true),
     inspect::EXIT_MALFORMED, "its CAPTURE does not begin \"setupsync-inspect capture\""},
    {"RecordLineUnknown", Editing("CAPTURE", "\ntime ", "\nwhen ", true), inspect::EXIT_MALFORMED,
     "its CAPTURE has a line it does not know: \"when "},
    {"RecordWithoutVersion", Editing("CAPTURE", "\nversion 2", "\nprediction 2", true), inspect::EXIT_MALFORMED,
     "its CAPTURE gives no version or no time"},
    {"NameClimbsOut", Adding({{"sys/../../etc/cron.d/x", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "leads outside the tree"},
    {"NameAbsolute", Adding({{"/etc/cron.d/x", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED, "leads outside the tree"},
    {"SymbolicLink", Adding({{"sys/class", AE_IFLNK, "", "/etc"}}), inspect::EXIT_MALFORMED,
     "the entry sys/class is a link"},
    {"HardLink", Adding({{"sys/other", AE_IFREG, "", "cpuid-80000001-eax"}}), inspect::EXIT_MALFORMED,
     "the entry sys/other is a link"},
    {"Fifo", Adding({{"sys/fifo", AE_IFIFO, ""}}), inspect::EXIT_MALFORMED, "the entry sys/fifo is a special file"},
    {"CharacterDevice", Adding({{"sys/zero", AE_IFCHR, ""}}), inspect::EXIT_MALFORMED,
     "the entry sys/zero is a special file"},
    {"FileUnderAFile", Adding({{"cpuid-80000001-eax/x", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "the entry cpuid-80000001-eax is a file, where cpuid-80000001-eax/x needs a directory"},
    {"FileBesideADirectory", Adding({{"extra/x", AE_IFREG, "x"}, {"extra", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "the entry extra is a file, where other entries need a directory"},
    {"FileSysBeforeItsDirectory",
     [](std::vector<Member> &List) {
       // A file where the other entries need a directory, here placed before them. The next case
       // has it at the end, and both must get the same message whatever the order.
       List.insert(List.begin(), {"sys", AE_IFREG, "x"});
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "the entry sys is a file, where other entries need a directory"},
    {"FileSysAfterItsDirectory", Adding({{"sys", AE_IFREG, "x"}}), inspect::EXIT_MALFORMED,
     "the entry sys is a file, where other entries need a directory"},
    {"HeaderChecksum",
     [](std::vector<Member> &List) {
       std::string Archive = Pack(List);
       // The fourth byte of the name, the slash after sys, becomes 0x0F. The header's own checksum
       // no longer fits, and the archive reader reports that before the name is looked at.
       Archive[HeaderOf(Archive, SetupMember) + 3] ^= 0x20;
       return Archive;
     },
     inspect::EXIT_MALFORMED, "Damaged tar archive"},
    {"DataAfterTheEnd", [](std::vector<Member> &List) { return Pack(List) + "left over"; }, inspect::EXIT_MALFORMED,
     "data follows the end"},
    {"Compressed",
     [](std::vector<Member> &List) {
       TempTree Scratch;
       // The stream is a temporary, so the file is flushed and closed at the end of this
       // statement, before gzip reads it.
       std::ofstream(Scratch.Root() + "/case.tar", std::ios::binary) << Pack(List);
       Shell("gzip -n " + Scratch.Root() + "/case.tar");
       return Slurp(Scratch.Root() + "/case.tar.gz");
     },
     inspect::EXIT_MALFORMED, "Unrecognized archive format"},
    {"Garbage", [](std::vector<Member> &) { return std::string(2048, 'x'); }, inspect::EXIT_MALFORMED,
     "Unrecognized archive format"},
    {"TooLarge", [](std::vector<Member> &List) { return Pack(List) + std::string(1 << 20, '\0'); },
     inspect::EXIT_MALFORMED, "larger than 1048576 bytes"},
    // Each deep directory implies 120 others: more names than a signal's
    // record of what was unpacked holds, in a small archive.
    {"NamesPastTheRecord",
     [](std::vector<Member> &List) {
       // Each entry is one header in the archive but stands for a chain of directories 121 deep,
       // whose names add up to about 15000 bytes. Twenty-four such chains come to over 360000
       // bytes, past the limit of 262144.
       std::string Deep;
       for (int Level = 0; Level < 120; Level++) {
         Deep += "/d";
       }
       for (int Index = 0; Index < 24; Index++) {
         List.push_back({"deep" + std::to_string(Index) + Deep, AE_IFDIR, ""});
       }
       return Pack(List);
     },
     inspect::EXIT_MALFORMED, "have names of more than 262144 bytes together"},
};

void PrintTo(const Corruption &Case, std::ostream *Out) { *Out << Case.Name; }

// The tree the capture tests take: both records, a card behind the bridge,
// a board named in DMI.
void CaptureTree(TempTree &Tree) {
  Tree.WriteSignature(MAIN);
  // With the P-state request and the card behind the bridge this tree has writes and a restart
  // pending, so the recorded prediction is not an empty one.
  Tree.WriteSetup(With(QuietSetup, {{484, 1}}));
  Tree.WriteAmdSetup(QuietAmdA);
  CardBehind011(Tree);
  Tree.WriteText("sys/class/dmi/id/board_name", "X670E BOARD\n");
}

// Every directory the inspector made under TMPDIR is gone again.
std::vector<std::string> LeftIn(const std::string &Directory) {
  // Collects names rather than a count, so a failure shows what was left.
  std::vector<std::string> Left;
  for (const auto &Item : std::filesystem::directory_iterator(Directory)) {
    Left.push_back(Item.path().filename().string());
  }
  return Left;
}

class InspectCapture : public ::testing::TestWithParam<Corruption> {};

TEST_P(InspectCapture, RefusesAnythingButAnIntactCapture) {
  const Corruption &Case = GetParam();
  TempTree Tree;
  CaptureTree(Tree);
  // The archive lies beside the tree, not in it, and takes the name of the tree's directory so
  // that tests running at the same time do not share a file.
  std::string Archive = Tree.Root() + "/../" + std::filesystem::path(Tree.Root()).filename().string() + ".tar";
  Outcome Made = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  std::vector<Member> List = Members(Slurp(Archive));
  // Makes sure the capture really has its directories and files before a case searches it for
  // something to alter.
  ASSERT_GE(List.size(), 12u);
  std::string Corrupted = Case.Apply(List);
  std::ofstream(Archive, std::ios::binary | std::ios::trunc) << Corrupted;
  TempTree Scratch;
  std::string Unpacking = Scratch.Root() + "/tmp";
  std::filesystem::create_directory(Unpacking);
  // The child inherits this, which confines its unpacking to an empty directory of the test's own.
  // It is taken back straight after the run so that later temporary trees are not made there.
  setenv("TMPDIR", Unpacking.c_str(), 1);
  Outcome Result = RunInspector("--from-capture " + Archive);
  unsetenv("TMPDIR");
  std::filesystem::remove(Archive);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  // Checked for refusals and predictions alike: whatever point the unpacking reached, nothing may
  // remain.
  EXPECT_THAT(LeftIn(Unpacking), ::testing::IsEmpty());
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr(Case.Says));
    // Holds for the case with the altered record too: the prediction is worked out anew from the
    // captured files and not copied from CAPTURE.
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

// The JSON report without the line naming the capture it came from.
// The report as JSON without the capture it came from, for comparing with
// a report made over the tree itself.
nlohmann::ordered_json WithoutOrigin(const std::string &Report) {
  nlohmann::ordered_json Parsed = nlohmann::ordered_json::parse(Report);
  // Just a report made from a capture needs this. Erasing a key that is not there does nothing, so
  // both sides of a comparison can go through the same function.
  Parsed.erase("capture");
  return Parsed;
}

struct CapturedTree {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  // The files SHA256SUMS lists besides CAPTURE.
  size_t Files;
};

// The first tree counts six files: the signature, two records, two PCI functions and the board
// name. The last has an efivars directory without records, so the signature is its only file.
const CapturedTree CapturedTrees[] = {
    {"RecordsCardAndBoard", CaptureTree, 6},
    {"RecordsOnly", GoodTree, 3},
    {"NoRecords",
     [](TempTree &Tree) {
       Tree.WriteSignature(MAIN);
       Tree.MakeDirectory("sys/firmware/efi/efivars");
     },
     1},
};

void PrintTo(const CapturedTree &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectCaptureTools : public ::testing::TestWithParam<CapturedTree> {};

// tar and sha256sum themselves unpack and verify what the inspector made,
// and both readings of it predict what the original tree does.
TEST_P(InspectCaptureTools, UnpackedByTarVerifiedBySha256sum) {
  TempTree Tree;
  GetParam().Lay(Tree);
  TempTree Work;
  std::string Archive = Work.Root() + "/case.tar";
  std::string Unpacked = Work.Root() + "/unpacked";
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  // Unpacked by tar and not by the inspector, to show that the capture is an ordinary archive
  // anyone can open.
  Shell("mkdir " + Unpacked + " && tar -xf " + Archive + " -C " + Unpacked);
  std::string Checked = Work.Root() + "/checked";
  // --strict turns a badly formed line into a failure, where sha256sum would otherwise merely warn
  // about it.
  Shell("cd " + Unpacked + " && sha256sum --strict -c SHA256SUMS >" + Checked);
  std::string Lines = Slurp(Checked);
  // One result line for each listed file and one for CAPTURE, so six files give seven lines.
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), '\n'), (long)GetParam().Files + 1) << Lines;
  EXPECT_EQ(Lines.find("FAILED"), std::string::npos) << Lines;
  EXPECT_THAT(Lines, HasSubstr("CAPTURE: OK\n"));

  Outcome Original = RunInspector("--root " + Tree.Root() + " --json");
  Outcome FromTar = RunInspector("--root " + Unpacked + " --json");
  Outcome FromCapture = RunInspector("--from-capture " + Archive + " --json");
  ASSERT_EQ(Original.Status, 0) << Original.Err;
  // The unpacked directory must give the same report as the original to the byte, without anything
  // set aside. The capture read directly carries its origin, which is why the next comparison
  // removes it.
  EXPECT_EQ(FromTar.Out, Original.Out);
  EXPECT_EQ(FromCapture.Status, 0) << FromCapture.Err;
  EXPECT_THAT(FromCapture.Out, HasSubstr("\"prediction_matches\": true"));
  EXPECT_EQ(WithoutOrigin(FromCapture.Out), WithoutOrigin(Original.Out));
  // Packed again by tar from the unpacked directory, as pax, under "./".
  std::string Repacked = Work.Root() + "/repacked.tar";
  // Repacking changes the header format, the order tar chooses and the names, which now begin with
  // "./". The inspector has to judge a capture by its contents and not by how it was packed.
  Shell("tar --format=pax -cf " + Repacked + " -C " + Unpacked + " .");
  Outcome FromRepacked = RunInspector("--from-capture " + Repacked + " --json");
  EXPECT_EQ(FromRepacked.Status, 0) << FromRepacked.Err;
  EXPECT_EQ(WithoutOrigin(FromRepacked.Out), WithoutOrigin(Original.Out));
}

INSTANTIATE_TEST_SUITE_P(Trees, InspectCaptureTools, ::testing::ValuesIn(CapturedTrees),
                         [](const ::testing::TestParamInfo<CapturedTree> &Info) { return Info.param.Name; });

// A check that refuses nothing would pass the table above; sha256sum itself
// must fail on the same changed byte the inspector refuses.
TEST(InspectCaptureTools, Sha256sumRefusesAChangedByte) {
  TempTree Tree;
  CaptureTree(Tree);
  TempTree Work;
  std::string Archive = Work.Root() + "/case.tar";
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  Shell("mkdir " + Work.Root() + "/unpacked && tar -xf " + Archive + " -C " + Work.Root() + "/unpacked");
  std::string Signature = Work.Root() + "/unpacked/cpuid-80000001-eax";
  Shell("printf '0x00A20F13\\n' >" + Signature);
  // Called directly because Shell throws on a failing command, and here the failure is what is
  // wanted.
  EXPECT_NE(std::system(("cd " + Work.Root() + "/unpacked && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1").c_str()),
            0);
}

// The capture replaces its file whole: a failed capture leaves the old one.
TEST(InspectCaptureFile, WrittenWholeOrNotAtAll) {
  TempTree Tree;
  GoodTree(Tree);
  std::string Archive = Tree.Root() + "/case.tar";
  Tree.WriteText("case.tar", "earlier capture");
  // Root writes into any directory: the refusal is seen as another user.
  if (Unprivileged().Program.empty()) {
    // Printed and not skipped, since the second half of the test works under any user.
    std::printf("refusal not tried: %s\n", Unprivileged().Why.c_str());
  } else {
    OpenToOthers(Tree.Root());
    // Without write permission on the directory no new file can be made beside the old one, even
    // though the old file is still readable.
    std::filesystem::permissions(Tree.Root(), std::filesystem::perms(0555));
    Outcome Refused = RunInspector("--root " + Tree.Root() + " capture " + Archive, nullptr, As::Unprivileged);
    // Restored before the checks, so that the capture below can be written and the tree can be
    // removed at the end.
    std::filesystem::permissions(Tree.Root(), std::filesystem::perms::owner_all);
    EXPECT_EQ(Refused.Status, inspect::EXIT_IO) << Refused.Err;
    EXPECT_EQ(Slurp(Archive), "earlier capture");
  }
  Outcome Made = RunInspector("--root " + Tree.Root() + " capture " + Archive);
  ASSERT_EQ(Made.Status, 0) << Made.Err;
  // A tar header begins with the member's name, so this shows CAPTURE to be the first member. The
  // explicit length of 8 keeps the closing zero byte in the comparison.
  EXPECT_EQ(Slurp(Archive).substr(0, 8), std::string("CAPTURE\0", 8));
  std::vector<std::string> Left;
  for (const auto &Item : std::filesystem::directory_iterator(Tree.Root())) {
    Left.push_back(Item.path().filename().string());
  }
  // No temporary file stays behind.
  EXPECT_THAT(Left, ::testing::UnorderedElementsAre("sys", "cpuid-80000001-eax", "case.tar"));
}

}  // namespace

namespace {

// How a child ended, with an exit and a signal kept apart. The shell used by RunInspector hides
// that difference, and the tests below depend on it.
struct Finished {
  // The exit status, or -1 when a signal ended it.
  int Status = -1;
  int Signal = 0;
  std::string Out;
  std::string Err;
};

std::vector<char *> ArgumentVector(const std::vector<std::string> &Arguments) {
  // The pointers refer into Arguments, which must outlive the vector. execv takes pointers to
  // non-const characters but does not write through them, hence the casts.
  std::vector<char *> Vector = {const_cast<char *>(INSPECTOR_PATH)};
  for (const std::string &Argument : Arguments) {
    Vector.push_back(const_cast<char *>(Argument.c_str()));
  }
  // execv finds the end of the arguments by this null pointer.
  Vector.push_back(nullptr);
  return Vector;
}

// In the child: started as a shell starts a foreground command, whatever
// this test process ignores.
void DefaultSignals() {
  // An ignored signal stays ignored across exec. If the test process ignored SIGPIPE, say, the
  // child would start with that already in place and the result would not show what the program
  // does itself.
  for (int Signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
    std::signal(Signal, SIG_DFL);
  }
}

// The inspector with no shell between: arguments of any bytes and any
// length reach it whole. Standard output goes to the descriptor Stdout when
// given, else to a file read back.
Finished Spawn(const std::vector<std::string> &Arguments, int Stdout = -1) {
  TempTree Scratch;
  std::string Out = Scratch.Root() + "/out";
  std::string Err = Scratch.Root() + "/err";
  // Built before the fork, so the child has no memory to allocate for it between fork and exec.
  std::vector<char *> Vector = ArgumentVector(Arguments);
  pid_t Child = fork();
  if (Child == 0) {
    int OutFile = Stdout >= 0 ? Stdout : open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int ErrFile = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(OutFile, 1);
    dup2(ErrFile, 2);
    DefaultSignals();
    execv(INSPECTOR_PATH, Vector.data());
    // Reached only when exec fails. _exit runs no destructors, so the child does not delete the
    // scratch directory its parent is about to read.
    _exit(127);
  }
  int Raw = 0;
  waitpid(Child, &Raw, 0);
  Finished Result;
  Result.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  Result.Signal = WIFSIGNALED(Raw) ? WTERMSIG(Raw) : 0;
  // With a descriptor passed in, nothing was written to the file, and the caller has to read the
  // output where it sent it.
  Result.Out = Stdout >= 0 ? "" : Slurp(Out);
  Result.Err = Slurp(Err);
  return Result;
}

size_t LineCount(const std::string &Text) { return (size_t)std::count(Text.begin(), Text.end(), '\n'); }

// Bytes a terminal would act on: C0 controls but the line feed, DEL, and C1
// controls raw or encoded as UTF-8.
size_t RawControls(const std::string &Text) {
  size_t Found = 0;
  for (size_t At = 0; At < Text.size(); At++) {
    unsigned char Byte = Text[At];
    unsigned char Before = At == 0 ? 0 : Text[At - 1];
    // Bytes 0x80 to 0x9F also occur inside ordinary characters, so the byte before decides. In the
    // euro sign, E2 82 AC, the 82 follows E2 and is not counted; in C2 9B the 9B is counted, as is
    // a 9B after plain ASCII.
    bool C1 = Byte >= 0x80 && Byte <= 0x9F && (Before < 0x80 || Before == 0xC2);
    Found += ((Byte < 0x20 && Byte != '\n') || Byte == 0x7F || C1) ? 1 : 0;
  }
  return Found;
}

TEST(InspectPrintable, EscapesWhatATerminalWouldObey) {
  // Some inputs are split into several literals because a hexadecimal escape takes every digit
  // that follows: "\x9b" directly before a letter b or c would become one longer escape. The
  // doubled backslash case keeps typed text apart from an escaped control byte.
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
    // Applies the independent count to the same results, so an expectation written wrongly in the
    // table would be noticed too.
    EXPECT_EQ(RawControls(inspect::Printable(Case.Raw)), 0u) << Case.Shown;
  }
}

TEST(InspectPrintable, ErrorLinesAreBounded) {
  // The 900 KiB of escape bytes test the order of the steps: each grows to four characters when
  // shown, and the line must stay within its bound after that.
  const struct {
    std::string Message;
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
    EXPECT_THAT(Line, ::testing::StartsWith("setupsync-inspect: " + Case.Message.substr(0, 10)));
    // Both ends of the message survive a cut, because the end often holds the reason, such as a
    // missing file. The marker in the middle says how many bytes were left out.
    EXPECT_THAT(Line, ::testing::EndsWith(Case.Message.substr(Case.Message.size() - 10) + "\n"));
    if (Case.Cut) {
      EXPECT_LE(Line.size(), 2100u);
      EXPECT_THAT(Line, ::testing::ContainsRegex("…\\([0-9]+ bytes cut\\)…"));
    } else {
      EXPECT_EQ(Line, "setupsync-inspect: " + Case.Message + "\n");
    }
  }
}

TEST(InspectPrintable, FormatCutsNothing) {
  // The sizes lie just below, at and above 1024 and far beyond it, where a formatter working in a
  // fixed buffer would cut the text. Size 0 must give "<> 0".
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
// The same bytes as they must appear: each control byte becomes a backslash, an x and two digits,
// so the encoded control at the end turns into two escapes.
const std::string HOSTILE_SHOWN = "\\x1b[2J\\x07\\x0dforged\\x0aline\\x7f\\x9bC1\\xc2\\x9b";

// A way for hostile bytes to reach the output, be it through a file's content, a path or an
// argument. Shows is the escaped form, so a case fails when the name is dropped as well as when it
// is passed on raw.
struct HostileCase {
  const char *Name;
  // Lays the tree and gives the arguments; ROOT is the tree's directory.
  std::function<std::vector<std::string>(TempTree &)> Lay;
  int Status;
  // In standard output for a prediction, on standard error otherwise.
  std::string Shows;
};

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
       // The whole tree lies under a directory with the hostile name. The two-byte record is too
       // short for its attributes, which brings the full path into the error message.
       Tree.WriteText(HOSTILE + "/cpuid-80000001-eax", "0x00A20F10\n");
       Tree.WriteFile(HOSTILE + "/" + SetupFile, {7, 0});
       return std::vector<std::string>{"--root", Tree.Root() + "/" + HOSTILE};
     },
     inspect::EXIT_MALFORMED, HOSTILE_SHOWN + "/" + SetupFile + " is malformed"},
    {"RootThatDoesNotExist",
     [](TempTree &Tree) {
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
       // Here the name is that of the archive to be made, and it comes back in the message that
       // confirms a successful capture.
       return std::vector<std::string>{"--root", Tree.Root(), "capture", Tree.Root() + "/" + HOSTILE};
     },
     inspect::EXIT_PREDICTED, HOSTILE_SHOWN + "; predict from it with"},
    {"FromCaptureFileName",
     [](TempTree &Tree) {
       TempTree Staging;
       GoodTree(Staging);
       std::string Archive = Tree.Root() + "/" + HOSTILE;
       // Made through Spawn because a shell would break the name at its line feed. The archive
       // lies in the test's tree, so it outlives the staging tree it was made from.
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
  Finished Result = Spawn(Case.Lay(Tree));
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  // Counts raw controls in both streams for each case, also in the one where the name was not
  // expected.
  EXPECT_EQ(RawControls(Result.Out), 0u) << Result.Out;
  EXPECT_EQ(RawControls(Result.Err), 0u) << Result.Err;
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr(Case.Shows));
    EXPECT_EQ(Result.Err, "");
  } else {
    EXPECT_THAT(Result.Err, HasSubstr(Case.Shows));
    EXPECT_THAT(Result.Err, ::testing::StartsWith("setupsync-inspect: "));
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
  // 120 KiB stays below the 128 KiB that Linux allows for a single argument; a longer one would
  // make exec itself fail.
  std::string Root = "/" + std::string(120 * 1024, 'r');
  Finished Result = Spawn({"--root", Root});
  EXPECT_EQ(Result.Status, inspect::EXIT_NO_EFIVARFS);
  EXPECT_EQ(LineCount(Result.Err), 1u);
  EXPECT_LE(Result.Err.size(), 2100u);
  EXPECT_THAT(Result.Err, ::testing::ContainsRegex("…\\([0-9]+ bytes cut\\)…"));
  // The end of the message has to survive the cut, so the reader still learns what went wrong with
  // the name.
  EXPECT_THAT(Result.Err, ::testing::EndsWith("rrr does not exist\n"));
}

struct BoardText {
  const char *Name;
  std::string Dmi;
  // board.name in the JSON, as parsed and as written; the text report's
  // Board line; the metrics label.
  std::string Json;
  // The field as it stands in the output. Parsing undoes escapes, so Json alone could not tell an
  // escaped control byte from a raw one.
  std::string JsonWritten;
  std::string Text;
  // Escaped twice: once to make control bytes visible, and once more because a backslash in a
  // metrics label is itself written as two.
  std::string Label;
};

// A byte that is not UTF-8 becomes the replacement character, EF BF BD, in JSON, which has no way
// to carry it; the text and metrics forms keep its value as an escape. Proper UTF-8 passes through
// all of them unchanged.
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
  // JSON is left out of the count because the encoded C1 control stands there unescaped, which
  // JSON permits.
  EXPECT_EQ(RawControls(Text.Out) + RawControls(Metrics.Out), 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, InspectBoardText, ::testing::ValuesIn(BoardTexts),
                         [](const ::testing::TestParamInfo<BoardText> &Info) { return Info.param.Name; });

// A reader that went away: exit status 7 and one line, not a silent death
// by SIGPIPE.
TEST(InspectClosedPipe, ExitsSevenWithOneLine) {
  for (std::vector<std::string> Arguments :
       {std::vector<std::string>{}, {"--json"}, {"--prometheus"}, {"--version"}, {"--help"}}) {
    TempTree Tree;
    GoodTree(Tree);
    // --version runs without a tree; the other forms, --help among them, get one in front of their
    // own argument.
    if (Arguments.empty() || Arguments[0].rfind("--v", 0) != 0) {
      Arguments.insert(Arguments.begin(), {"--root", Tree.Root()});
    }
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    // The reading end is closed before the child starts, so its first write already fails and the
    // result does not depend on timing.
    close(Pipe[0]);
    Finished Result = Spawn(Arguments, Pipe[1]);
    close(Pipe[1]);
    std::string Shown = Arguments.back();
    // Spawn has restored the default action, under which SIGPIPE would end the program. A clean
    // exit therefore shows that the inspector itself deals with the closed pipe.
    EXPECT_EQ(Result.Signal, 0) << Shown;
    EXPECT_EQ(Result.Status, inspect::EXIT_IO) << Shown;
    EXPECT_EQ(Result.Err, "setupsync-inspect: cannot write to standard output: Broken pipe\n") << Shown;
  }
}

std::vector<std::string> Entries(const std::string &Directory) {
  std::vector<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator(Directory)) {
    Names.push_back(Entry.path().filename().string());
  }
  // Directories are listed in no particular order, so the names are sorted before they are
  // compared as a list.
  std::sort(Names.begin(), Names.end());
  return Names;
}

// Any legal name, the longest included: the temporary name beside it fits
// too.
TEST(InspectOutputName, AnyLegalLengthIsWritten) {
  TempTree Tree;
  GoodTree(Tree);
  // A file name may have 255 bytes on Linux. At 248 and 255 the name itself is legal, but the same
  // name with a suffix added would not be, so the temporary file must be named in another way; 256
  // is refused by the system.
  for (size_t Length : {1, 247, 248, 255, 256}) {
    TempTree Target;
    std::string Name(Length, 'n');
    Finished Result = Spawn({"--root", Tree.Root(), "--output", Target.Root() + "/" + Name});
    std::vector<std::string> Left = Entries(Target.Root());
    // The temporary tree's own sys directory is not the inspector's doing and is taken out of the
    // listing.
    Left.erase(std::remove(Left.begin(), Left.end(), "sys"), Left.end());
    if (Length <= NAME_MAX) {
      EXPECT_EQ(Result.Status, 0) << Length << ": " << Result.Err;
      EXPECT_THAT(Left, ElementsAreArray({Name})) << Length;
      EXPECT_THAT(Slurp(Target.Root() + "/" + Name), HasSubstr("Restart no\n"));
    } else {
      EXPECT_EQ(Result.Status, inspect::EXIT_IO);
      EXPECT_THAT(Result.Err, HasSubstr("File name too long"));
      EXPECT_THAT(Left, ::testing::IsEmpty());
    }
  }
}

#if defined(__x86_64__)
// Runs the inspector under ptrace up to the entry of the first system call
// Stop picks. ptrace, since nothing else stops it at such a point every
// time without a hook in the program.
pid_t StartUntil(const std::vector<std::string> &Arguments, const std::function<bool(const user_regs_struct &)> &Stop) {
  std::vector<char *> Vector = ArgumentVector(Arguments);
  pid_t Child = fork();
  if (Child == 0) {
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    DefaultSignals();
    // Makes the parent the tracer; the exec that follows then stops the child with a SIGTRAP
    // before the new program has run.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(INSPECTOR_PATH, Vector.data());
    _exit(127);
  }
  int Raw = 0;
  // Stopped after exec.
  if (waitpid(Child, &Raw, 0) != Child || !WIFSTOPPED(Raw)) {
    return -1;
  }
  // TRACESYSGOOD marks system call stops with 0x80, which tells them from real signals. EXITKILL
  // ends the child should the test process die while holding it.
  ptrace(PTRACE_SETOPTIONS, Child, nullptr, (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  // Resumes the child from one stop to the next. A real signal that stopped it is remembered in
  // Deliver and handed over at the next resume; dropping it would change how the program runs.
  for (long Deliver = 0;;) {
    ptrace(PTRACE_SYSCALL, Child, nullptr, (void *)Deliver);
    Deliver = 0;
    // The program ended before reaching the call that was asked for. The callers take -1 as a
    // failed start.
    if (waitpid(Child, &Raw, 0) != Child || !WIFSTOPPED(Raw)) {
      return -1;
    }
    // SIGTRAP is 5, so a system call stop shows as 133 and everything else is a signal to pass on.
    if (WSTOPSIG(Raw) != (SIGTRAP | 0x80)) {
      Deliver = WSTOPSIG(Raw);
      continue;
    }
    user_regs_struct Registers;
    ptrace(PTRACE_GETREGS, Child, nullptr, &Registers);
    // On entry the kernel has not answered yet: rax holds -ENOSYS.
    if ((long long)Registers.rax == -ENOSYS && Stop(Registers)) {
      return Child;
    }
  }
}

// The temporary file is written and not yet renamed.
pid_t StartUntilFsync(const std::vector<std::string> &Arguments) {
  return StartUntil(Arguments, [](const user_regs_struct &Call) { return Call.orig_rax == SYS_fsync; });
}
#endif

// A way of writing a file and the signal that arrives in the middle of it. Captures are included
// because they replace their file in the same manner.
struct Interruption {
  const char *Name;
  // @OUT@: the file, which holds "old\n" before the run.
  std::vector<std::string> Arguments;
  int Signal;
};

const Interruption Interruptions[] = {
    {"TermDuringOutput", {"--output", "@OUT@"}, SIGTERM},
    {"InterruptDuringMetricsOutput", {"--prometheus", "--output", "@OUT@"}, SIGINT},
    {"HangupDuringJsonOutput", {"--json", "--output", "@OUT@"}, SIGHUP},
    {"TermDuringCapture", {"capture", "@OUT@"}, SIGTERM},
};

void PrintTo(const Interruption &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectInterrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(InspectInterrupted, LeavesNoTemporaryFile) {
#if defined(__x86_64__)
  const Interruption &Case = GetParam();
  TempTree Tree;
  GoodTree(Tree);
  TempTree Target;
  Target.WriteText("out/metrics.prom", "old\n");
  std::vector<std::string> Arguments = {"--root", Tree.Root()};
  for (const std::string &Argument : Case.Arguments) {
    Arguments.push_back(Argument == "@OUT@" ? Target.Root() + "/out/metrics.prom" : Argument);
  }
  pid_t Child = StartUntilFsync(Arguments);
  ASSERT_GT(Child, 0) << "ptrace could not stop the inspector at its fsync";
  // Caught in the act: the temporary file is there beside the old one.
  EXPECT_EQ(Entries(Target.Root() + "/out").size(), 2u);
  // The child is stopped, so the signal waits until the detach lets it run on.
  kill(Child, Case.Signal);
  ptrace(PTRACE_DETACH, Child, nullptr, nullptr);
  int Raw = 0;
  ASSERT_EQ(waitpid(Child, &Raw, 0), Child);
  // The program has to clean up and still die of the signal. An ordinary exit status would hide
  // from a calling shell that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(Raw) && WTERMSIG(Raw) == Case.Signal) << Raw;
  EXPECT_THAT(Entries(Target.Root() + "/out"), ElementsAreArray({"metrics.prom"}));
  EXPECT_EQ(Slurp(Target.Root() + "/out/metrics.prom"), "old\n");
#else
  GTEST_SKIP() << "the ptrace stop is written for x86-64";
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, InspectInterrupted, ::testing::ValuesIn(Interruptions),
                         [](const ::testing::TestParamInfo<Interruption> &Info) { return Info.param.Name; });

#if defined(__x86_64__)
// The Count-th directory made, the temporary one first.
std::function<bool(const user_regs_struct &)> MakingDirectory(int Count) {
  return [Count, Made = 0](const user_regs_struct &Call) mutable {
    // The count rises for directory calls alone, thanks to the order of the conditions. The stop
    // is on entry, so the directory counted last does not exist yet.
    return (Call.orig_rax == SYS_mkdir || Call.orig_rax == SYS_mkdirat) && ++Made == Count;
  };
}

// The first file opened for reading after one was created: the unpacked
// tree is whole and being read.
std::function<bool(const user_regs_struct &)> ReadingUnpacked() {
  return [Created = false](const user_regs_struct &Call) mutable {
    // The flags are the third argument of openat and the second of open, found in rdx and rsi
    // under the x86-64 calling convention for system calls.
    unsigned long long Flags = Call.orig_rax == SYS_openat ? Call.rdx : Call.orig_rax == SYS_open ? Call.rsi : 0;
    bool Opening = Call.orig_rax == SYS_openat || Call.orig_rax == SYS_open;
    // A file opened with O_CREAT belongs to the unpacking. It is remembered but does not stop the
    // program; the next open without that flag is the first read.
    if (Opening && (Flags & O_CREAT) != 0) {
      Created = true;
      return false;
    }
    return Opening && Created;
  };
}
#endif

// A signal and the stage of reading a capture at which it arrives: before there is anything to
// remove, halfway through unpacking, or with the tree complete.
struct CaptureInterruption {
  const char *Name;
  int Signal;
  // Which stop: 0 while reading the unpacked tree, else the directory made.
  int Directory;
  // What the unpacked tree holds already at the stop, unless it is not made yet.
  const char *Holds;
};

// Stopped before the third directory, the program has made its temporary directory and sys in it.
// Stopped before the first, it has made nothing, so Holds is null.
const CaptureInterruption CaptureInterruptions[] = {
    {"TermWhileUnpacking", SIGTERM, 3, "sys"},
    {"HangupMakingTheTemporaryDirectory", SIGHUP, 1, nullptr},
    {"InterruptWhileReading", SIGINT, 0, "cpuid-80000001-eax"},
};

void PrintTo(const CaptureInterruption &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectCaptureInterrupted : public ::testing::TestWithParam<CaptureInterruption> {};

// A fatal signal takes the unpacked capture with it.
TEST_P(InspectCaptureInterrupted, LeavesNothingInTmpdir) {
#if defined(__x86_64__)
  const CaptureInterruption &Case = GetParam();
  TempTree Tree;
  CaptureTree(Tree);
  TempTree Work;
  std::string Archive = Work.Root() + "/case.tar";
  // Made before TMPDIR is changed, so what turns up in that directory later can come only from the
  // run that is interrupted.
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Archive).Status, 0);
  std::string Unpacking = Work.Root() + "/tmp";
  std::filesystem::create_directory(Unpacking);
  // Needed just while the child is being started, since it keeps its own copy of the environment.
  setenv("TMPDIR", Unpacking.c_str(), 1);
  pid_t Child = StartUntil({"--from-capture", Archive},
                           Case.Directory != 0 ? MakingDirectory(Case.Directory) : ReadingUnpacked());
  unsetenv("TMPDIR");
  ASSERT_GT(Child, 0) << "ptrace could not stop the inspector";
  // Caught in the act: the directory is there, or about to be made. No
  // ASSERT before the signal, which also ends the stopped inspector.
  std::vector<std::string> Made = Entries(Unpacking);
  // One entry, the temporary directory, unless the stop came before it was made.
  EXPECT_EQ(Made.size(), Case.Holds != nullptr ? 1u : 0u);
  if (Case.Holds != nullptr && Made.size() == 1) {
    // A superset, because the number of files already unpacked depends on the order of the members
    // in the archive.
    EXPECT_THAT(Entries(Unpacking + "/" + Made[0]), ::testing::IsSupersetOf({"SHA256SUMS", Case.Holds}));
  }
  // Sent while the child is held at the system call, so it takes effect at that very point once
  // the detach resumes it.
  kill(Child, Case.Signal);
  ptrace(PTRACE_DETACH, Child, nullptr, nullptr);
  int Raw = 0;
  ASSERT_EQ(waitpid(Child, &Raw, 0), Child);
  EXPECT_TRUE(WIFSIGNALED(Raw) && WTERMSIG(Raw) == Case.Signal) << Raw;
  // Whatever had been unpacked at the stop must be gone, the temporary directory included.
  EXPECT_THAT(LeftIn(Unpacking), ::testing::IsEmpty());
#else
  GTEST_SKIP() << "the ptrace stop is written for x86-64";
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, InspectCaptureInterrupted, ::testing::ValuesIn(CaptureInterruptions),
                         [](const ::testing::TestParamInfo<CaptureInterruption> &Info) { return Info.param.Name; });

}  // namespace
