// The graphics decision for every iGPUControl and AmdIgpuControl value,
// through the real handler on one simulated board whose store is staged
// afresh for each pair: a committed pass, its restart if any, then a start
// that must find nothing to do. Checked against the rules restated as the
// settings the records must end with. Built with a console that records the
// text as the SMBus receiver would get it: paced out over the bus, the lines
// of one pass alone take some 28 000 port writes.
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "tests/drivers/sweep.h"

namespace {

struct Variant {
  const char *Name;
  UINT8 Found;
  bool PolicyZero;
  // 0 or 1 as stored, or any other value.
  int ExtVgaClass;
};

const Variant Variants[] = {
    {"NoCardPolicy0ExtVga0", 0, true, 0},     {"NoCardPolicy0ExtVga1", 0, true, 1},
    {"NoCardPolicy0ExtVgaOther", 0, true, 2}, {"NoCardPolicyOnExtVga0", 0, false, 0},
    {"NoCardPolicyOnExtVga1", 0, false, 1},   {"NoCardPolicyOnExtVgaOther", 0, false, 2},
    {"CardPolicy0ExtVga0", 1, true, 0},       {"CardPolicy0ExtVga1", 1, true, 1},
    {"CardPolicy0ExtVgaOther", 1, true, 2},   {"CardPolicyOnExtVga0", 1, false, 0},
    {"CardPolicyOnExtVga1", 1, false, 1},     {"CardPolicyOnExtVgaOther", 1, false, 2},
};

// The settings the records must hold once the board has settled: with a
// card found and the policy at 0 the integrated graphics are off in both
// records; otherwise "Setup" keeps any setting but "switched off", which
// goes back to "undone" (0xFF), and "AmdSetup" holds auto (0x0F) beside
// "undone" and on (1) beside anything else.
struct Settings {
  UINT8 iGPUControl;
  UINT8 AmdIgpuControl;
};

Settings SettledSettings(UINT8 Found, UINT8 Policy, UINT8 iGPUControl) {
  if (Found == 1 && Policy == 0) {
    return {0x00, 0x00};
  }
  if (iGPUControl == 0x00 || iGPUControl == 0xFF) {
    return {0xFF, 0x0F};
  }
  return {iGPUControl, 0x01};
}

std::string Lines(UINT8 iGPUControl, UINT8 ExtVga) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "iGPUControl -> %X Before Reset\r\nEXTVGA -> %X \r\n", iGPUControl, ExtVga);
  return Text;
}

// Stored as staged but for the fields listed, which hold the values given.
bool SameExcept(const Bytes &Stored, const Bytes &Staged, std::initializer_list<std::pair<UINTN, UINT8>> Fields) {
  if (Stored.size() != Staged.size()) {
    return false;
  }
  for (const auto &Field : Fields) {
    if (Stored[Field.first] != Field.second) {
      return false;
    }
  }
  for (UINTN Offset = 0; Offset < Stored.size(); Offset++) {
    if (Stored[Offset] == Staged[Offset]) {
      continue;
    }
    bool Listed = false;
    for (const auto &Field : Fields) {
      Listed = Listed || Field.first == Offset;
    }
    if (!Listed) {
      return false;
    }
  }
  return true;
}

class GraphicsSweep : public ::testing::TestWithParam<Variant> {};

