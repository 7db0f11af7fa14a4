// The firmware's tables as each driver records them at its entry.
#pragma once

#include "frame/uefi.h"

struct DRIVER_TABLE_REFERENCES {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
};

// The library layer's copy, replaced at every entry.
extern DRIVER_TABLE_REFERENCES LibraryTables;
// The handlers' copy, kept from the first entry.
extern DRIVER_TABLE_REFERENCES DriverTables;
// Message buffer of the save-state forwarding library.
extern VOID *SaveStateMessageBuffer;
