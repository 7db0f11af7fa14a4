// What the drivers decide, noted where they decide it, so that a tool can
// tell a run from the drivers' own decisions instead of telling their rules
// again. One operation; the backend is chosen by the build's include path:
// in the firmware images it is empty and compiles to nothing, the host
// simulation and the inspector record each note in order.
#pragma once

#include "frame/uefi.h"

enum SETUP_SYNC_DECISION : UINT8 {
  // Value: ProcessorGateNote().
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

// Each note's value packed where the drivers decide, and unpacked beside it
// for whoever reads the notes.
constexpr UINT8 NoteByte(UINT64 Note, int Index) { return (UINT8)(Note >> (8 * Index)); }

// The masked signature, and whether it is an alternate processor's.
struct PROCESSOR_GATE_NOTE {
  UINT32 Masked;
  BOOLEAN Alternate;
};

constexpr UINT64 ProcessorGateNote(UINT32 Masked, BOOLEAN Alternate) {
  return ((UINT64)(Alternate ? 1 : 0) << 32) | Masked;
}

constexpr PROCESSOR_GATE_NOTE ProcessorGateOf(UINT64 Note) { return {(UINT32)Note, (BOOLEAN)((Note >> 32) & 1)}; }

// Rule, selector, the LinkedOptionEnable it asks for and the one stored.
struct LINKED_OPTION_NOTE {
  SETUP_SYNC_LINKED_RULE Rule;
  UINT8 Select;
  UINT8 Wanted;
  UINT8 Stored;
};

constexpr UINT64 LinkedOptionNote(SETUP_SYNC_LINKED_RULE Rule, UINT8 Select, UINT8 Wanted, UINT8 Stored) {
  return (UINT64)Rule | ((UINT64)Select << 8) | ((UINT64)Wanted << 16) | ((UINT64)Stored << 24);
}

constexpr LINKED_OPTION_NOTE LinkedOptionOf(UINT64 Note) {
  return {(SETUP_SYNC_LINKED_RULE)NoteByte(Note, 0), NoteByte(Note, 1), NoteByte(Note, 2), NoteByte(Note, 3)};
}

// The bus, and 1 when its function 0.0 is a display controller.
struct PROBED_BUS_NOTE {
  UINT8 Bus;
  UINT8 Display;
};

constexpr UINT64 ProbedBusNote(UINT8 Bus, UINT8 Display) { return (UINT64)Bus | ((UINT64)Display << 8); }

constexpr PROBED_BUS_NOTE ProbedBusOf(UINT64 Note) { return {NoteByte(Note, 0), NoteByte(Note, 1)}; }

// Outcome, what was found, the policy, and iGPUControl and AmdIgpuControl
// as decided.
struct GRAPHICS_NOTE {
  SETUP_SYNC_GRAPHICS_OUTCOME Outcome;
  UINT8 Found;
  UINT8 Policy;
  UINT8 iGPUControl;
  UINT8 AmdIgpuControl;
};

constexpr UINT64 GraphicsNote(SETUP_SYNC_GRAPHICS_OUTCOME Outcome, UINT8 Found, UINT8 Policy, UINT8 iGPUControl,
                              UINT8 AmdIgpuControl) {
  return (UINT64)Outcome | ((UINT64)Found << 8) | ((UINT64)Policy << 16) | ((UINT64)iGPUControl << 24) |
         ((UINT64)AmdIgpuControl << 32);
}

constexpr GRAPHICS_NOTE GraphicsOf(UINT64 Note) {
  return {(SETUP_SYNC_GRAPHICS_OUTCOME)NoteByte(Note, 0), NoteByte(Note, 1), NoteByte(Note, 2), NoteByte(Note, 3),
          NoteByte(Note, 4)};
}

// Each unpacking gives back what was packed, every field at its extreme.
static_assert(ProcessorGateOf(ProcessorGateNote(0xFFFFFFFF, TRUE)).Masked == 0xFFFFFFFF &&
                  ProcessorGateOf(ProcessorGateNote(0xFFFFFFFF, TRUE)).Alternate == TRUE &&
                  ProcessorGateOf(ProcessorGateNote(0x00A20F00, FALSE)).Alternate == FALSE,
              "the processor gate's note");
static_assert(LinkedOptionOf(LinkedOptionNote(SetupSyncLinkedPushed, 0xFF, 0x01, 0xFE)).Rule == SetupSyncLinkedPushed &&
                  LinkedOptionOf(LinkedOptionNote(SetupSyncLinkedPushed, 0xFF, 0x01, 0xFE)).Select == 0xFF &&
                  LinkedOptionOf(LinkedOptionNote(SetupSyncLinkedPushed, 0xFF, 0x01, 0xFE)).Wanted == 0x01 &&
                  LinkedOptionOf(LinkedOptionNote(SetupSyncLinkedPushed, 0xFF, 0x01, 0xFE)).Stored == 0xFE,
              "the linked option's note");
static_assert(ProbedBusOf(ProbedBusNote(0xFF, 1)).Bus == 0xFF && ProbedBusOf(ProbedBusNote(0xFF, 1)).Display == 1,
              "a probed bus's note");
static_assert(GraphicsOf(GraphicsNote(SetupSyncGraphicsLiftSwitchOff, 1, 0xFF, 0x80, 0x0F)).Outcome ==
                      SetupSyncGraphicsLiftSwitchOff &&
                  GraphicsOf(GraphicsNote(SetupSyncGraphicsLiftSwitchOff, 1, 0xFF, 0x80, 0x0F)).Found == 1 &&
                  GraphicsOf(GraphicsNote(SetupSyncGraphicsLiftSwitchOff, 1, 0xFF, 0x80, 0x0F)).Policy == 0xFF &&
                  GraphicsOf(GraphicsNote(SetupSyncGraphicsLiftSwitchOff, 1, 0xFF, 0x80, 0x0F)).iGPUControl == 0x80 &&
                  GraphicsOf(GraphicsNote(SetupSyncGraphicsLiftSwitchOff, 1, 0xFF, 0x80, 0x0F)).AmdIgpuControl == 0x0F,
              "the graphics pass's note");

#include "decision_backend.h"
