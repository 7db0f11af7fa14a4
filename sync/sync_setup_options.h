// Pushes the linked option and the custom P-state from "Setup" into
// "AmdSetup". Written once; each driver instantiates it on its own layout.
#pragma once

#include "frame/decision.h"
#include "frame/services.h"
#include "records/record_io.h"

// "Setup" selector values of the linked option.
constexpr UINT8 LINKED_OPTION_SELECT_ON = 1;
constexpr UINT8 LINKED_OPTION_SELECT_OFF = 2;
constexpr UINT8 LINKED_OPTION_ENABLED = 1;
constexpr UINT8 LINKED_OPTION_DISABLED = 0;
constexpr UINT8 AMD_LINKED_OPTION_VALID = 1;

constexpr UINT8 CUSTOM_PSTATE_ENABLED = 1;

// 200 MHz x FID / DID, truncated.
constexpr INT32 PstateFrequencyMhz(UINT8 Fid, UINT8 Did) { return (INT32)Fid * 200 / (INT32)Did; }
// SVI2: 1.55 V less 6.25 mV per VID step; negative above VID 248.
constexpr INT32 PstateVoltageUv(UINT8 Vid) { return (248 - (INT32)Vid) * 6250; }

static_assert(PstateFrequencyMhz(136, 8) == 3400, "published frequency rule");
static_assert(PstateFrequencyMhz(100, 3) == 6666, "frequency truncates");
static_assert(PstateVoltageUv(72) == 1100000, "published voltage code");
static_assert(PstateVoltageUv(255) == -43750, "negative above VID 248");

// Brings LinkedOptionEnable in line with its selector and pushes the option.
// TRUE when they disagreed, which needs both records stored and a restart.
template <const AmdSetupLayout &Layout>
BOOLEAN PushLinkedOption(SetupRecord &Setup, AmdSetupRecord<Layout> &AmdSetup) {
  UINT8 Select = Setup.Get(SetupField::LinkedOptionSelect);
  // Any other selector can never agree; acting on it would restart forever.
  if (Select != LINKED_OPTION_SELECT_ON && Select != LINKED_OPTION_SELECT_OFF) {
    NoteDecision(SetupSyncDecisionLinkedOption, LinkedOptionNote(SetupSyncLinkedSelectorUnknown, Select, 0,
                                                                 Setup.Get(SetupField::LinkedOptionEnable)));
    return FALSE;
  }
  UINT8 Enable = (Select == LINKED_OPTION_SELECT_ON) ? LINKED_OPTION_ENABLED : LINKED_OPTION_DISABLED;
  if (Setup.Get(SetupField::LinkedOptionEnable) == Enable) {
    NoteDecision(SetupSyncDecisionLinkedOption, LinkedOptionNote(SetupSyncLinkedAgrees, Select, Enable, Enable));
    return FALSE;
  }
  NoteDecision(SetupSyncDecisionLinkedOption,
               LinkedOptionNote(SetupSyncLinkedPushed, Select, Enable, Setup.Get(SetupField::LinkedOptionEnable)));
  Setup.Set(SetupField::LinkedOptionEnable, Enable);
  AmdSetup.Set(Layout.AmdLinkedOption, Select);
  AmdSetup.Set(Layout.AmdLinkedOptionValid, AMD_LINKED_OPTION_VALID);
  return TRUE;
}

// Inlined at each call, the block's offsets are constants in the code;
// called, they would need the layout's offset table in the image.
template <const AmdSetupLayout &Layout>
__attribute__((always_inline)) inline BOOLEAN PstateCodesAgree(const SetupRecord &Setup,
                                                               const AmdSetupRecord<Layout> &AmdSetup,
                                                               const AmdPstateBlock &Block) {
  return AmdSetup.Get(Block.Fid) == Setup.Get(SetupField::CustomPstateFid) &&
         AmdSetup.Get(Block.Did) == Setup.Get(SetupField::CustomPstateDid) &&
         AmdSetup.Get(Block.Vid) == Setup.Get(SetupField::CustomPstateVid);
}

