// Option synchronization, driven as the firmware drives it: the records are
// staged, the driver starts, the Metronome architectural protocol arrives.
#include "sim/decision_log.h"
#include "sync/sync_setup_options.h"
#include "tests/drivers/board.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const AmdPstateBlock &Block1 = DriverLayout.AmdPstateBlock1;
const AmdPstateBlock &Block2 = DriverLayout.AmdPstateBlock2;

std::string ReadLine(const char *Name) { return std::string("GetVariable ") + Name; }

std::string WriteLine(const char *Name, UINTN Size) {
  return std::string("SetVariable ") + Name + " attributes=0x7 size=" + std::to_string(Size);
}

const std::string READ_SETUP = ReadLine("Setup");
const std::string READ_AMD = ReadLine("AmdSetup");
const std::string WRITE_SETUP = WriteLine("Setup", 498);
const std::string WRITE_AMD = WriteLine("AmdSetup", DriverLayout.Size);

void Put32(Bytes &Data, Le32Field Field, UINT32 Value) {
  for (int Index = 0; Index < 4; Index++) {
    Data[Field.Offset + Index] = (UINT8)(Value >> (8 * Index));
  }
}

void PutCodes(Bytes &Amd, const AmdPstateBlock &Block, UINT8 Fid, UINT8 Did, UINT8 Vid) {
  Amd[Block.Fid.Offset] = Fid;
  Amd[Block.Did.Offset] = Did;
  Amd[Block.Vid.Offset] = Vid;
}

// Both blocks as a push of these codes leaves them.
void PushedPstate(const Bytes &Setup, Bytes &Amd, UINT32 FrequencyMhz, UINT32 VoltageUv) {
  for (const AmdPstateBlock *Block : {&Block1, &Block2}) {
    PutCodes(Amd, *Block, Setup[SetupField::CustomPstateFid.Offset], Setup[SetupField::CustomPstateDid.Offset],
             Setup[SetupField::CustomPstateVid.Offset]);
    Put32(Amd, Block->FrequencyMhz, FrequencyMhz);
    Put32(Amd, Block->VoltageUv, VoltageUv);
  }
  Amd[Block1.Ctrl.Offset] = Setup[SetupField::CustomPstateCtrl1.Offset];
  Amd[Block2.Ctrl.Offset] = Setup[SetupField::CustomPstateCtrl2.Offset];
}

void Linked(Bytes &Setup, Bytes &Amd, UINT8 Enable, UINT8 Select) {
  Setup[SetupField::LinkedOptionEnable.Offset] = Enable;
  Amd[DriverLayout.AmdLinkedOption.Offset] = Select;
  Amd[DriverLayout.AmdLinkedOptionValid.Offset] = 1;
}

UINT8 EnableFor(UINT8 Select) { return Select == 1 ? 1 : 0; }

void CustomPstate(Bytes &Setup, UINT8 Enable, UINT8 Fid, UINT8 Did, UINT8 Vid) {
  Setup[SetupField::CustomPstateEnable.Offset] = Enable;
  Setup[SetupField::CustomPstateFid.Offset] = Fid;
  Setup[SetupField::CustomPstateDid.Offset] = Did;
  Setup[SetupField::CustomPstateVid.Offset] = Vid;
}

using Edit = void (*)(Bytes &Setup, Bytes &Amd);

struct SyncCase {
  const char *Name;
  Edit Arrange;  // from records in agreement to the case's records
  Edit Expect;   // from the case's records to what must be stored
  std::vector<std::string> Writes;
  bool Restarts;
};

