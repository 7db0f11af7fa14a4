// The read-modify-write protocol's variable calls.
#pragma once

#include "frame/driver_tables.h"

template <typename Record>
EFI_STATUS ReReadRecord(Record &Copy) {
  return DriverTables.RuntimeServices->GetVariable(Record::VariableName, &Record::VariableGuid, &Copy.Attributes,
                                                   &Copy.DataSize, Copy.Data);
}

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
