// The drivers' fixed PCI configuration window, which q35 leaves unclaimed
// (reads there answer 0, "no display"): its pages are pointed either at
// planted 4 KiB configuration images or at the real configuration space.
#pragma once

#include "frame/pci_config.h"
#include "frame/uefi.h"

constexpr UINT64 PCI_CONFIG_WINDOW_SIZE = PCI_CONFIG_WINDOW_BUSES << 20;

struct PLANTED_REGISTER {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT16 Register;
  UINT8 Value;
};

// Every function named by Registers reads as present (vendor ID set, other
// registers 0, the planted ones as given); every other one reads all-ones.
EFI_STATUS PlantPciWindow(EFI_BOOT_SERVICES *BootServices, const PLANTED_REGISTER *Registers, UINTN Count);

// Points the window at Target, the real configuration space of the same
// buses, as uncached 2 MiB pages.
EFI_STATUS MapPciWindowOnto(EFI_BOOT_SERVICES *BootServices, UINT64 Target);

// One "pci-read" report line: the register and the value read through the
// window; the ECAM value too when given.
VOID ReportPciRead(const PLANTED_REGISTER &Register, UINT8 Value, const UINT8 *Ecam);
