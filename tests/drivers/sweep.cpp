#include "tests/drivers/sweep.h"

#include <cstdio>
#include <map>

#include "frame/driver_entry.h"
#include "sim/driver_image.h"

namespace sweep {
namespace {

using Kind = sim::VariableEvent::Kind;

constexpr UINT8 SECONDARY_BUS = 0x19;
constexpr UINT8 BASE_CLASS = 0x0B;
constexpr UINT8 DISPLAY = 0x03;
constexpr UINT8 BRIDGE = 0x06;

void CustomPstate(Bytes &Setup, UINT8 Fid, UINT8 Did, UINT8 Vid) {
  Setup[SetupField::CustomPstateEnable.Offset] = 1;
  Setup[SetupField::CustomPstateFid.Offset] = Fid;
  Setup[SetupField::CustomPstateDid.Offset] = Did;
  Setup[SetupField::CustomPstateVid.Offset] = Vid;
}

void NoCard(sim::Platform &) {}

// Behind 0:1.1.
void CardOnFirstPath(sim::Platform &Board) {
  Board.SetPciByte(0, 1, 1, SECONDARY_BUS, 2);
  Board.SetPciByte(2, 0, 0, BASE_CLASS, DISPLAY);
}

// Behind the bridge chain from 0:1.2, one bridge deep.
void CardOnSecondPath(sim::Platform &Board) {
  Board.SetPciByte(0, 1, 2, SECONDARY_BUS, 3);
  Board.SetPciByte(3, 0, 2, SECONDARY_BUS, 4);
  Board.SetPciByte(4, 4, 0, SECONDARY_BUS, 8);
  Board.SetPciByte(8, 0, 0, BASE_CLASS, BRIDGE);
  Board.SetPciByte(8, 3, 1, SECONDARY_BUS, 9);
  Board.SetPciByte(9, 0, 0, BASE_CLASS, DISPLAY);
}

const Scenario Scenarios[] = {
    {"TypicalStart", false, [](Bytes &Setup, Bytes &) { CustomPstate(Setup, 136, 8, 72); }, CardOnFirstPath, 1},
    // The user switched the linked option off; both records still hold it on.
    {"LinkedOption", false, [](Bytes &Setup, Bytes &) { Setup[SetupField::LinkedOptionSelect.Offset] = 2; }, NoCard, 0},
    {"PstatePush", false,
     [](Bytes &Setup, Bytes &) {
       CustomPstate(Setup, 100, 3, 255);
       Setup[SetupField::CustomPstateCtrl1.Offset] = 0x11;
     },
     NoCard, 0},
    {"CardFitted", false, [](Bytes &, Bytes &) {}, CardOnSecondPath, 1},
    {"CardRemoved", false,
     [](Bytes &Setup, Bytes &AmdSetup) {
       Setup[SetupField::iGPUControl.Offset] = 0;
       Setup[SetupField::EXTVGA.Offset] = 1;
       AmdSetup[AmdSetupLayoutA.AmdIgpuControl.Offset] = 0;
     },
     NoCard, 0},
    // The linked option switched on where it was off, and a new P-state.
    {"AlternateProcessor", true,
     [](Bytes &Setup, Bytes &AmdSetup) {
       Setup[SetupField::LinkedOptionEnable.Offset] = 0;
       AmdSetup[AmdSetupLayoutB.AmdLinkedOption.Offset] = 2;
       CustomPstate(Setup, 136, 8, 72);
     },
     NoCard, 0},
    {"AlternateLinkedOption", true, [](Bytes &Setup, Bytes &) { Setup[SetupField::LinkedOptionSelect.Offset] = 2; },
     NoCard, 0},
};

UINTN FixedSize(const std::u16string &Name) { return Name == u"Setup" ? SETUP_RECORD_SIZE : DriverLayout.Size; }

bool OwnedByTheDrivers(const std::u16string &Name, UINTN Offset) {
  if (Name == u"Setup") {
    return Offset == SetupField::LinkedOptionEnable.Offset ||
           (!DriverServesAlt && (Offset == SetupField::iGPUControl.Offset || Offset == SetupField::EXTVGA.Offset));
  }
  return (Offset >= DriverLayout.AmdPstateBlock1.Ctrl.Offset && Offset <= DriverLayout.AmdPstateBlock2.Vid.Offset) ||
         Offset == DriverLayout.AmdIgpuControl.Offset || Offset == DriverLayout.AmdLinkedOptionValid.Offset ||
         Offset == DriverLayout.AmdLinkedOption.Offset;
}

std::string Narrow(const std::u16string &Text) {
  std::string Result;
  for (char16_t Character : Text) {
    Result.push_back((char)Character);
  }
  return Result;
}

struct Pass {
  EFI_EVENT_NOTIFY Function = nullptr;
  sim::NotifyEnd End = sim::NotifyEnd::Returned;
  std::vector<const sim::VariableEvent *> Calls;
};

// Variable calls outside every notification land in a pass of their own
// with no function.
std::vector<Pass> SplitPasses(const sim::Platform &Board) {
  std::vector<Pass> Passes(1);
  for (const sim::VariableEvent &Event : Board.VariableLog) {
    if (Event.What == Kind::PassBegin) {
      Passes.push_back(Pass{Event.Function, sim::NotifyEnd::Returned, {}});
    } else if (Event.What == Kind::PassEnd) {
      Passes.back().End = Event.End;
      Passes.push_back(Pass{});
    } else {
      Passes.back().Calls.push_back(&Event);
    }
  }
  return Passes;
}

// The read a write of the same pass goes back to: the last one of its
// record that succeeded before it.
const sim::VariableEvent *ReadBehind(const Pass &P, size_t WriteIndex) {
  const sim::VariableEvent &Write = *P.Calls[WriteIndex];
  for (size_t Index = WriteIndex; Index-- > 0;) {
    const sim::VariableEvent &Call = *P.Calls[Index];
    if (Call.What == Kind::Get && Call.Name == Write.Name && !EFI_ERROR(Call.Status)) {
      return &Call;
    }
  }
  return nullptr;
}

::testing::AssertionResult OpaqueBytesKept(const std::u16string &Name, const Bytes &Before, const Bytes &After,
                                           const char *Where) {
  if (Before.size() != After.size()) {
    return ::testing::AssertionFailure() << Narrow(Name) << " " << Where << " has " << After.size() << " bytes, not "
                                         << Before.size();
  }
  for (UINTN Offset = 0; Offset < Before.size(); Offset++) {
    if (Before[Offset] != After[Offset] && !OwnedByTheDrivers(Name, Offset)) {
      return ::testing::AssertionFailure() << Narrow(Name) << " byte " << Offset << " " << Where << " is "
                                           << (int)After[Offset] << ", read as " << (int)Before[Offset];
    }
  }
  return ::testing::AssertionSuccess();
}

bool SelectorValid(UINT8 Select) { return Select == 1 || Select == 2; }

UINT32 Le32(const Bytes &Data, Le32Field Field) {
  return (UINT32)Data[Field.Offset] | ((UINT32)Data[Field.Offset + 1] << 8) | ((UINT32)Data[Field.Offset + 2] << 16) |
         ((UINT32)Data[Field.Offset + 3] << 24);
}

}  // namespace

void PrintTo(const Scenario &Case, std::ostream *Out) { *Out << Case.Name; }

std::vector<Scenario> ScenariosOfThisImage() {
  std::vector<Scenario> Chosen;
  for (const Scenario &Case : Scenarios) {
    if (Case.Alternate == DriverServesAlt) {
      Chosen.push_back(Case);
    }
  }
  return Chosen;
}

Bytes InAgreementSetup() { return QuietSetup(); }

Bytes InAgreementAmdSetup() {
  Bytes Data = QuietAmdSetup(DriverLayout);
  Data[DriverLayout.AmdLinkedOption.Offset] = QuietSetup()[SetupField::LinkedOptionSelect.Offset];
  Data[DriverLayout.AmdLinkedOptionValid.Offset] = 1;
  return Data;
}

VOID FailOnMisuse(sim::Platform &Board) {
  Board.OnMisuse = [](const std::string &Message) { ADD_FAILURE() << "simulated board: " << Message; };
}

Staged StageScenario(sim::Platform &Board, const Scenario &Case) {
  FailOnMisuse(Board);
  Board.CpuidSignature = Case.Alternate ? ALT_SIGNATURE : MAIN_SIGNATURE;
  Staged Records{InAgreementSetup(), InAgreementAmdSetup()};
  Case.Arrange(Records.Setup, Records.AmdSetup);
  Case.Fit(Board);
  Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED_ATTRIBUTES, Records.Setup);
  Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, STORED_ATTRIBUTES, Records.AmdSetup);
  return Records;
}

