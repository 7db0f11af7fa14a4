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

// Creates and registers each entry's event in table order. Expanded at
// compile time over the table, so the image holds no table of pointers and
// needs no relocation for one. After a failure the events created so far
// are closed, newest first: an event left open after a failed entry could
// call into a driver the firmware has since unloaded.
template <const NOTIFY_REGISTRATION *Table, UINTN Count, UINTN Index = 0>
EFI_STATUS RegisterEach(EFI_BOOT_SERVICES *BootServices) {
  if constexpr (Index == Count) {
    return EFI_SUCCESS;
  } else {
    constexpr NOTIFY_REGISTRATION Entry = Table[Index];
    EFI_STATUS Status =
        BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Entry.NotifyFunction, nullptr, Entry.Event);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = BootServices->RegisterProtocolNotify(Entry.Protocol, *Entry.Event, Entry.Registration);
    if (!EFI_ERROR(Status)) {
      Status = RegisterEach<Table, Count, Index + 1>(BootServices);
    }
    if (EFI_ERROR(Status)) {
      BootServices->CloseEvent(*Entry.Event);
      *Entry.Event = nullptr;
    }
    return Status;
  }
}

// Each deliverable's RegisterEach over its own table.
EFI_STATUS RegisterNotifications();

constexpr UINTN SAVE_STATE_MESSAGE_BUFFER_SIZE = 32;

// Base family, extended model and extended family: one family and a block
// of sixteen models, whatever the stepping.
constexpr UINT32 SIGNATURE_MASK = 0x0FFF0F00;
// AMD family 15h models 60h-6Fh.
constexpr UINT32 ALT_SIGNATURE_FAMILY_15H_60H = 0x00660F00;
// AMD family 17h models 00h-0Fh.
constexpr UINT32 ALT_SIGNATURE_FAMILY_17H_00H = 0x00800F00;

BOOLEAN IsAltSignature();

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
