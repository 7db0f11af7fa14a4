// The variable calls of every pass's read-modify-write: records are read
// whole and written back with the attributes and size their read returned.
#pragma once

#include "frame/driver_tables.h"
#include "records/records.h"

// Reads a record again into the same copy with the attributes slot and size
// as the first read left them.
template <typename Record>
EFI_STATUS ReReadRecord(Record &Copy) {
  return DriverTables.RuntimeServices->GetVariable(Record::VariableName, &Record::VariableGuid, &Copy.Attributes,
                                                   &Copy.DataSize, Copy.Data);
}

// FALSE on an error status, and on a stored record of another size than the
// fixed one: fields beyond a short record were never read, and a change
// there could not be written back.
template <typename Record>
BOOLEAN ReadRecord(Record &Copy) {
  Copy.DataSize = Record::FixedSize;
  EFI_STATUS Status = ReReadRecord(Copy);
  return !EFI_ERROR(Status) && Copy.DataSize == Record::FixedSize;
}

template <typename Record>
EFI_STATUS WriteRecord(Record &Copy) {
  return DriverTables.RuntimeServices->SetVariable(Record::VariableName, &Record::VariableGuid, Copy.Attributes,
                                                   Copy.DataSize, Copy.Data);
}