StartRecord StartImage(sim::Platform &Board) {
  StartRecord Record;
  Record.EntryReturned = sim::StartImage(Board, sim::LinkedDriver, Record.EntryStatus) == sim::NotifyEnd::Returned;
  return Record;
}

StartRecord RunStart(sim::Platform &Board) {
  StartRecord Record = StartImage(Board);
  if (!Board.Down) {
    Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID);
  }
  if (!Board.Down) {
    Board.InstallProtocol(EFI_PCI_IO_PROTOCOL_GUID);
  }
  return Record;
}

VOID PowerCycle(sim::Platform &Board) {
  Board.Restart();
  Board.Faults = nullptr;
}

std::vector<std::string> FirmwareCallLines(const sim::Platform &Board) {
  std::vector<std::string> Lines;
  for (const std::string &Line : Board.Calls) {
    if (Line.rfind("InstallProtocolInterface", 0) != 0 && Line != "Reset" && Line != "Halt" && Line != "PowerCut") {
      Lines.push_back(Line);
    }
  }
  return Lines;
}

Staged StoredRecords(const sim::Platform &Board) {
  const sim::Variable *Setup = Board.FindVariable(SetupVariableName, SetupVariableGuid);
  const sim::Variable *AmdSetup = Board.FindVariable(AmdSetupVariableName, AmdSetupVariableGuid);
  return Staged{Setup == nullptr ? Bytes{} : Setup->Data, AmdSetup == nullptr ? Bytes{} : AmdSetup->Data};
}

