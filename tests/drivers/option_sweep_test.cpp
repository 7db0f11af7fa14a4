// The option push for every value its inputs can take: every pair of
// LinkedOptionEnable and LinkedOptionSelect, and every FID, DID and VID of
// the custom P-state, through the real handler on one simulated board whose
// store is staged afresh for each, checked against the published rules.
#include "sync/sync_setup_options.h"
#include "tests/drivers/sweep.h"

namespace {

const AmdPstateBlock Blocks[2] = {DriverLayout.AmdPstateBlock1, DriverLayout.AmdPstateBlock2};

UINT32 Le32(const Bytes &Data, Le32Field Field) {
  return (UINT32)Data[Field.Offset] | ((UINT32)Data[Field.Offset + 1] << 8) | ((UINT32)Data[Field.Offset + 2] << 16) |
         ((UINT32)Data[Field.Offset + 3] << 24);
}

// 200 MHz x FID / DID, truncated: the one F with F x DID <= 200 x FID <
// (F + 1) x DID.
bool IsPublishedFrequency(UINT32 Mhz, unsigned Fid, unsigned Did) {
  return (unsigned long long)Mhz * Did <= 200ull * Fid && 200ull * Fid < ((unsigned long long)Mhz + 1) * Did;
}

// 1.55 V less 6.25 mV per step, stored as 32-bit two's complement.
UINT32 PublishedVoltage(unsigned Vid) { return (UINT32)((1550000ll - 6250ll * Vid) & 0xFFFFFFFF); }

TEST(PstateArithmetic, EveryCodeFollowsThePublishedRules) {
  for (unsigned Fid = 0; Fid < 256; Fid++) {
    for (unsigned Did = 1; Did < 256; Did++) {
      INT32 Mhz = PstateFrequencyMhz((UINT8)Fid, (UINT8)Did);
      ASSERT_GE(Mhz, 0) << "FID " << Fid << " DID " << Did;
      ASSERT_TRUE(IsPublishedFrequency((UINT32)Mhz, Fid, Did)) << "FID " << Fid << " DID " << Did << ": " << Mhz;
    }
  }
  for (unsigned Vid = 0; Vid < 256; Vid++) {
    ASSERT_EQ((UINT32)PstateVoltageUv((UINT8)Vid), PublishedVoltage(Vid)) << "VID " << Vid;
  }
}

// One board, its store staged anew for every case, the image started as
// the firmware starts it.
class OptionSweep : public ::testing::Test {
 protected:
  sim::Platform Board;
  Bytes Setup = sweep::InAgreementSetup();
  Bytes AmdSetup = sweep::InAgreementAmdSetup();

  OptionSweep() {
    sweep::FailOnMisuse(Board);
    Board.CpuidSignature = DriverServesAlt ? ALT_SIGNATURE : MAIN_SIGNATURE;
  }

  void StartOver() {
    sweep::PowerCycle(Board);
    Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED_ATTRIBUTES, Setup);
    Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, STORED_ATTRIBUTES, AmdSetup);
    sweep::StartImage(Board);
    Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID);
  }
};

