// A driver's module state as a fresh load of its image leaves it, for the
// host embeddings that start an image more than once. The firmware never
// needs it (a load zeroes the data), so the images do not carry it.
#pragma once

#include "frame/driver_entry.h"
#include "frame/driver_tables.h"

inline VOID ResetModuleState() {
  LibraryTables = {};
  DriverTables = {};
  SaveStateMessageBuffer = nullptr;
  for (UINTN Index = 0; Index < DriverModule.RegistrationCount; Index++) {
    *DriverModule.Registrations[Index].Event = nullptr;
    *DriverModule.Registrations[Index].Registration = nullptr;
  }
}
