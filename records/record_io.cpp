/*
 * Passes record reads and writes to the firmware's variable services through DriverTables, with
 * the record's kind giving the name and GUID.
 */
#include "records/record_io.h"

#include "frame/driver_tables.h"

EFI_STATUS GetRecordBytes(const RecordKind &Kind, RecordHeader &Copy, UINT8 *Data) {
  return DriverTables.RuntimeServices->GetVariable(Kind.Name, &Kind.Guid, &Copy.Attributes, &Copy.DataSize, Data);
}

BOOLEAN ReadRecordBytes(const RecordKind &Kind, RecordHeader &Copy, UINT8 *Data) {
  for (UINTN Index = 0; Index < Kind.Size; Index++) {
    Data[Index] = 0;
  }
  Copy.Attributes = 0;
  // GetVariable takes this as the buffer's capacity and replaces it with the stored size, so the
  // comparison below catches a shorter record.
  Copy.DataSize = Kind.Size;
  EFI_STATUS Status = GetRecordBytes(Kind, Copy, Data);
  return !EFI_ERROR(Status) && Copy.DataSize == Kind.Size;
}

EFI_STATUS WriteRecordBytes(const RecordKind &Kind, const RecordHeader &Copy, UINT8 *Data) {
  return DriverTables.RuntimeServices->SetVariable(Kind.Name, &Kind.Guid, Copy.Attributes, Copy.DataSize, Data);
}