const SyncCase SyncCases[] = {
    {"InAgreement", [](Bytes &, Bytes &) {}, [](Bytes &, Bytes &) {}, {}, false},
    {"LinkedOptionTurnsOn",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 0;
       Setup[SetupField::LinkedOptionSelect.Offset] = 1;
     },
     [](Bytes &Setup, Bytes &Amd) { Linked(Setup, Amd, 1, 1); },
     {WRITE_AMD, WRITE_SETUP},
     true},
    {"LinkedOptionTurnsOff",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 1;
       Setup[SetupField::LinkedOptionSelect.Offset] = 2;
     },
     [](Bytes &Setup, Bytes &Amd) { Linked(Setup, Amd, 0, 2); },
     {WRITE_AMD, WRITE_SETUP},
     true},
    {"EnableOutsideItsValuesFollowsTheSelector",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 3;
       Setup[SetupField::LinkedOptionSelect.Offset] = 2;
     },
     [](Bytes &Setup, Bytes &Amd) { Linked(Setup, Amd, 0, 2); },
     {WRITE_AMD, WRITE_SETUP},
     true},
    {"AmdSetupLinkedBytesAreNeverCompared",
     [](Bytes &Setup, Bytes &Amd) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 0;
       Setup[SetupField::LinkedOptionSelect.Offset] = 2;
       Amd[DriverLayout.AmdLinkedOption.Offset] = 1;
     },
     [](Bytes &, Bytes &) {},
     {},
     false},
    {"SelectorThatCanNeverAgreeIsLeftAlone",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 1;
       Setup[SetupField::LinkedOptionSelect.Offset] = 3;
     },
     [](Bytes &, Bytes &) {},
     {},
     false},
    {"SelectorZeroIsLeftAlone",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 0;
       Setup[SetupField::LinkedOptionSelect.Offset] = 0;
     },
     [](Bytes &, Bytes &) {},
     {},
     false},
    {"CustomPstatePushedWithoutRestart",
     [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 1, 136, 8, 72); },
     [](Bytes &Setup, Bytes &Amd) { PushedPstate(Setup, Amd, 3400, 1100000); },
     {WRITE_AMD},
     false},
    {"FrequencyIsTruncated",
     [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 1, 100, 3, 248); },
     [](Bytes &Setup, Bytes &Amd) { PushedPstate(Setup, Amd, 6666, 0); },
     {WRITE_AMD},
     false},
    {"VoltageAboveVid248IsNegative",
     [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 1, 136, 8, 255); },
     [](Bytes &Setup, Bytes &Amd) { PushedPstate(Setup, Amd, 3400, 0xFFFF551A); },
     {WRITE_AMD},
     false},
    {"StaleFrequencyIsNotCompared",
     [](Bytes &Setup, Bytes &Amd) {
       CustomPstate(Setup, 1, 136, 8, 72);
       PutCodes(Amd, Block1, 136, 8, 72);
       PutCodes(Amd, Block2, 136, 8, 72);
       Put32(Amd, Block1.FrequencyMhz, 0);
     },
     [](Bytes &, Bytes &) {},
     {},
     false},
    {"OnlyBlock2VidDiffers",
     [](Bytes &Setup, Bytes &Amd) {
       CustomPstate(Setup, 1, 136, 8, 72);
       PutCodes(Amd, Block1, 136, 8, 72);
       PutCodes(Amd, Block2, 136, 8, 73);
     },
     [](Bytes &Setup, Bytes &Amd) { PushedPstate(Setup, Amd, 3400, 1100000); },
     {WRITE_AMD},
     false},
    {"ControlByteOnlyWithEnable0",
     [](Bytes &Setup, Bytes &) { Setup[SetupField::CustomPstateCtrl2.Offset] = 0x42; },
     [](Bytes &, Bytes &Amd) { Amd[Block2.Ctrl.Offset] = 0x42; },
     {WRITE_AMD},
     false},
    {"ControlByteOnlyWithEnable2",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::CustomPstateEnable.Offset] = 2;
       Setup[SetupField::CustomPstateCtrl1.Offset] = 0x00;
     },
     [](Bytes &, Bytes &Amd) { Amd[Block1.Ctrl.Offset] = 0x00; },
     {WRITE_AMD},
     false},
    {"ControlByteAloneDiffersBesideCodesInAgreement",
     [](Bytes &Setup, Bytes &Amd) {
       CustomPstate(Setup, 1, 136, 8, 72);
       PutCodes(Amd, Block1, 136, 8, 72);
       PutCodes(Amd, Block2, 136, 8, 72);
       Setup[SetupField::CustomPstateCtrl2.Offset] = 0x42;
     },
     [](Bytes &Setup, Bytes &Amd) { PushedPstate(Setup, Amd, 3400, 1100000); },
     {WRITE_AMD},
     false},
    {"DivisorZeroKeepsTheStoredCodes",
     [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 1, 136, 0, 72); },
     [](Bytes &, Bytes &) {},
     {},
     false},
    {"DivisorZeroStillAlignsTheControlBytes",
     [](Bytes &Setup, Bytes &) {
       CustomPstate(Setup, 1, 136, 0, 72);
       Setup[SetupField::CustomPstateCtrl1.Offset] = 0x11;
     },
     [](Bytes &, Bytes &Amd) { Amd[Block1.Ctrl.Offset] = 0x11; },
     {WRITE_AMD},
     false},
    {"DisagreementAndPstateTogether",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 0;
       CustomPstate(Setup, 1, 136, 8, 72);
     },
     [](Bytes &Setup, Bytes &Amd) {
       Linked(Setup, Amd, 1, 1);
       PushedPstate(Setup, Amd, 3400, 1100000);
     },
     {WRITE_AMD, WRITE_AMD, WRITE_SETUP},
     true},
};