::testing::AssertionResult NoRestartAfterAFailedWrite(const sim::Platform &Board) {
  for (const Pass &P : SplitPasses(Board)) {
    if (P.End != sim::NotifyEnd::Reset) {
      continue;
    }
    // A failed write that a later successful one of the same record
    // supersedes leaves nothing behind: the store holds the pass's records.
    std::map<std::u16string, const sim::VariableEvent *> LastWrite;
    for (const sim::VariableEvent *Call : P.Calls) {
      if (Call->What == Kind::Set) {
        LastWrite[Call->Name] = Call;
      }
    }
    for (const auto &Entry : LastWrite) {
      const sim::VariableEvent *Call = Entry.second;
      if (EFI_ERROR(Call->Status)) {
        return ::testing::AssertionFailure() << "restart after the write of " << Narrow(Call->Name) << " failed with "
                                             << sim::StatusName(Call->Status);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WritesOnlyWhatThePassReadWhole(const sim::Platform &Board) {
  for (const Pass &P : SplitPasses(Board)) {
    for (size_t Index = 0; Index < P.Calls.size(); Index++) {
      const sim::VariableEvent &Write = *P.Calls[Index];
      if (Write.What != Kind::Set) {
        continue;
      }
      if (P.Function == nullptr) {
        return ::testing::AssertionFailure() << Narrow(Write.Name) << " written outside a notification";
      }
      const sim::VariableEvent *Read = ReadBehind(P, Index);
      if (Read == nullptr) {
        return ::testing::AssertionFailure() << Narrow(Write.Name) << " written without a read in the same pass";
      }
      if (Read->SizeOut != FixedSize(Write.Name)) {
        return ::testing::AssertionFailure()
               << Narrow(Write.Name) << " written after a read of " << Read->SizeOut << " bytes";
      }
      if (Write.SizeIn != Read->SizeOut || Write.Data.size() != Read->SizeOut) {
        return ::testing::AssertionFailure()
               << Narrow(Write.Name) << " written with " << Write.SizeIn << " bytes, read with " << Read->SizeOut;
      }
      if (Write.Attributes != Read->Attributes) {
        return ::testing::AssertionFailure() << Narrow(Write.Name) << " written with attributes " << Write.Attributes
                                             << ", read with " << Read->Attributes;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Bytes of "Setup" a write changes against the pass's read of it, other than
// the linked option's.
bool ChangesBesideTheLinkedOption(const sim::VariableEvent *Read, const sim::VariableEvent &Write) {
  if (Read == nullptr || Read->Data.size() != Write.Data.size()) {
    return true;
  }
  for (UINTN Offset = 0; Offset < Write.Data.size(); Offset++) {
    if (Read->Data[Offset] != Write.Data[Offset] && Offset != SetupField::LinkedOptionEnable.Offset) {
      return true;
    }
  }
  return false;
}

// The graphics choice: "Setup" records it first, and "AmdSetup" follows.
::testing::AssertionResult SetupChangesGoBeforeAmdSetup(const sim::Platform &Board) {
  for (const Pass &P : SplitPasses(Board)) {
    bool AmdSetupDue = false;
    for (size_t Index = 0; Index < P.Calls.size(); Index++) {
      const sim::VariableEvent &Write = *P.Calls[Index];
      if (Write.What != Kind::Set) {
        continue;
      }
      if (Write.Name == u"AmdSetup") {
        AmdSetupDue = false;
        continue;
      }
      if (ChangesBesideTheLinkedOption(ReadBehind(P, Index), Write)) {
        AmdSetupDue = true;
      }
    }
    // A pass the power cut short never got to its later writes.
    if (AmdSetupDue && P.End != sim::NotifyEnd::PowerCut) {
      return ::testing::AssertionFailure() << "a pass changed Setup with no AmdSetup write after it";
    }
  }
  return ::testing::AssertionSuccess();
}

// Agreement on the linked option is judged on "Setup" alone, so a "Setup"
// that newly agrees is stored only after "AmdSetup" took the option.
::testing::AssertionResult LinkedOptionReachesAmdSetupBeforeSetup(const sim::Platform &Board) {
  for (const Pass &P : SplitPasses(Board)) {
    bool AmdSetupHoldsIt = false;
    for (size_t Index = 0; Index < P.Calls.size(); Index++) {
      const sim::VariableEvent &Write = *P.Calls[Index];
      if (Write.What != Kind::Set || EFI_ERROR(Write.Status)) {
        continue;
      }
      if (Write.Name == u"AmdSetup") {
        AmdSetupHoldsIt = Write.Data.size() == DriverLayout.Size &&
                          Write.Data[DriverLayout.AmdLinkedOptionValid.Offset] == 1 &&
                          SelectorValid(Write.Data[DriverLayout.AmdLinkedOption.Offset]);
        continue;
      }
      const sim::VariableEvent *Read = ReadBehind(P, Index);
      UINTN Enable = SetupField::LinkedOptionEnable.Offset;
      bool EnableChanged = Read == nullptr || Read->Data.size() <= Enable || Write.Data.size() <= Enable ||
                           Read->Data[Enable] != Write.Data[Enable];
      if (EnableChanged && !AmdSetupHoldsIt) {
        return ::testing::AssertionFailure() << "Setup took the linked option before AmdSetup held it";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult OpaqueBytesComeBackAsRead(const sim::Platform &Board, const Staged &Records) {
  for (const Pass &P : SplitPasses(Board)) {
    for (size_t Index = 0; Index < P.Calls.size(); Index++) {
      const sim::VariableEvent &Write = *P.Calls[Index];
      const sim::VariableEvent *Read = Write.What == Kind::Set ? ReadBehind(P, Index) : nullptr;
      if (Read == nullptr) {
        continue;
      }
      ::testing::AssertionResult Kept = OpaqueBytesKept(Write.Name, Read->Data, Write.Data, "as written");
      if (!Kept) {
        return Kept;
      }
    }
  }
  if (Board.Variables.size() != 2) {
    return ::testing::AssertionFailure() << "the store holds " << Board.Variables.size() << " variables";
  }
  Staged Now = StoredRecords(Board);
  ::testing::AssertionResult Kept = OpaqueBytesKept(u"Setup", Records.Setup, Now.Setup, "as stored");
  if (!Kept) {
    return Kept;
  }
  return OpaqueBytesKept(u"AmdSetup", Records.AmdSetup, Now.AmdSetup, "as stored");
}

::testing::AssertionResult NoEventOpenForAFailedEntry(const sim::Platform &Board, const StartRecord &Start) {
  if (!Start.EntryReturned || !EFI_ERROR(Start.EntryStatus)) {
    return ::testing::AssertionSuccess();
  }
  if (Board.OpenEvents() != 0) {
    return ::testing::AssertionFailure() << Board.OpenEvents() << " events open after the entry failed with "
                                         << sim::StatusName(Start.EntryStatus);
  }
  if (!Board.NotifyEnds.empty()) {
    return ::testing::AssertionFailure() << "a notification ran after the entry failed";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RecordsInAgreement(const sim::Platform &Board, UINT8 Found) {
  Staged Now = StoredRecords(Board);
  if (Now.Setup.size() != SETUP_RECORD_SIZE || Now.AmdSetup.size() != DriverLayout.Size) {
    return ::testing::AssertionFailure() << "a record is missing or has changed size";
  }
  const Bytes &S = Now.Setup;
  const Bytes &A = Now.AmdSetup;
  UINT8 Select = S[SetupField::LinkedOptionSelect.Offset];
  if (SelectorValid(Select)) {
    if (S[SetupField::LinkedOptionEnable.Offset] != (Select == 1 ? 1 : 0)) {
      return ::testing::AssertionFailure() << "LinkedOptionEnable does not follow its selector";
    }
    if (A[DriverLayout.AmdLinkedOption.Offset] != Select || A[DriverLayout.AmdLinkedOptionValid.Offset] != 1) {
      return ::testing::AssertionFailure() << "AmdSetup does not hold the linked option";
    }
  }
  const AmdPstateBlock Blocks[2] = {DriverLayout.AmdPstateBlock1, DriverLayout.AmdPstateBlock2};
  const ByteField Ctrls[2] = {SetupField::CustomPstateCtrl1, SetupField::CustomPstateCtrl2};
  UINT8 Fid = S[SetupField::CustomPstateFid.Offset];
  UINT8 Did = S[SetupField::CustomPstateDid.Offset];
  UINT8 Vid = S[SetupField::CustomPstateVid.Offset];
  bool Pushed = S[SetupField::CustomPstateEnable.Offset] == 1 && Did != 0;
  for (int Block = 0; Block < 2; Block++) {
    if (A[Blocks[Block].Ctrl.Offset] != S[Ctrls[Block].Offset]) {
      return ::testing::AssertionFailure() << "P-state block " << Block + 1 << " control differs";
    }
    if (!Pushed) {
      continue;
    }
    if (A[Blocks[Block].Fid.Offset] != Fid || A[Blocks[Block].Did.Offset] != Did ||
        A[Blocks[Block].Vid.Offset] != Vid) {
      return ::testing::AssertionFailure() << "P-state block " << Block + 1 << " codes differ";
    }
    if (Le32(A, Blocks[Block].FrequencyMhz) != (UINT32)(Fid * 200 / Did) ||
        Le32(A, Blocks[Block].VoltageUv) != (UINT32)((248 - (int)Vid) * 6250)) {
      return ::testing::AssertionFailure() << "P-state block " << Block + 1 << " frequency or voltage stale";
    }
  }
  if (DriverServesAlt) {
    return ::testing::AssertionSuccess();
  }
  UINT8 Igpu = S[SetupField::iGPUControl.Offset];
  UINT8 AmdIgpu = A[AmdSetupLayoutA.AmdIgpuControl.Offset];
  if (S[SetupField::EXTVGA.Offset] != Found) {
    return ::testing::AssertionFailure() << "EXTVGA does not record what the probe finds";
  }
  if (Found == 1 && S[SetupField::ExtVgaIgpuPolicy.Offset] == 0) {
    if (Igpu != 0 || AmdIgpu != 0) {
      return ::testing::AssertionFailure() << "integrated graphics not switched off beside the card";
    }
  } else if (Igpu == 0) {
    return ::testing::AssertionFailure() << "integrated graphics left switched off";
  } else if (AmdIgpu != (Igpu == 0xFF ? 0x0F : 1)) {
    return ::testing::AssertionFailure() << "AmdIgpuControl " << (int)AmdIgpu << " beside iGPUControl " << (int)Igpu;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult QuietStart(const sim::Platform &Board) {
  if (Board.VariableWrites() != 0) {
    return ::testing::AssertionFailure() << Board.VariableWrites() << " variable writes";
  }
  if (!Board.SmbusText.empty()) {
    return ::testing::AssertionFailure() << "printed \"" << Board.SmbusText << "\"";
  }
  for (const std::string &Line : Board.Calls) {
    if (Line == "Reset" || Line == "Halt" || Line == "PowerCut") {
      return ::testing::AssertionFailure() << "ended in " << Line;
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StartKeepsTheRules(const sim::Platform &Board, const StartRecord &Start,
                                              const Staged &Records) {
  for (::testing::AssertionResult Check :
       {NoRestartAfterAFailedWrite(Board), WritesOnlyWhatThePassReadWhole(Board), SetupChangesGoBeforeAmdSetup(Board),
        LinkedOptionReachesAmdSetupBeforeSetup(Board), OpaqueBytesComeBackAsRead(Board, Records),
        NoEventOpenForAFailedEntry(Board, Start)}) {
    if (!Check) {
      return Check;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sweep
