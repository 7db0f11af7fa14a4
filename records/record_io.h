// The variable calls of every pass's read-modify-write: records are read
// whole and written back with the attributes and size their read returned.
#pragma once

#include "records/records.h"

// One routine per call for every record; the typed forms below only pick
// the record's kind and bytes. GetRecordBytes is the bare GetVariable with
// the copy's attributes slot and size as they stand; ReadRecordBytes
// prepares the copy, calls it and judges the result.
BOOLEAN ReadRecordBytes(const RecordKind &Kind, RecordHeader &Copy, UINT8 *Data);
EFI_STATUS GetRecordBytes(const RecordKind &Kind, RecordHeader &Copy, UINT8 *Data);
EFI_STATUS WriteRecordBytes(const RecordKind &Kind, const RecordHeader &Copy, UINT8 *Data);

// Reads a record again into the same copy with the attributes slot and size
// as the first read left them.
template <typename Record>
EFI_STATUS ReReadRecord(Record &Copy) {
  return GetRecordBytes(Record::Kind, Copy, Copy.Data);
}

// Clears the copy first, so that no pass holds stale stack bytes. FALSE on
// an error status, and on a stored record of another size than the fixed
// one: fields beyond a short record were never read, and a change there
// could not be written back.
template <typename Record>
BOOLEAN ReadRecord(Record &Copy) {
  static_assert(Record::Kind.Size == Record::FixedSize, "the kind's size is the copy's");
  return ReadRecordBytes(Record::Kind, Copy, Copy.Data);
}

template <typename Record>
EFI_STATUS WriteRecord(Record &Copy) {
  return WriteRecordBytes(Record::Kind, Copy, Copy.Data);
}
