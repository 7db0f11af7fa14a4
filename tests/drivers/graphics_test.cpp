// Graphics detection, driven by PCI I/O installations on the simulated board:
// the probe's reads, the integrated-graphics decision, the commit with its
// two diagnostic lines, and the restart or the closed event.
#include "debug/smbus_registers.h"
#include "frame/pci_config.h"
#include "frame/services.h"
#include "graphics/graphics.h"
#include "sim/decision_log.h"
#include "tests/drivers/board.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

const std::string READ_SETUP = "GetVariable Setup";
const std::string READ_AMD = "GetVariable AmdSetup";
const std::string WRITE_SETUP = "SetVariable Setup attributes=0x7 size=498";
const std::string WRITE_AMD = "SetVariable AmdSetup attributes=0x7 size=361";

class GraphicsTest : public BoardTest {
 protected:
  void Class(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 BaseClass) {
    Board.SetPciByte(Bus, Device, Function, PCI_BASE_CLASS, BaseClass);
  }
  void Secondary(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Next) {
    Board.SetPciByte(Bus, Device, Function, PCI_SECONDARY_BUS, Next);
  }
  // A display controller behind 0:1.1.
  void DisplayOnFirstPath() {
    Secondary(0, 1, 1, 2);
    Class(2, 0, 0, PCI_CLASS_DISPLAY);
  }
  void Settings(UINT8 Policy, UINT8 iGPUControl, UINT8 AmdIgpuControl, UINT8 ExtVga) {
    Setup[SetupField::ExtVgaIgpuPolicy.Offset] = Policy;
    Setup[SetupField::iGPUControl.Offset] = iGPUControl;
    Setup[SetupField::EXTVGA.Offset] = ExtVga;
    AmdSetup[AmdSetupLayoutA.AmdIgpuControl.Offset] = AmdIgpuControl;
  }
};

struct Topology {
  const char *Name;
  void (*Build)(sim::Platform &Board);
  std::vector<std::string> Reads;
  UINT8 Found;
  // The path the probe notes; with a display, the bus it is on.
  SETUP_SYNC_PROBE_PATH Path = SetupSyncProbeNone;
  UINT8 DisplayBus = 0;
};

void Put(sim::Platform &Board, UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value) {
  Board.SetPciByte(Bus, Device, Function, Register, Value);
}

// Buses at 64 and above lie beyond the configuration window: they answer
// all-ones without a memory read, so they do not show among the reads.
const Topology Topologies[] = {
    {"NothingPresent", [](sim::Platform &) {}, {"0:1.1 19", "0:1.2 19"}, 0},
    {"DisplayOnFirstPathSkipsSecond",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 2);
       Put(Board, 2, 0, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "2:0.0 0B"},
     1,
     SetupSyncProbeFirstPath,
     2},
    {"BridgeThenDisplayThroughDevice3Function1",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 2);
       Put(Board, 2, 0, 0, PCI_BASE_CLASS, PCI_CLASS_BRIDGE);
       Put(Board, 2, 3, 1, PCI_SECONDARY_BUS, 5);
       Put(Board, 5, 0, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "2:0.0 0B", "2:3.1 19", "5:0.0 0B"},
     1,
     SetupSyncProbeFirstPath,
     5},
    {"BridgesOwnSecondaryBusIsNotFollowed",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 2);
       Put(Board, 2, 0, 0, PCI_BASE_CLASS, PCI_CLASS_BRIDGE);
       Put(Board, 2, 0, 0, PCI_SECONDARY_BUS, 6);
       Put(Board, 6, 0, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "2:0.0 0B", "2:3.1 19", "0:1.2 19"},
     0},
    {"BridgeBehindBridgeEndsTheFirstPath",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 2);
       Put(Board, 2, 0, 0, PCI_BASE_CLASS, PCI_CLASS_BRIDGE);
       Put(Board, 2, 3, 1, PCI_SECONDARY_BUS, 5);
       Put(Board, 5, 0, 0, PCI_BASE_CLASS, PCI_CLASS_BRIDGE);
       Put(Board, 5, 3, 1, PCI_SECONDARY_BUS, 7);
       Put(Board, 7, 0, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "2:0.0 0B", "2:3.1 19", "5:0.0 0B", "0:1.2 19"},
     0},
    {"DisplayOffFunction0IsNotFound",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 2);
       Put(Board, 2, 0, 1, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
       Put(Board, 2, 1, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "2:0.0 0B", "0:1.2 19"},
     0},
    {"FirstPathBusZeroIsNotProbed",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 0);
       Put(Board, 0, 1, 2, PCI_SECONDARY_BUS, 3);
       Put(Board, 3, 0, 2, PCI_SECONDARY_BUS, 4);
       Put(Board, 4, 4, 0, PCI_SECONDARY_BUS, 8);
       Put(Board, 8, 0, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "0:1.2 19", "3:0.2 19", "4:4.0 19", "8:0.0 0B"},
     1,
     SetupSyncProbeBridgeChain,
     8},
    {"SecondPathBusZeroIsProbedLikeAnyOther",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 0);
       Put(Board, 0, 1, 2, PCI_SECONDARY_BUS, 3);
       Put(Board, 3, 0, 2, PCI_SECONDARY_BUS, 4);
       Put(Board, 4, 4, 0, PCI_SECONDARY_BUS, 0);
       Put(Board, 0, 0, 0, PCI_BASE_CLASS, PCI_CLASS_BRIDGE);
       Put(Board, 0, 3, 1, PCI_SECONDARY_BUS, 9);
       Put(Board, 9, 0, 0, PCI_BASE_CLASS, PCI_CLASS_DISPLAY);
     },
     {"0:1.1 19", "0:1.2 19", "3:0.2 19", "4:4.0 19", "0:0.0 0B", "0:3.1 19", "9:0.0 0B"},
     1,
     SetupSyncProbeBridgeChain,
     9},
    {"SecondaryBusBeyondTheWindowReadsAbsent",
     [](sim::Platform &Board) {
       Put(Board, 0, 1, 1, PCI_SECONDARY_BUS, 0x80);
       Put(Board, 0, 1, 2, PCI_SECONDARY_BUS, 64);
     },
     {"0:1.1 19", "0:1.2 19"},
     0},
};

