#include "frame/pci_config.h"

#include "frame/services.h"

UINT8 PciConfigRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  // Bus numbers come from bridge registers and may lie beyond the window;
  // answer as an absent function would, without touching memory.
  if (Bus >= PCI_CONFIG_WINDOW_BUSES) {
    return PCI_ABSENT;
  }
  return MmioRead8(PciConfigAddress(Bus, Device, Function, Register));
}