class SyncTest : public BoardTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, PushesOptionsAsTheRecordsDemand) {
  const SyncCase &Case = GetParam();
  Case.Arrange(Setup, AmdSetup);
  Bytes ExpectedSetup = Setup;
  Bytes ExpectedAmdSetup = AmdSetup;
  Case.Expect(ExpectedSetup, ExpectedAmdSetup);
  StageAndStart();

  InstallMetronome();

  std::vector<std::string> Calls = {READ_SETUP, READ_AMD};
  Calls.insert(Calls.end(), Case.Writes.begin(), Case.Writes.end());
  if (Case.Restarts) {
    Calls.push_back("Reset");
  }
  EXPECT_THAT(RecordCalls(), ElementsAreArray(Calls));
  EXPECT_EQ(StoredSetup(), ExpectedSetup);
  EXPECT_EQ(StoredAmdSetup(), ExpectedAmdSetup);

  // The next start over what was stored has nothing left to do.
  Reboot();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD));
  EXPECT_EQ(Board.Resets, Case.Restarts ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Records, SyncTest, ::testing::ValuesIn(SyncCases),
                         [](const ::testing::TestParamInfo<SyncCase> &Info) { return Info.param.Name; });

// What the pass notes for the inspector: the rule each option met, noted
// where the pass decides, with the values it decided on.
struct NoteCase {
  const char *Name;
  Edit Arrange;
  UINT64 Linked;
  SETUP_SYNC_PSTATE_RULE Pstate;
};

const NoteCase NoteCases[] = {
    {"InAgreement", [](Bytes &, Bytes &) {}, LinkedOptionNote(SetupSyncLinkedAgrees, 1, 1, 1),
     SetupSyncPstateNotRequested},
    {"SelectorNeitherOnNorOff",
     [](Bytes &Setup, Bytes &) {
       Setup[SetupField::LinkedOptionSelect.Offset] = 7;
       Setup[SetupField::LinkedOptionEnable.Offset] = 0;
     },
     LinkedOptionNote(SetupSyncLinkedSelectorUnknown, 7, 0, 0), SetupSyncPstateNotRequested},
    {"SelectorOffPushed", [](Bytes &Setup, Bytes &) { Setup[SetupField::LinkedOptionSelect.Offset] = 2; },
     LinkedOptionNote(SetupSyncLinkedPushed, 2, 0, 1), SetupSyncPstateNotRequested},
    {"DivisorZero", [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 1, 136, 0, 72); },
     LinkedOptionNote(SetupSyncLinkedAgrees, 1, 1, 1), SetupSyncPstateDidZero},
    {"PstatePushed", [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 1, 136, 8, 72); },
     LinkedOptionNote(SetupSyncLinkedAgrees, 1, 1, 1), SetupSyncPstatePushed},
    {"PstateAlreadyInBothBlocks",
     [](Bytes &Setup, Bytes &Amd) {
       CustomPstate(Setup, 1, 136, 8, 72);
       PutCodes(Amd, Block1, 136, 8, 72);
       PutCodes(Amd, Block2, 136, 8, 72);
     },
     LinkedOptionNote(SetupSyncLinkedAgrees, 1, 1, 1), SetupSyncPstateAlreadyInBlocks},
};

