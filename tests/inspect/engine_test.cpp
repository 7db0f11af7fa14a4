// The engine and its explanation over captured trees: what the next start
// writes, restarts and says, and that its changes replay to its records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inspect/engine.h"
#include "inspect/report.h"
#include "tests/inspect/run.h"
#include "tests/inspect/trees.h"

using inspect_test::ALT;
using inspect_test::Bytes;
using inspect_test::CardBehind011;
using inspect_test::MAIN;
using inspect_test::TempTree;
using inspect_test::With;
using inspect_test::records::QuietAmdA;
using inspect_test::records::QuietAmdB;
using inspect_test::records::QuietSetup;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One expected value in the analysed field list. The test looks it up by record and name together
// and fails if no such field is listed, so a misspelt name cannot pass unnoticed.
struct FieldExpect {
  std::string Record;
  std::string Name;
  // Signed and wider than a byte because derived values are checked here too: a P-state voltage
  // can come out as -43750 uV, while raw bytes such as 0xFF stay positive.
  int64_t Predicted;
};

// One captured tree and what the simulated starts must do with it. Rows are filled by position, so
// a new member belongs at the end with a default, or every row shifts. Rows that stop early take
// the defaults of the last three members.
struct Scenario {
  const char *Name;
  // Decides which driver is expected: the MAIN rows name SetupSyncDxe and the ALT rows
  // SetupSyncAltDxe. It is written to the tree before Lay runs.
  uint32_t Signature;
  std::function<void(TempTree &)> Lay;
  const char *Driver;
  // "record by handler", in call order.
  std::vector<std::string> Writes;
  // The printed lines of the first start, compared whole and in order. Trailing spaces count, as
  // in "EXTVGA -> 1 ".
  std::vector<std::string> Lines;
  bool Restart;
  // Whether the second simulated start is quiet. It is false both when work was deferred and when
  // a refused write will be tried again.
  bool NextQuiet;
  std::vector<FieldExpect> Fields;
  // Every one must appear in some note or in the next-start reason.
  std::vector<std::string> Says;
  // The report's first line, where the case pins it.
  const char *Verdict = nullptr;
  // Compared in both directions: a row that leaves it false also demands that the analysis lists
  // no P-state problem.
  bool PstateImplausible = false;
  // None may appear anywhere in the notes.
  std::vector<std::string> Unsaid = {};
};

