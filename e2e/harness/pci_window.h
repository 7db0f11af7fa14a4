// The drivers' fixed PCI configuration window, which q35 leaves unclaimed
// (reads there answer 0, "no display"): its pages are pointed either at
// planted 4 KiB configuration images or at the real configuration space.
#pragma once

#include "frame/uefi.h"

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