class SyncNoteTest : public BoardTest, public ::testing::WithParamInterface<NoteCase> {};

TEST_P(SyncNoteTest, NotesTheRuleEachOptionMet) {
  const NoteCase &Case = GetParam();
  Case.Arrange(Setup, AmdSetup);
  StageAndStart();

  InstallMetronome();

  std::vector<std::pair<SETUP_SYNC_DECISION, UINT64>> Notes;
  for (const sim::NotedDecision &Note : Board.Decisions) {
    if (Note.Id != SetupSyncDecisionProcessorGate) {
      Notes.push_back({Note.Id, Note.Value});
    }
  }
  EXPECT_THAT(Notes, ElementsAre(std::make_pair(SetupSyncDecisionHandler, (UINT64)SetupSyncHandlerSyncSetupOptions),
                                 std::make_pair(SetupSyncDecisionLinkedOption, Case.Linked),
                                 std::make_pair(SetupSyncDecisionPstate, (UINT64)Case.Pstate)));
}

INSTANTIATE_TEST_SUITE_P(Rules, SyncNoteTest, ::testing::ValuesIn(NoteCases),
                         [](const ::testing::TestParamInfo<NoteCase> &Info) { return Info.param.Name; });

TEST_F(BoardTest, RecordsGoBackWithTheAttributesAndSizeOfTheirRead) {
  Setup[SetupField::LinkedOptionEnable.Offset] = 0;
  Stage();
  Board.StoreVariable(SetupVariableName, SetupVariableGuid, 0x3, Setup);
  Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, 0x6, AmdSetup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  InstallMetronome();
  EXPECT_THAT(RecordCalls(),
              ElementsAre(READ_SETUP, READ_AMD,
                          "SetVariable AmdSetup attributes=0x6 size=" + std::to_string(DriverLayout.Size),
                          "SetVariable Setup attributes=0x3 size=498", "Reset"));
}

// A store that holds "AmdSetup" as a time-based authenticated variable
// refuses the unsigned write: the option cannot reach it, so "Setup" is not
// written, there is no restart, and a later start can still push it.
TEST_F(BoardTest, AuthenticatedAmdSetupRefusesTheWriteAndNothingRestarts) {
  Setup[SetupField::LinkedOptionEnable.Offset] = 0;
  Stage();
  Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, 0x27, AmdSetup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD,
                                         "SetVariable AmdSetup attributes=0x27 size=" +
                                             std::to_string(DriverLayout.Size) + " -> EFI_SECURITY_VIOLATION"));
  EXPECT_EQ(StoredSetup(), Setup);
  EXPECT_EQ(StoredAmdSetup(), AmdSetup);
  EXPECT_EQ(Board.Resets, 0u);
}

// The stored bytes, at the positions the records hold them, written out as
// numbers rather than taken from the layout tables: a wrong offset in a
// table fails here.
using Positions = std::vector<std::pair<UINTN, UINT8>>;

struct LiteralCase {
  const char *Name;
  UINTN AmdSetupSize;
  Positions Setup;
  Positions AmdSetup;
  Positions SetupAfter;
  Positions AmdSetupAfter;
  bool Restarts;
};

// Setup: 200 LinkedOptionEnable, 470 LinkedOptionSelect, 484
// CustomPstateEnable, 493-495 FID, DID, VID, 496-497 the control bytes.
const Positions LINKED_AGREE = {{200, 1}, {470, 1}, {484, 0}, {496, 0x81}, {497, 0x82}};
const Positions PSTATE_136_8_72 = {{200, 1}, {470, 1},  {484, 1},    {493, 136},
                                   {494, 8}, {495, 72}, {496, 0x11}, {497, 0x22}};