class ProbeTest : public GraphicsTest, public ::testing::WithParamInterface<Topology> {};

TEST_P(ProbeTest, ReadsInOrderAndRecordsTheAnswer) {
  GetParam().Build(Board);
  StageAndStart();
  InstallPciIo();
  EXPECT_THAT(Board.PciReadLines(), ElementsAreArray(GetParam().Reads));
  EXPECT_EQ(StoredSetup()[SetupField::EXTVGA.Offset], GetParam().Found);
  std::vector<UINT64> Paths;
  std::vector<UINT64> DisplaysAt;
  for (const sim::NotedDecision &Note : Board.Decisions) {
    if (Note.Id == SetupSyncDecisionProbe) {
      Paths.push_back(Note.Value);
    }
    if (Note.Id == SetupSyncDecisionProbedBus && (Note.Value >> 8) == 1) {
      DisplaysAt.push_back(Note.Value & 0xFF);
    }
  }
  EXPECT_THAT(Paths, ElementsAre((UINT64)GetParam().Path));
  if (GetParam().Found == 1) {
    EXPECT_THAT(DisplaysAt, ElementsAre((UINT64)GetParam().DisplayBus));
  } else {
    EXPECT_THAT(DisplaysAt, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Topologies, ProbeTest, ::testing::ValuesIn(Topologies),
                         [](const ::testing::TestParamInfo<Topology> &Info) { return Info.param.Name; });

// The configuration header registers every side includes, against the
// numbers of the PCI configuration header.
TEST(PciRegisters, SitWhereTheHeaderPutsThem) {
  EXPECT_EQ(PCI_BASE_CLASS, 0x0B);
  EXPECT_EQ(PCI_SECONDARY_BUS, 0x19);
  EXPECT_EQ(PCI_CLASS_DISPLAY, 0x03);
  EXPECT_EQ(PCI_CLASS_BRIDGE, 0x06);
}

TEST_F(GraphicsTest, ConfigurationWindowCoversBuses0To63Only) {
  Board.SetPciByte(63, 31, 7, 0xFFF, 0x5A);
  Board.SetPciByte(64, 0, 0, 0, 0x00);
  EXPECT_EQ(PciConfigRead8(63, 31, 7, 0xFFF), 0x5A);
  EXPECT_EQ(PciConfigRead8(64, 0, 0, 0), PCI_ABSENT);
  EXPECT_EQ(PciConfigRead8(255, 0, 0, 0), PCI_ABSENT);
  EXPECT_THAT(Board.PciReadLines(), ElementsAre("3F:1F.7 FFF"));
}

struct DecisionRow {
  const char *Name;
  bool Found;
  UINT8 Policy, iGPUControl, AmdIgpuControl, ExtVga;
  UINT8 iGPUControlAfter, AmdIgpuControlAfter, ExtVgaAfter;
  bool Commits, Restarts;
  SETUP_SYNC_GRAPHICS_OUTCOME Outcome;
};

const DecisionRow DecisionRows[] = {
    {"FoundAlreadyOff", true, 0, 0x00, 0x00, 1, 0x00, 0x00, 1, false, false, SetupSyncGraphicsSwitchOff},
    {"FoundSwitchesOff", true, 0, 0xFF, 0x0F, 0, 0x00, 0x00, 1, true, true, SetupSyncGraphicsSwitchOff},
    {"FoundSwitchesOffAnyOtherSetting", true, 0, 0x05, 0x00, 1, 0x00, 0x00, 1, true, true, SetupSyncGraphicsSwitchOff},
    {"FoundStaleAmdControl", true, 0, 0x00, 0x0F, 1, 0x00, 0x00, 1, true, true, SetupSyncGraphicsSwitchOff},
    {"NoneUndoesSwitchOff", false, 0, 0x00, 0x01, 0, 0xFF, 0x0F, 0, true, true, SetupSyncGraphicsLiftSwitchOff},
    {"NoneAlreadyUndone", false, 0, 0xFF, 0x0F, 0, 0xFF, 0x0F, 0, false, false, SetupSyncGraphicsLiftSwitchOff},
    {"NoneKeepsOtherSetting", false, 0, 0x02, 0x01, 0, 0x02, 0x01, 0, false, false, SetupSyncGraphicsNothing},
    {"NoneOtherSettingFixesAmdControl", false, 0, 0x02, 0x0F, 0, 0x02, 0x01, 0, true, true, SetupSyncGraphicsNothing},
    {"NoneClearsExtVgaOnly", false, 0, 0xFF, 0x0F, 1, 0xFF, 0x0F, 0, true, false, SetupSyncGraphicsLiftSwitchOff},
    {"FoundWithPolicyOffRecordsExtVgaOnly", true, 1, 0xFF, 0x0F, 0, 0xFF, 0x0F, 1, true, false,
     SetupSyncGraphicsLiftSwitchOff},
    {"FoundWithPolicyOffUndoesSwitchOff", true, 1, 0x00, 0x00, 0, 0xFF, 0x0F, 1, true, true,
     SetupSyncGraphicsLiftSwitchOff},
};

class DecisionTest : public GraphicsTest, public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(DecisionTest, SettingsFollowTheProbeAndPolicy) {
  const DecisionRow &Row = GetParam();
  if (Row.Found) {
    DisplayOnFirstPath();
  }
  Settings(Row.Policy, Row.iGPUControl, Row.AmdIgpuControl, Row.ExtVga);
  StageAndStart();

  InstallPciIo();

  EXPECT_EQ(StoredSetup()[SetupField::iGPUControl.Offset], Row.iGPUControlAfter);
  EXPECT_EQ(StoredSetup()[SetupField::EXTVGA.Offset], Row.ExtVgaAfter);
  EXPECT_EQ(StoredAmdSetup()[AmdSetupLayoutA.AmdIgpuControl.Offset], Row.AmdIgpuControlAfter);
  std::vector<UINT64> Decided;
  for (const sim::NotedDecision &Note : Board.Decisions) {
    if (Note.Id == SetupSyncDecisionGraphics) {
      Decided.push_back(Note.Value);
    }
  }
  EXPECT_THAT(Decided, ElementsAre(GraphicsNote(Row.Outcome, Row.Found ? 1 : 0, Row.Policy, Row.iGPUControlAfter,
                                                Row.AmdIgpuControlAfter)));
  std::vector<std::string> Calls = {READ_SETUP, READ_AMD};
  std::string Text;
  if (Row.Commits) {
    Calls.insert(Calls.end(), {WRITE_SETUP, WRITE_AMD, READ_SETUP});
    char Lines[64];
    std::snprintf(Lines, sizeof(Lines), "iGPUControl -> %X Before Reset\r\nEXTVGA -> %X \r\n", Row.iGPUControlAfter,
                  Row.ExtVgaAfter);
    Text = Lines;
  }
  Calls.push_back(Row.Restarts ? "Reset" : "CloseEvent");
  EXPECT_THAT(RecordCalls(), ElementsAreArray(Calls));
  EXPECT_EQ(Board.SmbusText, Text);

  // Every row leads to settings the next start leaves alone.
  Reboot();
  InstallPciIo();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, "CloseEvent"));
}