const Scenario Scenarios[] = {
    {"PstatePushAndCardFitted",
     MAIN,
     [](TempTree &Tree) {
       // The pairs are byte offset and new value. Byte 484 set to 1 asks for the custom P-state to
       // be pushed, which adds the SyncSetupOptions write ahead of the two graphics writes.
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
       // The stored state is what a fitted card leaves behind: iGPUControl (315) at 0, EXTVGA
       // (475) at 1 and AmdIgpuControl (214) at 0. No card is placed, so all three must be turned
       // back, and the changed iGPUControl brings the restart.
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
       // Byte 474 is ExtVgaIgpuPolicy. At 1 it leaves iGPUControl at 0xFF even with a card
       // present, so EXTVGA is still recorded but nothing calls for a restart. The "Before Reset"
       // line is printed all the same and does not prove one.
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
       // LinkedOptionSelect (470) is 1, meaning on, while LinkedOptionEnable (200) is 0. The
       // option copy settles the difference by writing AmdSetup first, then Setup with 0 -> 1, and
       // restarts.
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
       // The cleared byte 200 and the fitted card would both give the driver work if AmdSetup
       // could be read. With that record absent, both must be left alone, so the empty write list
       // tests the early exit.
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
       // Drops the record from 498 to 497 bytes. The mismatch at byte 200 stays in place, so
       // LinkedOptionEnable remaining 0 shows that the short record stopped the driver.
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
       // One byte over the 498 expected, so the read fails with EFI_BUFFER_TOO_SMALL rather than
       // returning a cut-off record.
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
       Tree.WriteSetup(With(QuietSetup, {{200, 0}}));
       // A layout B record of 402 bytes under the MAIN signature. The driver must refuse the
       // mismatch and write nothing, although byte 200 was changed as in the rows above.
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
       // Only 1 and 2 are valid at byte 470. With 7 the option copy has no state to apply, so
       // LinkedOptionEnable keeps its 0.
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
       // Select 2 means off while the option is on, so the option copy writes and restarts before
       // the card is looked at. The second start then does the graphics writes and restarts, and
       // the third is the first quiet one. That is why NextQuiet is false.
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
       // A chain of three bridges, given as bus, device, function and then config bytes. Offset
       // 0x0B is the PCI base class (6 bridge, 3 display) and 0x19 the secondary bus number: 0:1.2
       // leads to bus 2, 2:0.2 to bus 3, 3:4.0 to bus 4, where the display controller sits.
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
       // The bridge and the display controller are both in the tree, but on bus 0x50, which the
       // simulated scan must read as absent. EXTVGA therefore stays 0 and no write follows.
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
       // 0x27 is the usual 0x7 plus the UEFI time-based authentication bit 0x20, so a plain write
       // to Setup is refused. AmdSetup is still written, which leaves AmdIgpuControl at 0 beside
       // an unchanged iGPUControl of 0xFF. Each later start tries again, so none becomes quiet.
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
       // FID (493) 255, DID (494) 1 and VID (495) 255. The frequency is 200 * 255 / 1 = 51000 MHz.
       // The voltage reaches zero at VID 248 and falls 6250 uV a step, so seven steps further give
       // -43750 uV. The values are still written; they are only reported as implausible.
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
       // The same slow codes as in the next row, but without setting byte 484. Codes that are not
       // going to be pushed must raise no problem.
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
       // 200 * 1 / 40 = 5 MHz, under the 100 MHz floor, and this time the push is requested, so
       // the problem must be reported.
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
       // Byte 496 is the control byte of block 1 and is copied even though DID 0 blocks the codes.
       // The expected Did is therefore the byte already stored in QuietAmdA, and the notes must
       // not claim that the P-state was pushed.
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
       // Byte 497 feeds the control byte of block 2. No push is requested here, so control bytes
       // are shown to be synchronised independently of byte 484.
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
       // The refused AmdSetup write ends the option copy before Setup is touched, so
       // LinkedOptionEnable stays 0. The expected AmdLinkedOption is the stored byte, 2030 & 0xFF
       // = 238, not the 1 an accepted write would leave.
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
       // Runs after the records are laid, leaving no PCI tree to scan. That counts as no card: the
       // stale EXTVGA of 1 is cleared, and as iGPUControl was already 0xFF there is no restart.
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

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario. Without it a failure would print the parameter as raw bytes.
void PrintTo(const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectScenario : public ::testing::TestWithParam<Scenario> {};

// Lays the tree, simulates the starts with PredictTree and lets Analyze explain them. The
// simulated result is checked first, then the wording drawn from it.
TEST_P(InspectScenario, PredictsTheStart) {
  const Scenario &Case = GetParam();
  TempTree Tree;
  Tree.WriteSignature(Case.Signature);
  Case.Lay(Tree);
  inspect::Prediction Result = inspect_test::PredictTree(Tree);
  inspect::Analysis Facts = inspect::Analyze(Result);

  EXPECT_EQ(Facts.Driver, Case.Driver);
  std::vector<std::string> Writes;
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    Writes.push_back(Write.Record + " by " + Write.Handler + (Write.Accepted() ? "" : " refused"));
  }
  // Exact in count and order, so an empty expected list requires that nothing was written, not
  // even a refused attempt.
  EXPECT_THAT(Writes, ElementsAreArray(Case.Writes));
  EXPECT_THAT(Result.First.Lines, ElementsAreArray(Case.Lines));
  EXPECT_EQ(Result.First.Restart, Case.Restart);
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(Result.Second(), nullptr);
  EXPECT_EQ(Result.Second()->Quiet(), Case.NextQuiet);
  for (const FieldExpect &Expected : Case.Fields) {
    bool Seen = false;
    for (const inspect::FieldState &Field : Facts.Fields) {
      if (Field.Record == Expected.Record && Field.Name == Expected.Name) {
        Seen = true;
        // The prediction is optional; one without a value compares unequal and fails rather than
        // being skipped.
        EXPECT_EQ(Field.Predicted, std::optional<int64_t>(Expected.Predicted)) << Field.Record << "." << Field.Name;
      }
    }
    EXPECT_TRUE(Seen) << Expected.Record << "." << Expected.Name;
  }
  // Joins the reason and the notes with newlines, so a phrase must be found within one of them and
  // cannot match across a boundary. The verdict is not included; it has its own check.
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

// The scenario name becomes part of the test name, so names must be unique and use only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Starts, InspectScenario, ::testing::ValuesIn(Scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &Info) { return Info.param.Name; });

// Every write's changes are against the store as it stood just before that
// write, so replaying the accepted ones over the stored records gives the
// predicted ones, refused writes or not.
struct ReplayCase {
  const char *Name;
  uint32_t SetupAttributes;
  uint32_t AmdSetupAttributes;
  // Must agree with the two attribute columns: true as soon as either is 0x27.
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
  // Gives the start several reasons to write at once: a disagreeing linked option, a requested
  // P-state push and, below, a fitted card. Records written more than once are what make the order
  // of replay matter.
  Tree.WriteVariable("Setup", With(QuietSetup, {{200, 0}, {484, 1}}), Case.SetupAttributes);
  Tree.WriteVariable("AmdSetup", QuietAmdA, Case.AmdSetupAttributes);
  CardBehind011(Tree);
  inspect::Prediction Result = inspect_test::PredictTree(Tree);
  // Starts from the records the prediction itself was given, so the replay and the simulation
  // share one starting point.
  std::map<std::string, Bytes> Replayed = {{"Setup", Result.In.Setup.Data}, {"AmdSetup", Result.In.AmdSetup.Data}};
  // Protects the index into Writes below and keeps the replay loop from passing with little or
  // nothing to replay.
  ASSERT_GE(Result.First.Writes.size(), 3u);
  EXPECT_EQ(Result.First.Refused() > 0, Case.AnyRefused);
  if (!Case.AnyRefused) {
    // The option copy stores AmdSetup twice; the second time nothing is new.
    EXPECT_TRUE(Result.First.Writes[1].Changes.empty());
  }
  for (const inspect::VariableWrite &Write : Result.First.Writes) {
    // A write carries the attributes of its stored record, so 0x7 must be accepted and 0x27
    // refused, with EFI_SECURITY_VIOLATION as the only refusal expected here.
    EXPECT_EQ(Write.Accepted(), Write.Attributes == 0x7) << Write.Record;
    EXPECT_EQ(Write.Status == EFI_SECURITY_VIOLATION, !Write.Accepted()) << Write.Record;
    if (!Write.Accepted()) {
      continue;
    }
    for (const inspect::ByteChange &Change : Write.Changes) {
      // Old must match the replayed byte, not the original one. If a first write turns a byte from
      // 0 to 1, a later change to it has to start from 1. The checked at() also throws on an
      // offset past the end before the unchecked store on the next line.
      EXPECT_EQ(Replayed[Write.Record].at(Change.Offset), Change.Old);
      Replayed[Write.Record][Change.Offset] = Change.New;
    }
  }
  // Whole records are compared, so a changed byte that no accepted write listed shows up as a
  // difference.
  EXPECT_EQ(Replayed["Setup"], Result.First.After.at("Setup").Data);
  EXPECT_EQ(Replayed["AmdSetup"], Result.First.After.at("AmdSetup").Data);
  // The drivers restart only once what they wrote is stored.
  EXPECT_EQ(Result.First.Restart, !Case.AnyRefused);
}

INSTANTIATE_TEST_SUITE_P(Writes, InspectReplay, ::testing::ValuesIn(ReplayCases),
                         [](const ::testing::TestParamInfo<ReplayCase> &Info) { return Info.param.Name; });

}  // namespace