const Positions PSTATE_VID_255 = {{200, 1}, {470, 1},   {484, 1},    {493, 136},
                                  {494, 8}, {495, 255}, {496, 0x11}, {497, 0x22}};

const LiteralCase LiteralCases[] = {
    {"LayoutALinkedOn",
     361,
     {{200, 0}, {470, 1}, {484, 0}, {496, 0x81}, {497, 0x82}},
     {{13, 0x81}, {25, 0x82}},
     {{200, 1}},
     {{275, 1}, {276, 1}},
     true},
    {"LayoutALinkedOff",
     361,
     {{200, 1}, {470, 2}, {484, 0}, {496, 0x81}, {497, 0x82}},
     {{13, 0x81}, {25, 0x82}},
     {{200, 0}},
     {{275, 1}, {276, 2}},
     true},
    {"LayoutAPstate",
     361,
     PSTATE_136_8_72,
     {{13, 0x81}, {25, 0x82}},
     {},
     {{13, 0x11}, {14, 0x48}, {15, 0x0D}, {16, 0x00}, {17, 0x00}, {18, 0xE0}, {19, 0xC8}, {20, 0x10},
      {21, 0x00}, {22, 136},  {23, 8},    {24, 72},   {25, 0x22}, {26, 0x48}, {27, 0x0D}, {28, 0x00},
      {29, 0x00}, {30, 0xE0}, {31, 0xC8}, {32, 0x10}, {33, 0x00}, {34, 136},  {35, 8},    {36, 72}},
     false},
    {"LayoutAVoltageNegative",
     361,
     PSTATE_VID_255,
     {},
     {},
     {{13, 0x11}, {14, 0x48}, {15, 0x0D}, {16, 0x00}, {17, 0x00}, {18, 0x1A}, {19, 0x55}, {20, 0xFF},
      {21, 0xFF}, {22, 136},  {23, 8},    {24, 255},  {25, 0x22}, {26, 0x48}, {27, 0x0D}, {28, 0x00},
      {29, 0x00}, {30, 0x1A}, {31, 0x55}, {32, 0xFF}, {33, 0xFF}, {34, 136},  {35, 8},    {36, 255}},
     false},
    {"LayoutAControlBytesOnly", 361, LINKED_AGREE, {{13, 0x01}, {25, 0x02}}, {}, {{13, 0x81}, {25, 0x82}}, false},
    {"LayoutBLinkedOn",
     402,
     {{200, 0}, {470, 1}, {484, 0}, {496, 0x81}, {497, 0x82}},
     {{19, 0x81}, {31, 0x82}},
     {{200, 1}},
     {{276, 1}, {277, 1}},
     true},
    {"LayoutBLinkedOff",
     402,
     {{200, 1}, {470, 2}, {484, 0}, {496, 0x81}, {497, 0x82}},
     {{19, 0x81}, {31, 0x82}},
     {{200, 0}},
     {{276, 1}, {277, 2}},
     true},
    {"LayoutBPstate",
     402,
     PSTATE_136_8_72,
     {{19, 0x81}, {31, 0x82}},
     {},
     {{19, 0x11}, {20, 0x48}, {21, 0x0D}, {22, 0x00}, {23, 0x00}, {24, 0xE0}, {25, 0xC8}, {26, 0x10},
      {27, 0x00}, {28, 136},  {29, 8},    {30, 72},   {31, 0x22}, {32, 0x48}, {33, 0x0D}, {34, 0x00},
      {35, 0x00}, {36, 0xE0}, {37, 0xC8}, {38, 0x10}, {39, 0x00}, {40, 136},  {41, 8},    {42, 72}},
     false},
    {"LayoutBControlBytesOnly", 402, LINKED_AGREE, {{19, 0x01}, {31, 0x02}}, {}, {{19, 0x81}, {31, 0x82}}, false},
};

void Apply(Bytes &Data, const Positions &Changes) {
  for (const auto &Change : Changes) {
    Data.at(Change.first) = Change.second;
  }
}

