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