template <const AmdSetupLayout &Layout>
__attribute__((always_inline)) inline VOID PushPstateCodes(const SetupRecord &Setup, AmdSetupRecord<Layout> &AmdSetup,
                                                           const AmdPstateBlock &Block) {
  UINT8 Fid = Setup.Get(SetupField::CustomPstateFid);
  UINT8 Did = Setup.Get(SetupField::CustomPstateDid);
  UINT8 Vid = Setup.Get(SetupField::CustomPstateVid);
  AmdSetup.Set(Block.Fid, Fid);
  AmdSetup.Set(Block.Did, Did);
  AmdSetup.Set(Block.Vid, Vid);
  AmdSetup.Set(Block.FrequencyMhz, (UINT32)PstateFrequencyMhz(Fid, Did));
  AmdSetup.Set(Block.VoltageUv, (UINT32)PstateVoltageUv(Vid));
}

// Pushes the custom P-state into both blocks. TRUE when "AmdSetup" changed.
template <const AmdSetupLayout &Layout>
BOOLEAN PushCustomPstate(const SetupRecord &Setup, AmdSetupRecord<Layout> &AmdSetup) {
  const AmdPstateBlock &Block1 = Layout.AmdPstateBlock1;
  const AmdPstateBlock &Block2 = Layout.AmdPstateBlock2;
  UINT8 Ctrl1 = Setup.Get(SetupField::CustomPstateCtrl1);
  UINT8 Ctrl2 = Setup.Get(SetupField::CustomPstateCtrl2);
  BOOLEAN CtrlAgrees = AmdSetup.Get(Block1.Ctrl) == Ctrl1 && AmdSetup.Get(Block2.Ctrl) == Ctrl2;
  // DID 0 is no divisor: such codes are never pushed, and only the control
  // bytes, which do not depend on them, are kept in line.
  BOOLEAN Requested = Setup.Get(SetupField::CustomPstateEnable) == CUSTOM_PSTATE_ENABLED;
  BOOLEAN PushCodes = Requested && Setup.Get(SetupField::CustomPstateDid) != 0;
  if (PushCodes) {
    if (CtrlAgrees && PstateCodesAgree(Setup, AmdSetup, Block1) && PstateCodesAgree(Setup, AmdSetup, Block2)) {
      NoteDecision(SetupSyncDecisionPstate, SetupSyncPstateAlreadyInBlocks);
      return FALSE;
    }
    NoteDecision(SetupSyncDecisionPstate, SetupSyncPstatePushed);
    PushPstateCodes(Setup, AmdSetup, Block1);
    PushPstateCodes(Setup, AmdSetup, Block2);
  } else {
    NoteDecision(SetupSyncDecisionPstate, Requested ? SetupSyncPstateDidZero : SetupSyncPstateNotRequested);
    if (CtrlAgrees) {
      return FALSE;
    }
  }
  AmdSetup.Set(Block1.Ctrl, Ctrl1);
  AmdSetup.Set(Block2.Ctrl, Ctrl2);
  return TRUE;
}

template <const AmdSetupLayout &Layout>
VOID EFIAPI SyncSetupOptions(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  NoteDecision(SetupSyncDecisionHandler, SetupSyncHandlerSyncSetupOptions);
  // Cleared by their reads.
  SetupRecord Setup;
  AmdSetupRecord<Layout> AmdSetup;
  if (!ReadRecord(Setup) || !ReadRecord(AmdSetup)) {
    return;
  }
  BOOLEAN Disagreed = PushLinkedOption(Setup, AmdSetup);
  if (PushCustomPstate(Setup, AmdSetup)) {
    WriteRecord(AmdSetup);
  }
  if (!Disagreed) {
    return;
  }
  // Agreement is judged on "Setup" alone, so it is stored last: if
  // "AmdSetup" is refused, or the power fails between the two, "Setup"
  // still disagrees and the next start pushes the option again. Without
  // both stored, a restart would only repeat this start.
  if (EFI_ERROR(WriteRecord(AmdSetup))) {
    return;
  }
  if (EFI_ERROR(WriteRecord(Setup))) {
    return;
  }
  PlatformReset();
}
