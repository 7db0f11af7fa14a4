// The probe with one rule altered, built only into the inspector test that
// shows explanations follow what the drivers decided: the bridge chain from
// 0:1.2 is probed before 0:1.1.
#include "frame/decision.h"
#include "frame/pci_config.h"
#include "frame/services.h"
#include "graphics/graphics.h"

static UINT8 IsDisplay(UINT8 BaseClass) { return BaseClass == PCI_CLASS_DISPLAY ? 1 : 0; }

// Returns 1 when device 0, function 0 of the bus is a display. If it is a bridge instead, the
// search moves on through function 3.1 of the same bus, and the noted bus is then the secondary
// one, not the one passed in.
UINT8 ProbeDisplayBehind(UINT8 Bus) {
  UINT8 BaseClass = PciConfigRead8(Bus, 0, 0, PCI_BASE_CLASS);
  if (BaseClass != PCI_CLASS_BRIDGE) {
    NoteDecision(SetupSyncDecisionProbedBus, ProbedBusNote(Bus, IsDisplay(BaseClass)));
    return IsDisplay(BaseClass);
  }
  UINT8 Secondary = PciConfigRead8(Bus, 3, 1, PCI_SECONDARY_BUS);
  BaseClass = PciConfigRead8(Secondary, 0, 0, PCI_BASE_CLASS);
  // A second bridge ends the search with 0, so the descent goes one level deep at most.
  if (BaseClass == PCI_CLASS_BRIDGE) {
    NoteDecision(SetupSyncDecisionProbedBus, ProbedBusNote(Secondary, 0));
    return 0;
  }
  NoteDecision(SetupSyncDecisionProbedBus, ProbedBusNote(Secondary, IsDisplay(BaseClass)));
  return IsDisplay(BaseClass);
}

UINT8 FindExternalDisplay() {
  UINT8 Bus = PciConfigRead8(0, 1, 2, PCI_SECONDARY_BUS);
  Bus = PciConfigRead8(Bus, 0, 2, PCI_SECONDARY_BUS);
  Bus = PciConfigRead8(Bus, 4, 0, PCI_SECONDARY_BUS);
  if (ProbeDisplayBehind(Bus) == 1) {
    NoteDecision(SetupSyncDecisionProbe, SetupSyncProbeBridgeChain);
    return 1;
  }
  UINT8 FirstPath = PciConfigRead8(0, 1, 1, PCI_SECONDARY_BUS);
  // Secondary bus 0 leads back to the root bus, so it counts as nothing found and is not probed.
  UINT8 Found = FirstPath != 0 ? ProbeDisplayBehind(FirstPath) : 0;
  NoteDecision(SetupSyncDecisionProbe, Found == 1 ? SetupSyncProbeFirstPath : SetupSyncProbeNone);
  return Found;
}