class LiteralLayoutTest : public BoardTest, public ::testing::WithParamInterface<LiteralCase> {};

TEST_P(LiteralLayoutTest, FieldsLandAtTheirStoredBytePositions) {
  const LiteralCase &Case = GetParam();
  ASSERT_EQ(AmdSetup.size(), Case.AmdSetupSize);
  Apply(Setup, Case.Setup);
  Apply(AmdSetup, Case.AmdSetup);
  Bytes ExpectedSetup = Setup;
  Bytes ExpectedAmdSetup = AmdSetup;
  Apply(ExpectedSetup, Case.SetupAfter);
  Apply(ExpectedAmdSetup, Case.AmdSetupAfter);
  StageAndStart();

  InstallMetronome();

  EXPECT_EQ(StoredSetup(), ExpectedSetup);
  EXPECT_EQ(StoredAmdSetup(), ExpectedAmdSetup);
  EXPECT_EQ(Board.Resets, Case.Restarts ? 1u : 0u);
}

// The rows of this driver's "AmdSetup" size.
std::vector<LiteralCase> LiteralCasesOfThisDriver() {
  std::vector<LiteralCase> Cases;
  for (const LiteralCase &Case : LiteralCases) {
    if (Case.AmdSetupSize == (DriverServesAlt ? 402u : 361u)) {
      Cases.push_back(Case);
    }
  }
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(Positions, LiteralLayoutTest, ::testing::ValuesIn(LiteralCasesOfThisDriver()),
                         [](const ::testing::TestParamInfo<LiteralCase> &Info) { return Info.param.Name; });

struct UnreadableCase {
  const char *Name;
  UINTN SetupSize;
  UINTN AmdSetupSize;
  EFI_STATUS SetupRead;
  EFI_STATUS AmdSetupRead;
};

// Whatever the records hold, a pass that cannot read both whole does nothing.
TEST_F(BoardTest, PassWithoutBothWholeRecordsChangesNothing) {
  const UnreadableCase Cases[] = {
      {"Setup one byte too long", 499, DriverLayout.Size, EFI_SUCCESS, EFI_SUCCESS},
      {"Setup short", 497, DriverLayout.Size, EFI_SUCCESS, EFI_SUCCESS},
      {"AmdSetup one byte too long", 498, DriverLayout.Size + 1, EFI_SUCCESS, EFI_SUCCESS},
      {"AmdSetup short", 498, DriverLayout.Size - 1, EFI_SUCCESS, EFI_SUCCESS},
      {"AmdSetup missing", 498, 0, EFI_SUCCESS, EFI_SUCCESS},
      {"Setup missing", 0, DriverLayout.Size, EFI_SUCCESS, EFI_SUCCESS},
      {"Setup store failure", 498, DriverLayout.Size, EFI_DEVICE_ERROR, EFI_SUCCESS},
      {"AmdSetup store failure", 498, DriverLayout.Size, EFI_SUCCESS, EFI_SECURITY_VIOLATION},
  };
  Setup[SetupField::LinkedOptionEnable.Offset] = 0;
  CustomPstate(Setup, 1, 136, 8, 72);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  for (const UnreadableCase &Case : Cases) {
    Board.Variables.clear();
    Board.Calls.clear();
    if (Case.SetupSize != 0) {
      Bytes Stored = Setup;
      Stored.resize(Case.SetupSize, 0);
      Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED_ATTRIBUTES, Stored);
    }
    if (Case.AmdSetupSize != 0) {
      Bytes Stored = AmdSetup;
      Stored.resize(Case.AmdSetupSize, 0);
      Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, STORED_ATTRIBUTES, Stored);
    }
    if (Case.SetupRead != EFI_SUCCESS) {
      Board.InjectStatus("GetVariable", u"Setup", Case.SetupRead);
    }
    if (Case.AmdSetupRead != EFI_SUCCESS) {
      Board.InjectStatus("GetVariable", u"AmdSetup", Case.AmdSetupRead);
    }
    InstallMetronome();
    EXPECT_EQ(Board.VariableWrites(), 0u) << Case.Name;
    EXPECT_EQ(Board.Resets, 0u) << Case.Name;
  }
}