TEST_F(OptionSweep, EveryLinkedOptionPairIsPushedOnceOrLeftAlone) {
  // Bytes a push must overwrite, so that one shows.
  AmdSetup[DriverLayout.AmdLinkedOption.Offset] = 0x5C;
  AmdSetup[DriverLayout.AmdLinkedOptionValid.Offset] = 0xC5;
  sweep::Staged SeenQuiet;
  size_t Runs = 0;
  for (unsigned Enable = 0; Enable < 256; Enable++) {
    for (unsigned Select = 0; Select < 256; Select++) {
      Setup[SetupField::LinkedOptionEnable.Offset] = (UINT8)Enable;
      Setup[SetupField::LinkedOptionSelect.Offset] = (UINT8)Select;
      // Select 1 means on and 2 off; any other selector can never agree
      // and is left alone.
      bool Valid = Select == 1 || Select == 2;
      UINT8 Agreeing = Select == 1 ? 1 : 0;
      bool Pushes = Valid && Enable != Agreeing;
      Bytes ExpectedSetup = Setup;
      Bytes ExpectedAmdSetup = AmdSetup;
      if (Pushes) {
        ExpectedSetup[SetupField::LinkedOptionEnable.Offset] = Agreeing;
        ExpectedAmdSetup[DriverLayout.AmdLinkedOption.Offset] = (UINT8)Select;
        ExpectedAmdSetup[DriverLayout.AmdLinkedOptionValid.Offset] = 1;
      }

      StartOver();
      sweep::Staged Stored = sweep::StoredRecords(Board);
      bool Good = Stored.Setup == ExpectedSetup && Stored.AmdSetup == ExpectedAmdSetup && Board.Down == Pushes &&
                  Board.VariableWrites() == (Pushes ? 2u : 0u);
      ::testing::AssertionResult Quiet = ::testing::AssertionSuccess();
      if (Good && Pushes && (Stored.Setup != SeenQuiet.Setup || Stored.AmdSetup != SeenQuiet.AmdSetup)) {
        sweep::PowerCycle(Board);
        sweep::StartImage(Board);
        Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID);
        Quiet = sweep::QuietStart(Board);
        SeenQuiet = Stored;
      }
      ASSERT_TRUE(Good && Quiet) << "LinkedOptionEnable " << Enable << ", LinkedOptionSelect " << Select
                                 << ": stored enable " << (int)Stored.Setup[SetupField::LinkedOptionEnable.Offset]
                                 << ", restarted " << Board.Down << ", writes " << Board.VariableWrites()
                                 << ", next start: " << Quiet.message();
      Runs++;
    }
  }
  EXPECT_EQ(Runs, 65536u);
}

TEST_F(OptionSweep, EveryCustomPstateIsPushedIntoBothBlocksByThePublishedRules) {
  Setup[SetupField::CustomPstateEnable.Offset] = 1;
  size_t Runs = 0;
  for (unsigned Fid = 0; Fid < 256; Fid++) {
    for (unsigned Did = 1; Did < 256; Did++) {
      // Every VID comes round along each row.
      unsigned Vid = (Fid + Did) & 0xFF;
      Setup[SetupField::CustomPstateFid.Offset] = (UINT8)Fid;
      Setup[SetupField::CustomPstateDid.Offset] = (UINT8)Did;
      Setup[SetupField::CustomPstateVid.Offset] = (UINT8)Vid;

      StartOver();
      sweep::Staged Stored = sweep::StoredRecords(Board);
      const Bytes &A = Stored.AmdSetup;
      bool Good = Stored.Setup == Setup && !Board.Down;
      for (const AmdPstateBlock &Block : Blocks) {
        Good = Good && A[Block.Fid.Offset] == Fid && A[Block.Did.Offset] == Did && A[Block.Vid.Offset] == Vid &&
               IsPublishedFrequency(Le32(A, Block.FrequencyMhz), Fid, Did) &&
               Le32(A, Block.VoltageUv) == PublishedVoltage(Vid);
      }
      Good = Good && A[Blocks[0].Ctrl.Offset] == Setup[SetupField::CustomPstateCtrl1.Offset] &&
             A[Blocks[1].Ctrl.Offset] == Setup[SetupField::CustomPstateCtrl2.Offset];
      // Everything outside the blocks as staged.
      Bytes Outside = A;
      for (UINTN Offset = Blocks[0].Ctrl.Offset; Offset <= Blocks[1].Vid.Offset; Offset++) {
        Outside[Offset] = AmdSetup[Offset];
      }
      Good = Good && Outside == AmdSetup;
      // The same start signalled again over what it stored has nothing to do.
      UINTN Writes = Board.VariableWrites();
      if (!Board.Down) {
        Board.InstallProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID);
      }
      ASSERT_TRUE(Good && Writes == 1 && Board.VariableWrites() == 1)
          << "FID " << Fid << " DID " << Did << " VID " << Vid << ": block 1 frequency "
          << Le32(A, Blocks[0].FrequencyMhz) << " voltage " << Le32(A, Blocks[0].VoltageUv) << ", writes "
          << Board.VariableWrites();
      Runs++;
    }
  }
  EXPECT_EQ(Runs, 65280u);
}

}  // namespace