INSTANTIATE_TEST_SUITE_P(Rows, DecisionTest, ::testing::ValuesIn(DecisionRows),
                         [](const ::testing::TestParamInfo<DecisionRow> &Info) { return Info.param.Name; });

TEST_F(GraphicsTest, DisplayOnEitherPathGivesTheSameSettings) {
  Secondary(0, 1, 2, 3);
  Secondary(3, 0, 2, 4);
  Secondary(4, 4, 0, 8);
  Class(8, 0, 0, PCI_CLASS_DISPLAY);
  StageAndStart();
  InstallPciIo();
  EXPECT_EQ(StoredSetup()[SetupField::iGPUControl.Offset], 0);
  EXPECT_EQ(StoredSetup()[SetupField::EXTVGA.Offset], 1);
  EXPECT_EQ(StoredAmdSetup()[AmdSetupLayoutA.AmdIgpuControl.Offset], 0);
  EXPECT_EQ(Board.Resets, 1u);
}

TEST_F(GraphicsTest, EveryOtherByteGoesBackAsRead) {
  DisplayOnFirstPath();
  StageAndStart();
  InstallPciIo();
  Bytes ExpectedSetup = Setup;
  ExpectedSetup[SetupField::iGPUControl.Offset] = 0;
  ExpectedSetup[SetupField::EXTVGA.Offset] = 1;
  Bytes ExpectedAmdSetup = AmdSetup;
  ExpectedAmdSetup[AmdSetupLayoutA.AmdIgpuControl.Offset] = 0;
  EXPECT_EQ(StoredSetup(), ExpectedSetup);
  EXPECT_EQ(StoredAmdSetup(), ExpectedAmdSetup);
}