TEST_F(BoardTest, WarningsFromReadsAndWritesCountAsSuccess) {
  Setup[SetupField::LinkedOptionEnable.Offset] = 0;
  StageAndStart();
  Board.InjectStatus("GetVariable", u"Setup", EFI_WARN_STALE_DATA);
  Board.InjectStatus("SetVariable", u"Setup", EFI_WARN_WRITE_FAILURE);
  InstallMetronome();
  EXPECT_EQ(Board.Resets, 1u);
  EXPECT_EQ(StoredSetup()[SetupField::LinkedOptionEnable.Offset], 1);
}

// A restart after a write that failed would find the disagreement again at
// every start.
TEST_F(BoardTest, NoRestartWhenAWriteCarryingTheLinkedOptionFails) {
  for (const char16_t *Failing : {u"Setup", u"AmdSetup"}) {
    Setup[SetupField::LinkedOptionEnable.Offset] = 0;
    Board.Restart();
    StageAndStart();
    Board.InjectStatus("SetVariable", Failing, EFI_WRITE_PROTECTED);
    InstallMetronome();
    EXPECT_EQ(Board.Resets, 0u);
    EXPECT_EQ(Board.VariableWrites(), Failing == std::u16string(u"Setup") ? 2u : 1u);
    EXPECT_EQ(Board.NotifyEnds.back(), sim::NotifyEnd::Returned);
  }
}

struct LinkedWriteFailure {
  const char *Name;
  UINT8 Enable;
  UINT8 Select;
  EFI_STATUS SetupWrite;
  EFI_STATUS AmdSetupWrite;
  // The pass's writes after its two reads, with the status of each.
  std::vector<std::string> Writes;
  // What the store holds once the pass has returned.
  bool SetupAsRead;
  bool AmdSetupAsRead;
};

const std::string WRITE_SETUP_NB = "SetVariable Setup attributes=0x3 size=498";

const LinkedWriteFailure LinkedWriteFailures[] = {
    {"AmdSetupRefusedLeavesSetupUnwritten",
     0,
     1,
     EFI_SUCCESS,
     EFI_WRITE_PROTECTED,
     {WRITE_AMD + " -> EFI_WRITE_PROTECTED"},
     true,
     true},
    {"AmdSetupRefusedBesideAnEnableOutsideItsValues",
     3,
     2,
     EFI_SUCCESS,
     EFI_OUT_OF_RESOURCES,
     {WRITE_AMD + " -> EFI_OUT_OF_RESOURCES"},
     true,
     true},
    {"SetupRefusedAfterAmdSetupStored",
     0,
     1,
     EFI_WRITE_PROTECTED,
     EFI_SUCCESS,
     {WRITE_AMD, WRITE_SETUP_NB + " -> EFI_WRITE_PROTECTED"},
     true,
     false},
    {"AmdSetupWarningStillCountsAsStored",
     1,
     2,
     EFI_DEVICE_ERROR,
     EFI_WARN_WRITE_FAILURE,
     {WRITE_AMD + " -> EFI_WARN_WRITE_FAILURE", WRITE_SETUP_NB + " -> EFI_DEVICE_ERROR"},
     true,
     false},
    {"BothRefused", 3, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {WRITE_AMD + " -> EFI_DEVICE_ERROR"}, true, true},
};

class LinkedWriteFailureTest : public BoardTest, public ::testing::WithParamInterface<LinkedWriteFailure> {};

