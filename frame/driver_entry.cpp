/*
 * Records the firmware's tables, checks the processor gate, then gives each registration in
 * DriverModule an event that its protocol's installation signals. The tables must be recorded
 * first, because the event calls go through DriverTables. A failure part way closes the events
 * already created and returns the error.
 */
#include "frame/driver_entry.h"

#include "frame/driver_tables.h"

DRIVER_TABLE_REFERENCES LibraryTables;
DRIVER_TABLE_REFERENCES DriverTables;
VOID *SaveStateMessageBuffer;

static VOID RecordTables(DRIVER_TABLE_REFERENCES &Tables, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Tables.ImageHandle = ImageHandle;
  Tables.SystemTable = SystemTable;
  Tables.BootServices = SystemTable->BootServices;
  Tables.RuntimeServices = SystemTable->RuntimeServices;
}

// An event left open after a failed entry could call into a driver the
// firmware has since unloaded.
static VOID CloseCreatedEvents(UINTN Count) {
  // Counts down, so the newest event is closed first and a Count of 0 does nothing.
  while (Count != 0) {
    Count--;
    EFI_EVENT *Event = DriverModule.Registrations[Count].Event;
    DriverTables.BootServices->CloseEvent(*Event);
    *Event = nullptr;
  }
}

static EFI_STATUS RegisterNotifications() {
  EFI_BOOT_SERVICES *BootServices = DriverTables.BootServices;
  for (UINTN Index = 0; Index < DriverModule.RegistrationCount; Index++) {
    const NOTIFY_REGISTRATION &Entry = DriverModule.Registrations[Index];
    EFI_STATUS Status =
        BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Entry.NotifyFunction, nullptr, Entry.Event);
    // Entry Index has no event yet, so only those before it are closed.
    if (EFI_ERROR(Status)) {
      CloseCreatedEvents(Index);
      return Status;
    }
    Status = BootServices->RegisterProtocolNotify(Entry.Protocol, *Entry.Event, Entry.Registration);
    // This entry's event exists already, so the count takes it in.
    if (EFI_ERROR(Status)) {
      CloseCreatedEvents(Index + 1);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RecordTables(LibraryTables, ImageHandle, SystemTable);
  LibraryTables.BootServices->AllocatePool(EfiRuntimeServicesData, SAVE_STATE_MESSAGE_BUFFER_SIZE,
                                           &SaveStateMessageBuffer);
  if (DriverTables.SystemTable == nullptr) {
    RecordTables(DriverTables, ImageHandle, SystemTable);
  }
  // The other driver's processor ends here with success and no events.
  if (IsAltSignature() != DriverModule.ServesAltSignature) {
    return EFI_SUCCESS;
  }
  return RegisterNotifications();
}
