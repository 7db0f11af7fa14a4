// The stored form of "Setup" and "AmdSetup": fixed-size byte images with the
// attributes and size of their read, and the fields the drivers interpret.
// Every other byte is opaque and goes back as read.
#pragma once

#include "frame/uefi.h"

struct ByteField {
  UINTN Offset;
};

// Little-endian and unaligned: some of these start at 2 modulo 4.
struct Le32Field {
  UINTN Offset;
};

// The firmware and the host simulation both run little-endian, so a
// record's 32-bit fields are the processor's own byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read and written in native byte order");

constexpr UINTN RECORD_NAME_CAPACITY = 9;

// Which variable a record is stored as, and the one size accepted of it.
// Name and GUID are held, not pointed at: the image then needs no
// relocation for them.
struct RecordKind {
  EFI_GUID Guid;
  UINTN Size;
  CHAR16 Name[RECORD_NAME_CAPACITY];
};

template <UINTN Length>
constexpr RecordKind MakeRecordKind(const CHAR16 (&Name)[Length], const EFI_GUID &Guid, UINTN Size) {
  static_assert(Length <= RECORD_NAME_CAPACITY, "the name fits the kind");
  RecordKind Kind{Guid, Size, {}};
  for (UINTN Index = 0; Index < Length; Index++) {
    Kind.Name[Index] = Name[Index];
  }
  return Kind;
}

// What a read returns besides the bytes, alike for every record; the record
// read and write take it and the bytes, so one routine serves all records.
struct RecordHeader {
  UINT32 Attributes;
  UINTN DataSize;
};

template <UINTN Size>
struct RecordImage : RecordHeader {
  static constexpr UINTN FixedSize = Size;

  UINT8 Data[Size];

  UINT8 Get(ByteField Field) const { return Data[Field.Offset]; }
  VOID Set(ByteField Field, UINT8 Value) { Data[Field.Offset] = Value; }

  // Copied whole rather than a byte at a time: one unaligned load or store
  // instead of four byte moves and shifts.
  UINT32 Get(Le32Field Field) const {
    UINT32 Value;
    __builtin_memcpy(&Value, &Data[Field.Offset], sizeof(Value));
    return Value;
  }
  VOID Set(Le32Field Field, UINT32 Value) { __builtin_memcpy(&Data[Field.Offset], &Value, sizeof(Value)); }
};

// "Setup": the board's record, one layout for both drivers.
inline constexpr CHAR16 SetupVariableName[] = u"Setup";
inline constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr UINTN SETUP_RECORD_SIZE = 498;

namespace SetupField {
constexpr ByteField LinkedOptionEnable{200};
constexpr ByteField iGPUControl{315};
constexpr ByteField LinkedOptionSelect{470};
constexpr ByteField ExtVgaIgpuPolicy{474};
constexpr ByteField EXTVGA{475};
constexpr ByteField CustomPstateEnable{484};
constexpr ByteField CustomPstateFid{493};
constexpr ByteField CustomPstateDid{494};
constexpr ByteField CustomPstateVid{495};
constexpr ByteField CustomPstateCtrl1{496};
constexpr ByteField CustomPstateCtrl2{497};
}  // namespace SetupField

static_assert(SetupField::CustomPstateCtrl2.Offset == SETUP_RECORD_SIZE - 1, "Ctrl2 is the last byte");

struct SetupRecord : RecordImage<SETUP_RECORD_SIZE> {
  static constexpr RecordKind Kind = MakeRecordKind(SetupVariableName, SetupVariableGuid, SETUP_RECORD_SIZE);
};

// "AmdSetup": the processor vendor's record, in one of two layouts.
inline constexpr CHAR16 AmdSetupVariableName[] = u"AmdSetup";
inline constexpr EFI_GUID AmdSetupVariableGuid = {
    0x3A997502, 0x647A, 0x4C82, {0x99, 0x8E, 0x52, 0xEF, 0x94, 0x86, 0xA2, 0x47}};

// A 12-byte P-state group, present twice in "AmdSetup".
struct AmdPstateBlock {
  ByteField Ctrl;
  Le32Field FrequencyMhz;
  Le32Field VoltageUv;
  ByteField Fid;
  ByteField Did;
  ByteField Vid;
};

constexpr UINTN AMD_PSTATE_BLOCK_SIZE = 12;

constexpr AmdPstateBlock AmdPstateBlockAt(UINTN Base) {
  return {{Base + 0}, {Base + 1}, {Base + 5}, {Base + 9}, {Base + 10}, {Base + 11}};
}

// Marks a field that a layout does not have.
constexpr UINTN FIELD_ABSENT = ~(UINTN)0;

struct AmdSetupLayout {
  UINTN Size;
  AmdPstateBlock AmdPstateBlock1;
  AmdPstateBlock AmdPstateBlock2;
  ByteField AmdIgpuControl;
  ByteField AmdLinkedOptionValid;
  ByteField AmdLinkedOption;
  // As the vendor's documents name the layout.
  char Name;
};

inline constexpr AmdSetupLayout AmdSetupLayoutA = {
    361, AmdPstateBlockAt(13), AmdPstateBlockAt(25), {214}, {275}, {276}, 'A',
};

inline constexpr AmdSetupLayout AmdSetupLayoutB = {
    402, AmdPstateBlockAt(19), AmdPstateBlockAt(31), {FIELD_ABSENT}, {276}, {277}, 'B',
};

constexpr bool LayoutFitsRecord(const AmdSetupLayout &Layout) {
  return Layout.AmdPstateBlock2.Ctrl.Offset == Layout.AmdPstateBlock1.Ctrl.Offset + AMD_PSTATE_BLOCK_SIZE &&
         Layout.AmdPstateBlock2.Vid.Offset < Layout.Size && Layout.AmdLinkedOption.Offset < Layout.Size &&
         (Layout.AmdIgpuControl.Offset == FIELD_ABSENT || Layout.AmdIgpuControl.Offset < Layout.Size);
}

static_assert(LayoutFitsRecord(AmdSetupLayoutA), "layout A fits its record");
static_assert(LayoutFitsRecord(AmdSetupLayoutB), "layout B fits its record");

template <const AmdSetupLayout &Layout>
struct AmdSetupRecord : RecordImage<Layout.Size> {
  static constexpr RecordKind Kind = MakeRecordKind(AmdSetupVariableName, AmdSetupVariableGuid, Layout.Size);
};