// Whatever write failed, "Setup" is left disagreeing, so the next start
// pushes the option again instead of taking "Setup" alone for agreement.
TEST_P(LinkedWriteFailureTest, NextStartStillPushesTheOption) {
  const LinkedWriteFailure &Case = GetParam();
  Setup[SetupField::LinkedOptionEnable.Offset] = Case.Enable;
  Setup[SetupField::LinkedOptionSelect.Offset] = Case.Select;
  Stage();
  Board.StoreVariable(SetupVariableName, SetupVariableGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                      Setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Board.InjectStatus("SetVariable", u"Setup", Case.SetupWrite);
  Board.InjectStatus("SetVariable", u"AmdSetup", Case.AmdSetupWrite);

  InstallMetronome();

  std::vector<std::string> Calls = {READ_SETUP, READ_AMD};
  Calls.insert(Calls.end(), Case.Writes.begin(), Case.Writes.end());
  EXPECT_THAT(RecordCalls(), ElementsAreArray(Calls));
  EXPECT_EQ(Board.Resets, 0u);
  Bytes Pushed = AmdSetup;
  Bytes Agreeing = Setup;
  Linked(Agreeing, Pushed, EnableFor(Case.Select), Case.Select);
  EXPECT_EQ(StoredSetup(), Case.SetupAsRead ? Setup : Agreeing);
  EXPECT_EQ(StoredAmdSetup(), Case.AmdSetupAsRead ? AmdSetup : Pushed);
  ASSERT_NE(Board.FindVariable(SetupVariableName, SetupVariableGuid), nullptr);
  EXPECT_EQ(Board.FindVariable(SetupVariableName, SetupVariableGuid)->Attributes, 0x3u);

  // With the store working again the option reaches "AmdSetup" (the same
  // bytes again where it already had them) and the platform restarts once;
  // after that the records agree.
  Board.ClearInjected();
  Reboot();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, WRITE_AMD, WRITE_SETUP_NB, "Reset"));
  EXPECT_EQ(StoredSetup(), Agreeing);
  EXPECT_EQ(StoredAmdSetup(), Pushed);
  Reboot();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD));
  EXPECT_EQ(Board.Resets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, LinkedWriteFailureTest, ::testing::ValuesIn(LinkedWriteFailures),
                         [](const ::testing::TestParamInfo<LinkedWriteFailure> &Info) { return Info.param.Name; });

// The first "AmdSetup" write already carried the option; with the second
// one refused, "Setup" is not written and still disagrees.
TEST_F(BoardTest, PstateWriteBeforeARefusedLinkedWriteStillLeavesSetupDisagreeing) {
  Setup[SetupField::LinkedOptionEnable.Offset] = 0;
  CustomPstate(Setup, 1, 136, 8, 72);
  StageAndStart();
  Board.InjectStatus("SetVariable", u"AmdSetup", EFI_SUCCESS);
  Board.InjectStatus("SetVariable", u"AmdSetup", EFI_WRITE_PROTECTED);
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, WRITE_AMD, WRITE_AMD + " -> EFI_WRITE_PROTECTED"));
  EXPECT_EQ(StoredSetup(), Setup);
  EXPECT_EQ(Board.Resets, 0u);
  Reboot();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, WRITE_AMD, WRITE_SETUP, "Reset"));
  EXPECT_EQ(StoredSetup()[SetupField::LinkedOptionEnable.Offset], 1);
}

TEST_F(BoardTest, SecondInstallationAfterASuccessfulPassWritesNothing) {
  CustomPstate(Setup, 1, 136, 8, 72);
  StageAndStart();
  InstallMetronome();
  ASSERT_EQ(Board.VariableWrites(), 1u);
  Board.Calls.clear();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD));
}

TEST_F(BoardTest, SignalsQueuedBeforeThePassRunItOnce) {
  StageAndStart();
  EFI_TPL Old = Board.BootServices()->RaiseTPL(TPL_CALLBACK);
  InstallMetronome();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), IsEmpty());
  Board.BootServices()->RestoreTPL(Old);
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD));
}

TEST_F(BoardTest, OnTheOtherProcessorsNoOptionIsPushed) {
  Setup[SetupField::LinkedOptionEnable.Offset] = 0;
  Board.CpuidSignature = DriverServesAlt ? MAIN_SIGNATURE : ALT_SIGNATURE;
  StageAndStart();
  InstallMetronome();
  EXPECT_THAT(RecordCalls(), IsEmpty());
}

}  // namespace
