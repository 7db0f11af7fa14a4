// The entry: processor gate, registrations in order, failures and warnings.
#include "frame/driver_entry.h"
#include "frame/driver_tables.h"
#include "tests/drivers/board.h"

using ::testing::ElementsAreArray;

namespace {

// What this deliverable's entry asks of the firmware when its gate admits
// the processor: notify-signal events (type 0x200) at TPL_CALLBACK (8) with
// no context, each registered for its protocol.
std::vector<std::string> Registrations() {
  std::vector<std::string> Calls = {"CreateEvent type=0x200 tpl=8 notify=SyncSetupOptions context=null",
                                    "RegisterProtocolNotify Metronome"};
  if (!DriverServesAlt) {
    Calls.push_back("CreateEvent type=0x200 tpl=8 notify=DetectExternalDisplay context=null");
    Calls.push_back("RegisterProtocolNotify PciIo");
  }
  return Calls;
}

std::vector<std::string> EntryCalls(bool Serves) {
  std::vector<std::string> Calls = {"AllocatePool 6 32"};
  if (Serves) {
    for (const std::string &Line : Registrations()) {
      Calls.push_back(Line);
    }
  }
  return Calls;
}

struct GateCase {
  UINT32 Eax;
  bool Alternate;
};

class GateTest : public BoardTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, RegistersOnlyWhereTheGateAdmits) {
  Board.CpuidSignature = GetParam().Eax;
  EXPECT_EQ(IsAltSignature(), GetParam().Alternate);
  bool Serves = GetParam().Alternate == DriverServesAlt;
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_THAT(Board.Calls, ElementsAreArray(EntryCalls(Serves)));
  EXPECT_EQ(Board.OpenEvents(), Serves ? Registrations().size() / 2 : 0u);
}

INSTANTIATE_TEST_SUITE_P(Signatures, GateTest,
                         ::testing::Values(GateCase{0x00660F01, true},   // family 15h model 60h
                                           GateCase{0x00800F82, true},   // family 17h model 08h
                                           GateCase{0x00800F12, true},   // EPYC
                                           GateCase{0xF066FFFF, true},   // bits outside the mask ignored
                                           GateCase{0x00810F10, false},  // family 17h model 11h
                                           GateCase{0x00670F00, false},  // family 15h model 70h
                                           GateCase{0x00060FB1, false},  // qemu64
                                           GateCase{0x00A20F10, false},  // family 19h
                                           GateCase{0, false}));

// The n-th registration call fails; the entry stops there with its status
// and closes what it created, so no notification can reach an unloaded image.
class EntryFailureTest : public BoardTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(EntryFailureTest, ReturnsTheFirstErrorAndClosesWhatItCreated) {
  std::vector<std::string> Sequence = Registrations();
  size_t Failing = GetParam();
  if (Failing >= Sequence.size()) {
    GTEST_SKIP() << "this deliverable makes fewer registration calls";
  }
  std::string Service = Sequence[Failing].substr(0, Sequence[Failing].find(' '));
  for (size_t Index = 0; Index < Failing; Index++) {
    if (Sequence[Index].rfind(Service, 0) == 0) {
      Board.InjectStatus(Service, u"", EFI_SUCCESS);
    }
  }
  Board.InjectStatus(Service, u"", EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);

  std::vector<std::string> Expected = {"AllocatePool 6 32"};
  for (size_t Index = 0; Index < Failing; Index++) {
    Expected.push_back(Sequence[Index]);
  }
  Expected.push_back(Sequence[Failing] + " -> EFI_OUT_OF_RESOURCES");
  size_t Created = (Failing + 1) / 2;
  for (size_t Index = 0; Index < Created; Index++) {
    Expected.push_back("CloseEvent");
  }
  EXPECT_THAT(Board.Calls, ElementsAreArray(Expected));
  EXPECT_EQ(Board.OpenEvents(), 0u);

  Stage();
  Board.Calls.clear();
  InstallMetronome();
  InstallPciIo();
  EXPECT_THAT(RecordCalls(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(FailingCall, EntryFailureTest, ::testing::Range<size_t>(0, 4));

TEST_F(BoardTest, WarningsFromRegistrationCountAsSuccess) {
  Board.InjectStatus("CreateEvent", u"", EFI_WARN_STALE_DATA);
  Board.InjectStatus("RegisterProtocolNotify", u"", EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  std::vector<std::string> Expected = EntryCalls(true);
  Expected[1] += " -> EFI_WARN_STALE_DATA";
  Expected[2] += " -> EFI_WARN_WRITE_FAILURE";
  EXPECT_THAT(Board.Calls, ElementsAreArray(Expected));
}

TEST_F(BoardTest, FailedPoolAllocationGoesUnnoticed) {
  Board.InjectStatus("AllocatePool", u"", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  std::vector<std::string> Expected = EntryCalls(true);
  Expected[0] += " -> EFI_OUT_OF_RESOURCES";
  EXPECT_THAT(Board.Calls, ElementsAreArray(Expected));
}

TEST_F(BoardTest, TurnedAwayDriverStillHoldsThePoolBuffer) {
  Board.CpuidSignature = DriverServesAlt ? MAIN_SIGNATURE : ALT_SIGNATURE;
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_NE(SaveStateMessageBuffer, nullptr);
  EXPECT_EQ(Board.OpenEvents(), 0u);
}

TEST_F(BoardTest, InstancesInstalledBeforeTheEntryNeverTrigger) {
  Stage();
  InstallMetronome();
  InstallPciIo();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_THAT(RecordCalls(), ::testing::IsEmpty());

  InstallMetronome();
  EXPECT_THAT(RecordCalls(), ::testing::Contains("GetVariable Setup"));
}

TEST_F(BoardTest, SecondEntryKeepsTheFirstDriverTables) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_SYSTEM_TABLE Second = *Board.SystemTable();
  int SecondImage = 0;
  EXPECT_EQ(DriverEntry(&SecondImage, &Second), EFI_SUCCESS);
  EXPECT_EQ(LibraryTables.SystemTable, &Second);
  EXPECT_EQ(LibraryTables.ImageHandle, &SecondImage);
  EXPECT_EQ(DriverTables.SystemTable, Board.SystemTable());
  EXPECT_EQ(DriverTables.BootServices, Board.BootServices());
  EXPECT_EQ(DriverTables.RuntimeServices, Board.RuntimeServices());
}

}  // namespace
