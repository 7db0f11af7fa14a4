// The entry shared by both deliverables; each binds its own gate sense and
// notifications.
#pragma once

#include "frame/uefi.h"

struct NOTIFY_REGISTRATION {
  const EFI_GUID *Protocol;
  EFI_EVENT_NOTIFY NotifyFunction;
  EFI_EVENT *Event;
  VOID **Registration;
};

// What each deliverable's own module gives the shared entry.
struct DRIVER_MODULE {
  // TRUE when the driver serves the alternate processors, FALSE when it
  // serves every other one.
  BOOLEAN ServesAltSignature;
  UINTN RegistrationCount;
  const NOTIFY_REGISTRATION *Registrations;
};

// Defined by each deliverable.
extern const DRIVER_MODULE DriverModule;

constexpr UINTN SAVE_STATE_MESSAGE_BUFFER_SIZE = 32;

BOOLEAN IsAltSignature();

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