TEST_P(GraphicsSweep, EveryControlPairSettlesInOneCommitAndThenStaysQuiet) {
  const Variant &Case = GetParam();
  sim::Platform Board;
  sweep::FailOnMisuse(Board);
  Board.CpuidSignature = MAIN_SIGNATURE;
  if (Case.Found == 1) {
    Board.SetPciByte(0, 1, 1, 0x19, 2);
    Board.SetPciByte(2, 0, 0, 0x0B, 0x03);
  }
  Bytes Setup = sweep::InAgreementSetup();
  Bytes AmdSetup = sweep::InAgreementAmdSetup();
  const UINTN IgpuAt = SetupField::iGPUControl.Offset;
  const UINTN ExtVgaAt = SetupField::EXTVGA.Offset;
  const UINTN AmdIgpuAt = AmdSetupLayoutA.AmdIgpuControl.Offset;
  // The lines of a commit, by the iGPUControl it settles on.
  std::vector<std::string> Texts;
  for (unsigned Igpu = 0; Igpu < 256; Igpu++) {
    Texts.push_back(Lines((UINT8)Igpu, Case.Found));
  }
  size_t Runs = 0;
  size_t QuietStarts = 0;
  sweep::Staged SeenQuiet;
  for (unsigned Igpu = 0; Igpu < 256; Igpu++) {
    for (unsigned Amd = 0; Amd < 256; Amd++) {
      // The non-zero policies and the other EXTVGA values, each of them
      // somewhere in the square; the policy stays along a row, so a row
      // settles on one pair of records.
      UINT8 Policy = Case.PolicyZero ? 0 : (UINT8)(1 + Igpu % 255);
      UINT8 ExtVga = Case.ExtVgaClass < 2 ? (UINT8)Case.ExtVgaClass : (UINT8)(2 + (Igpu * 7 + Amd) % 254);
      Setup[IgpuAt] = (UINT8)Igpu;
      Setup[SetupField::ExtVgaIgpuPolicy.Offset] = Policy;
      Setup[ExtVgaAt] = ExtVga;
      AmdSetup[AmdIgpuAt] = (UINT8)Amd;
      Settings Settled = SettledSettings(Case.Found, Policy, (UINT8)Igpu);
      bool Restarts = Settled.iGPUControl != Igpu || Settled.AmdIgpuControl != Amd;
      bool Commits = Restarts || ExtVga != Case.Found;

      sweep::PowerCycle(Board);
      Board.StoreVariable(SetupVariableName, SetupVariableGuid, STORED_ATTRIBUTES, Setup);
      Board.StoreVariable(AmdSetupVariableName, AmdSetupVariableGuid, STORED_ATTRIBUTES, AmdSetup);
      sweep::StartImage(Board);
      Board.InstallProtocol(EFI_PCI_IO_PROTOCOL_GUID);
      const Bytes &StoredSetup = Board.FindVariable(SetupVariableName, SetupVariableGuid)->Data;
      const Bytes &StoredAmdSetup = Board.FindVariable(AmdSetupVariableName, AmdSetupVariableGuid)->Data;
      bool Restarted = Board.Down;
      bool Good = SameExcept(StoredSetup, Setup, {{IgpuAt, Settled.iGPUControl}, {ExtVgaAt, Case.Found}}) &&
                  SameExcept(StoredAmdSetup, AmdSetup, {{AmdIgpuAt, Settled.AmdIgpuControl}}) &&
                  Restarted == Restarts && Board.VariableWrites() == (Commits ? 2u : 0u) &&
                  (Commits ? Board.SmbusText == Texts[Settled.iGPUControl] : Board.SmbusText.empty()) &&
                  Board.OpenEvents() == (Restarts ? 2u : 1u);
      UINT8 StoredIgpu = StoredSetup[IgpuAt];
      UINT8 StoredExtVga = StoredSetup[ExtVgaAt];
      UINT8 StoredAmdIgpu = StoredAmdSetup[AmdIgpuAt];
      std::string Text = Board.SmbusText;

      // A start depends on nothing but the store and the hardware: records
      // already seen settling quietly need no second look.
      ::testing::AssertionResult Quiet = ::testing::AssertionSuccess();
      if (Good && (StoredSetup != SeenQuiet.Setup || StoredAmdSetup != SeenQuiet.AmdSetup)) {
        SeenQuiet = {StoredSetup, StoredAmdSetup};
        sweep::PowerCycle(Board);
        sweep::StartImage(Board);
        Board.InstallProtocol(EFI_PCI_IO_PROTOCOL_GUID);
        Quiet = sweep::QuietStart(Board);
        QuietStarts++;
      }
      if (!Good || !Quiet) {
        ADD_FAILURE() << "iGPUControl " << Igpu << ", AmdIgpuControl " << Amd << ", ExtVgaIgpuPolicy " << (int)Policy
                      << ", EXTVGA " << (int)ExtVga << ": stored iGPUControl " << (int)StoredIgpu << " AmdIgpuControl "
                      << (int)StoredAmdIgpu << " EXTVGA " << (int)StoredExtVga << ", restarted " << Restarted
                      << ", text \"" << Text << "\", next start: " << Quiet.message();
        return;
      }
      Runs++;
    }
  }
  EXPECT_EQ(Runs, 65536u);
  RecordProperty("quiet_starts", (int)QuietStarts);
}

INSTANTIATE_TEST_SUITE_P(Variants, GraphicsSweep, ::testing::ValuesIn(Variants),
                         [](const ::testing::TestParamInfo<Variant> &Info) { return Info.param.Name; });

}  // namespace
