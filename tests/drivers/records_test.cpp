// The records' stored form: field positions in both layouts, byte order, and
// the read that accepts only a whole record.
#include "records/record_io.h"
#include "tests/drivers/board.h"

namespace {

struct FieldPosition {
  const char *Field;
  UINTN InLayoutA;
  UINTN InLayoutB;
  UINTN (*Offset)(const AmdSetupLayout &Layout);
};

const FieldPosition AmdSetupPositions[] = {
    {"block 1 Ctrl", 13, 19, [](const AmdSetupLayout &L) { return L.AmdPstateBlock1.Ctrl.Offset; }},
    {"block 1 FrequencyMhz", 14, 20, [](const AmdSetupLayout &L) { return L.AmdPstateBlock1.FrequencyMhz.Offset; }},
    {"block 1 VoltageUv", 18, 24, [](const AmdSetupLayout &L) { return L.AmdPstateBlock1.VoltageUv.Offset; }},
    {"block 1 Fid", 22, 28, [](const AmdSetupLayout &L) { return L.AmdPstateBlock1.Fid.Offset; }},
    {"block 1 Did", 23, 29, [](const AmdSetupLayout &L) { return L.AmdPstateBlock1.Did.Offset; }},
    {"block 1 Vid", 24, 30, [](const AmdSetupLayout &L) { return L.AmdPstateBlock1.Vid.Offset; }},
    {"block 2 Ctrl", 25, 31, [](const AmdSetupLayout &L) { return L.AmdPstateBlock2.Ctrl.Offset; }},
    {"block 2 FrequencyMhz", 26, 32, [](const AmdSetupLayout &L) { return L.AmdPstateBlock2.FrequencyMhz.Offset; }},
    {"block 2 VoltageUv", 30, 36, [](const AmdSetupLayout &L) { return L.AmdPstateBlock2.VoltageUv.Offset; }},
    {"block 2 Fid", 34, 40, [](const AmdSetupLayout &L) { return L.AmdPstateBlock2.Fid.Offset; }},
    {"block 2 Did", 35, 41, [](const AmdSetupLayout &L) { return L.AmdPstateBlock2.Did.Offset; }},
    {"block 2 Vid", 36, 42, [](const AmdSetupLayout &L) { return L.AmdPstateBlock2.Vid.Offset; }},
    {"AmdLinkedOptionValid", 275, 276, [](const AmdSetupLayout &L) { return L.AmdLinkedOptionValid.Offset; }},
    {"AmdLinkedOption", 276, 277, [](const AmdSetupLayout &L) { return L.AmdLinkedOption.Offset; }},
    {"AmdIgpuControl", 214, FIELD_ABSENT, [](const AmdSetupLayout &L) { return L.AmdIgpuControl.Offset; }},
};

TEST(RecordLayout, AmdSetupFieldsSitWhereBothLayoutsStoreThem) {
  EXPECT_EQ(AmdSetupLayoutA.Size, 361u);
  EXPECT_EQ(AmdSetupLayoutB.Size, 402u);
  for (const FieldPosition &Position : AmdSetupPositions) {
    EXPECT_EQ(Position.Offset(AmdSetupLayoutA), Position.InLayoutA) << Position.Field;
    EXPECT_EQ(Position.Offset(AmdSetupLayoutB), Position.InLayoutB) << Position.Field;
  }
}

TEST(RecordLayout, SetupFieldsSitAtTheirOffsets) {
  const std::pair<ByteField, UINTN> Positions[] = {
      {SetupField::LinkedOptionEnable, 200},
      {SetupField::iGPUControl, 315},
      {SetupField::LinkedOptionSelect, 470},
      {SetupField::ExtVgaIgpuPolicy, 474},
      {SetupField::EXTVGA, 475},
      {SetupField::CustomPstateEnable, 484},
      {SetupField::CustomPstateFid, 493},
      {SetupField::CustomPstateDid, 494},
      {SetupField::CustomPstateVid, 495},
      {SetupField::CustomPstateCtrl1, 496},
      {SetupField::CustomPstateCtrl2, 497},
  };
  for (const auto &Position : Positions) {
    EXPECT_EQ(Position.first.Offset, Position.second);
  }
  EXPECT_EQ(sizeof(SetupRecord::Data), 498u);
  EXPECT_EQ(sizeof(AmdSetupRecord<AmdSetupLayoutA>::Data), 361u);
  EXPECT_EQ(sizeof(AmdSetupRecord<AmdSetupLayoutB>::Data), 402u);
}

struct Le32Case {
  UINT32 Value;
  UINT8 Stored[4];
};

TEST(RecordLayout, ThirtyTwoBitFieldsAreLittleEndianAndUnaligned) {
  const Le32Case Cases[] = {
      {3400, {0x48, 0x0D, 0x00, 0x00}},
      {(UINT32)-43750, {0x1A, 0x55, 0xFF, 0xFF}},
      {0, {0x00, 0x00, 0x00, 0x00}},
      {1100000, {0xE0, 0xC8, 0x10, 0x00}},
  };
  for (const Le32Case &Case : Cases) {
    AmdSetupRecord<AmdSetupLayoutA> Record{};
    for (UINT8 &Byte : Record.Data) {
      Byte = 0xA5;
    }
    Record.Set(AmdSetupLayoutA.AmdPstateBlock1.FrequencyMhz, Case.Value);
    EXPECT_EQ(Bytes(Record.Data + 14, Record.Data + 18), Bytes(Case.Stored, Case.Stored + 4)) << Case.Value;
    EXPECT_EQ(Record.Data[13], 0xA5);
    EXPECT_EQ(Record.Data[18], 0xA5);
    EXPECT_EQ(Record.Get(AmdSetupLayoutA.AmdPstateBlock1.FrequencyMhz), Case.Value);
  }
}

// Reading needs the driver's tables, so the driver is started first.
class RecordReadTest : public BoardTest {
 protected:
  void SetUp() override { StageAndStart(); }
};

TEST_F(RecordReadTest, WholeRecordIsReadWithItsAttributes) {
  Board.StoreVariable(SetupVariableName, SetupVariableGuid, 0x3, Setup);
  SetupRecord Copy{};
  ASSERT_TRUE(ReadRecord(Copy));
  EXPECT_EQ(Copy.Attributes, 0x3u);
  EXPECT_EQ(Copy.DataSize, 498u);
  EXPECT_EQ(Bytes(Copy.Data, Copy.Data + 498), Setup);
}

struct ReadCase {
  const char *Name;
  UINTN StoredSize;
  EFI_STATUS Injected;
  bool Accepted;
};

TEST_F(RecordReadTest, OnlyAWholeRecordReadWithoutErrorIsAccepted) {
  const ReadCase Cases[] = {
      {"exact size", 498, EFI_SUCCESS, true},
      {"warning", 498, EFI_WARN_STALE_DATA, true},
      {"one byte longer", 499, EFI_SUCCESS, false},
      {"one byte shorter", 497, EFI_SUCCESS, false},
      {"empty", 1, EFI_SUCCESS, false},
      {"store failure", 498, EFI_DEVICE_ERROR, false},
  };
  for (const ReadCase &Case : Cases) {
    Bytes Stored = Setup;
    Stored.resize(Case.StoredSize, 0x77);
    Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED_ATTRIBUTES, Stored);
    Board.InjectStatus("GetVariable", u"Setup", Case.Injected);
    SetupRecord Copy{};
    EXPECT_EQ(ReadRecord(Copy), Case.Accepted) << Case.Name;
  }
  Board.Variables.clear();
  SetupRecord Copy{};
  EXPECT_FALSE(ReadRecord(Copy)) << "missing";
}

}  // namespace