TEST_F(GraphicsTest, FailedReadKeepsTheEventForTheNextInstallation) {
  DisplayOnFirstPath();
  for (const char16_t *Failing : {u"Setup", u"AmdSetup"}) {
    Board.Restart();
    StageAndStart();
    UINTN ResetsBefore = Board.Resets;
    Board.InjectStatus("GetVariable", Failing, EFI_DEVICE_ERROR);
    InstallPciIo();
    EXPECT_EQ(Board.VariableWrites(), 0u);
    EXPECT_THAT(Board.SmbusText, IsEmpty());
    EXPECT_THAT(Board.PciReads, IsEmpty());
    EXPECT_EQ(Board.OpenEvents(), 2u);

    InstallPciIo();
    EXPECT_THAT(Board.PciReadLines(), ElementsAre("0:1.1 19", "2:0.0 0B"));
    EXPECT_EQ(Board.Resets, ResetsBefore + 1);
  }
}

TEST_F(GraphicsTest, ShortRecordIsTreatedAsUnreadable) {
  DisplayOnFirstPath();
  Setup.resize(SetupField::iGPUControl.Offset);
  StageAndStart();
  InstallPciIo();
  EXPECT_EQ(Board.VariableWrites(), 0u);
  EXPECT_EQ(Board.Resets, 0u);
  EXPECT_EQ(Board.OpenEvents(), 2u);
}

TEST_F(GraphicsTest, PassWithoutRestartClosesItsEventForGood) {
  DisplayOnFirstPath();
  Settings(1, 0xFF, 0x0F, 0);
  StageAndStart();
  InstallPciIo();
  ASSERT_EQ(Board.VariableWrites(), 2u);
  EXPECT_EQ(Board.OpenEvents(), 1u);
  Board.Calls.clear();
  InstallPciIo();
  EXPECT_THAT(RecordCalls(), IsEmpty());
}

// A restart after a write that did not stick would repeat at every start.
// The lines still tell what the store holds, and the event is closed.
TEST_F(GraphicsTest, FailedWriteEndsThePassWithoutRestart) {
  DisplayOnFirstPath();
  StageAndStart();
  Board.InjectStatus("SetVariable", u"Setup", EFI_WRITE_PROTECTED);
  InstallPciIo();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, WRITE_SETUP + " -> EFI_WRITE_PROTECTED", WRITE_AMD,
                                         READ_SETUP, "CloseEvent"));
  EXPECT_EQ(Board.SmbusText, "iGPUControl -> FF Before Reset\r\nEXTVGA -> 0 \r\n");
  EXPECT_EQ(Board.Resets, 0u);
}

