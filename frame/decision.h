// What the drivers decide, noted where they decide it, so that a tool can
// tell a run from the drivers' own decisions instead of telling their rules
// again. One operation; the backend is chosen by the build's include path:
// in the firmware images it is empty and compiles to nothing, the host
// simulation and the inspector record each note in order.
#pragma once

#include "frame/uefi.h"

enum SETUP_SYNC_DECISION : UINT8 {
  // Value: the masked signature; bit 32 set when it is an alternate one.
  SetupSyncDecisionProcessorGate,
  // Value: a SETUP_SYNC_HANDLER; the first note of every pass.
  SetupSyncDecisionHandler,
  // Value: LinkedOptionNote().
  SetupSyncDecisionLinkedOption,
  // Value: a SETUP_SYNC_PSTATE_RULE.
  SetupSyncDecisionPstate,
  // Value: ProbedBusNote(), at each bus whose function 0.0 the probe judged.
  SetupSyncDecisionProbedBus,
  // Value: a SETUP_SYNC_PROBE_PATH, the path that found a display controller.
  SetupSyncDecisionProbe,
  // Value: GraphicsNote().
  SetupSyncDecisionGraphics,
};

enum SETUP_SYNC_HANDLER : UINT8 {
  SetupSyncHandlerSyncSetupOptions = 1,
  SetupSyncHandlerDetectExternalDisplay,
};

enum SETUP_SYNC_LINKED_RULE : UINT8 {
  // The selector is neither on nor off: the option is left alone.
  SetupSyncLinkedSelectorUnknown,
  SetupSyncLinkedAgrees,
  SetupSyncLinkedPushed,
};

enum SETUP_SYNC_PSTATE_RULE : UINT8 {
  SetupSyncPstateNotRequested,
  // DID 0 is no divisor: the codes are not pushed.
  SetupSyncPstateDidZero,
  SetupSyncPstateAlreadyInBlocks,
  SetupSyncPstatePushed,
};

enum SETUP_SYNC_PROBE_PATH : UINT8 {
  SetupSyncProbeNone,
  // Behind 0:1.1 directly.
  SetupSyncProbeFirstPath,
  // Behind the bridge chain from 0:1.2.
  SetupSyncProbeBridgeChain,
};

enum SETUP_SYNC_GRAPHICS_OUTCOME : UINT8 {
  SetupSyncGraphicsNothing,
  SetupSyncGraphicsSwitchOff,
  SetupSyncGraphicsLiftSwitchOff,
};

// Rule, selector, the LinkedOptionEnable it asks for and the one stored.
constexpr UINT64 LinkedOptionNote(SETUP_SYNC_LINKED_RULE Rule, UINT8 Select, UINT8 Wanted, UINT8 Stored) {
  return (UINT64)Rule | ((UINT64)Select << 8) | ((UINT64)Wanted << 16) | ((UINT64)Stored << 24);
}

// The bus, and 1 when its function 0.0 is a display controller.
constexpr UINT64 ProbedBusNote(UINT8 Bus, UINT8 Display) { return (UINT64)Bus | ((UINT64)Display << 8); }

// Outcome, what was found, the policy, and iGPUControl and AmdIgpuControl
// as decided.
constexpr UINT64 GraphicsNote(SETUP_SYNC_GRAPHICS_OUTCOME Outcome, UINT8 Found, UINT8 Policy, UINT8 iGPUControl,
                              UINT8 AmdIgpuControl) {
  return (UINT64)Outcome | ((UINT64)Found << 8) | ((UINT64)Policy << 16) | ((UINT64)iGPUControl << 24) |
         ((UINT64)AmdIgpuControl << 32);
}

#include "decision_backend.h"
