#include "tests/drivers/board.h"

#include "sync/sync_setup_options.h"
#if defined(DELIVERABLE_SetupSyncDxe)
#include "graphics/graphics.h"
#endif

namespace {

Bytes Pattern(UINTN Size, UINT8 Seed) {
  Bytes Data(Size);
  for (UINTN Index = 0; Index < Size; Index++) {
    Data[Index] = (UINT8)(Index * 7 + Seed);
  }
  return Data;
}

}  // namespace

Bytes QuietSetup() {
  Bytes Data = Pattern(SETUP_RECORD_SIZE, 0x31);
  Data[SetupField::LinkedOptionEnable.Offset] = 1;
  Data[SetupField::LinkedOptionSelect.Offset] = 1;
  Data[SetupField::iGPUControl.Offset] = 0xFF;
  Data[SetupField::ExtVgaIgpuPolicy.Offset] = 0;
  Data[SetupField::EXTVGA.Offset] = 0;
  Data[SetupField::CustomPstateEnable.Offset] = 0;
  Data[SetupField::CustomPstateFid.Offset] = 136;
  Data[SetupField::CustomPstateDid.Offset] = 8;
  Data[SetupField::CustomPstateVid.Offset] = 72;
  Data[SetupField::CustomPstateCtrl1.Offset] = 0x81;
  Data[SetupField::CustomPstateCtrl2.Offset] = 0x82;
  return Data;
}

Bytes QuietAmdSetup(const AmdSetupLayout &Layout) {
  Bytes Data = Pattern(Layout.Size, 0x5B);
  Data[Layout.AmdPstateBlock1.Ctrl.Offset] = 0x81;
  Data[Layout.AmdPstateBlock2.Ctrl.Offset] = 0x82;
  if (Layout.AmdIgpuControl.Offset != FIELD_ABSENT) {
    Data[Layout.AmdIgpuControl.Offset] = 0x0F;
  }
  return Data;
}

BoardTest::BoardTest() {
  Board.CpuidSignature = DriverServesAlt ? ALT_SIGNATURE : MAIN_SIGNATURE;
  // What firmware would not allow fails the test that did it, and the run
  // goes on to show what followed.
  Board.OnMisuse = [](const std::string &Message) { ADD_FAILURE() << "simulated board: " << Message; };
  Board.FunctionNames[SyncSetupOptions<DriverLayout>] = "SyncSetupOptions";
#if defined(DELIVERABLE_SetupSyncDxe)
  Board.FunctionNames[DetectExternalDisplay] = "DetectExternalDisplay";
#endif
}

void BoardTest::Stage() {
  Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED_ATTRIBUTES, Setup);
  Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, STORED_ATTRIBUTES, AmdSetup);
}

Bytes BoardTest::StoredSetup() const {
  const sim::Variable *Stored = Board.FindVariable(SetupVariableName, SetupVariableGuid);
  return Stored == nullptr ? Bytes{} : Stored->Data;
}

Bytes BoardTest::StoredAmdSetup() const {
  const sim::Variable *Stored = Board.FindVariable(AmdSetupVariableName, AmdSetupVariableGuid);
  return Stored == nullptr ? Bytes{} : Stored->Data;
}

std::vector<std::string> BoardTest::RecordCalls() const {
  std::vector<std::string> Lines;
  for (const std::string &Line : Board.Calls) {
    if (Line.rfind("GetVariable", 0) == 0 || Line.rfind("SetVariable", 0) == 0 || Line == "Reset" ||
        Line == "CloseEvent") {
      Lines.push_back(Line);
    }
  }
  return Lines;
}