TEST_F(GraphicsTest, AmdSetupWriteFailureAlsoHoldsTheRestart) {
  DisplayOnFirstPath();
  StageAndStart();
  Board.InjectStatus("SetVariable", u"AmdSetup", EFI_OUT_OF_RESOURCES);
  InstallPciIo();
  EXPECT_EQ(Board.Resets, 0u);
  EXPECT_EQ(Board.SmbusText, "iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n");
  EXPECT_EQ(Board.OpenEvents(), 1u);
}

// Warnings count as success: a commit whose writes come back with one
// still restarts.
TEST_F(GraphicsTest, WarningsFromTheCommitWritesStillRestart) {
  struct WarningCase {
    EFI_STATUS SetupWrite;
    EFI_STATUS AmdSetupWrite;
  };
  const WarningCase Cases[] = {
      {EFI_WARN_WRITE_FAILURE, EFI_SUCCESS},
      {EFI_SUCCESS, EFI_WARN_WRITE_FAILURE},
      {EFI_WARN_STALE_DATA, EFI_WARN_WRITE_FAILURE},
  };
  DisplayOnFirstPath();
  for (const WarningCase &Case : Cases) {
    SCOPED_TRACE(sim::StatusName(Case.SetupWrite) + " " + sim::StatusName(Case.AmdSetupWrite));
    Board.Restart();
    UINTN ResetsBefore = Board.Resets;
    StageAndStart();
    Board.InjectStatus("SetVariable", u"Setup", Case.SetupWrite);
    Board.InjectStatus("SetVariable", u"AmdSetup", Case.AmdSetupWrite);
    InstallPciIo();
    auto Shown = [](const std::string &Line, EFI_STATUS Status) {
      return Status == EFI_SUCCESS ? Line : Line + " -> " + sim::StatusName(Status);
    };
    EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, Shown(WRITE_SETUP, Case.SetupWrite),
                                           Shown(WRITE_AMD, Case.AmdSetupWrite), READ_SETUP, "Reset"));
    EXPECT_EQ(Board.Resets, ResetsBefore + 1);
  }
}

// On q35 nothing answers at the SMBus host ports: every status read gives
// 0xFF, so each character of the two lines waits for one read only.
TEST_F(GraphicsTest, WithNoSmbusHostEachCharacterWaitsForOneStatusRead) {
  Board.SmbusHostAbsent = true;
  DisplayOnFirstPath();
  StageAndStart();
  InstallPciIo();
  // "iGPUControl -> 0 Before Reset\r\n" and "EXTVGA -> 1 \r\n".
  EXPECT_EQ(Board.SmbusTransactions, 31u + 14u);
  EXPECT_EQ(Board.CountPortReads(SMBUS_HOST_STATUS), 31u + 14u);
  EXPECT_THAT(Board.SmbusText, IsEmpty());
  EXPECT_EQ(Board.Resets, 1u);
}

// The board's usual story: a new custom P-state and a newly fitted card.
TEST_F(GraphicsTest, TypicalStartThenQuietStart) {
  Setup[SetupField::CustomPstateEnable.Offset] = 1;
  Setup[SetupField::CustomPstateFid.Offset] = 140;
  DisplayOnFirstPath();
  StageAndStart();

  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, WRITE_AMD));
  Bytes AfterSync = StoredAmdSetup();
  EXPECT_EQ(AfterSync[AmdSetupLayoutA.AmdPstateBlock1.Fid.Offset], 140);
  EXPECT_EQ(AfterSync[AmdSetupLayoutA.AmdPstateBlock2.Fid.Offset], 140);

  Board.Calls.clear();
  InstallPciIo();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, WRITE_SETUP, WRITE_AMD, READ_SETUP, "Reset"));
  EXPECT_EQ(Board.SmbusText, "iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n");
  EXPECT_EQ(StoredAmdSetup()[AmdSetupLayoutA.AmdPstateBlock1.Fid.Offset], 140) << "the second pass kept the first's";

  Reboot();
  InstallMetronome();
  InstallPciIo();
  EXPECT_THAT(RecordCalls(), ElementsAre(READ_SETUP, READ_AMD, READ_SETUP, READ_AMD, "CloseEvent"));
  EXPECT_THAT(Board.SmbusText, IsEmpty());
  EXPECT_EQ(Board.Resets, 1u);
  EXPECT_EQ(Board.CountPortWrites(SMBUS_HOST_CONTROL, SMBUS_START_SEND_BYTE), 0u);
}

}  // namespace
