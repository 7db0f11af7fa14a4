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

// A field as the records' documents name it. The drivers take offsets from
// these tables at compile time only, so neither the names nor the tables
// reach an image; the host tools list them to explain a record.
struct RecordField {
  const char *Name;
  UINTN Offset;
  UINT8 Width;
  bool Signed;
};

constexpr bool SameName(const char *Left, const char *Right) {
  while (*Left != '\0' && *Left == *Right) {
    Left++;
    Right++;
  }
  return *Left == *Right;
}

template <UINTN Count>
constexpr const RecordField &FieldNamed(const RecordField (&Fields)[Count], const char *Name) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (SameName(Fields[Index].Name, Name)) {
      return Fields[Index];
    }
  }
  // Not a constant expression, so a name missing from the table fails the
  // build.
  __builtin_trap();
}

template <UINTN Count>
constexpr bool FieldsSound(const RecordField (&Fields)[Count], UINTN RecordSize) {
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Fields[Index].Offset + Fields[Index].Width > RecordSize) {
      return false;
    }
    for (UINTN Other = 0; Other < Index; Other++) {
      if (SameName(Fields[Index].Name, Fields[Other].Name)) {
        return false;
      }
    }
  }
  return true;
}

inline constexpr RecordField SetupFields[] = {
    {"LinkedOptionEnable", 200, 1, false},
    {"iGPUControl", 315, 1, false},
    {"LinkedOptionSelect", 470, 1, false},
    {"ExtVgaIgpuPolicy", 474, 1, false},
    {"EXTVGA", 475, 1, false},
    {"CustomPstateEnable", 484, 1, false},
    {"CustomPstateFid", 493, 1, false},
    {"CustomPstateDid", 494, 1, false},
    {"CustomPstateVid", 495, 1, false},
    {"CustomPstateCtrl1", 496, 1, false},
    {"CustomPstateCtrl2", 497, 1, false},
};

static_assert(FieldsSound(SetupFields, SETUP_RECORD_SIZE), "\"Setup\"'s fields are distinct and inside it");

namespace SetupField {
constexpr ByteField Named(const char *Name) { return {FieldNamed(SetupFields, Name).Offset}; }

constexpr ByteField LinkedOptionEnable = Named("LinkedOptionEnable");
constexpr ByteField iGPUControl = Named("iGPUControl");
constexpr ByteField LinkedOptionSelect = Named("LinkedOptionSelect");
constexpr ByteField ExtVgaIgpuPolicy = Named("ExtVgaIgpuPolicy");
constexpr ByteField EXTVGA = Named("EXTVGA");
constexpr ByteField CustomPstateEnable = Named("CustomPstateEnable");
constexpr ByteField CustomPstateFid = Named("CustomPstateFid");
constexpr ByteField CustomPstateDid = Named("CustomPstateDid");
constexpr ByteField CustomPstateVid = Named("CustomPstateVid");
constexpr ByteField CustomPstateCtrl1 = Named("CustomPstateCtrl1");
constexpr ByteField CustomPstateCtrl2 = Named("CustomPstateCtrl2");
}  // namespace SetupField

static_assert(SetupField::CustomPstateCtrl2.Offset == SETUP_RECORD_SIZE - 1, "Ctrl2 is the last byte");

struct SetupRecord : RecordImage<SETUP_RECORD_SIZE> {
  static constexpr RecordKind Kind = MakeRecordKind(SetupVariableName, SetupVariableGuid, SETUP_RECORD_SIZE);
};

// "AmdSetup": the processor vendor's record, in one of two layouts.
inline constexpr CHAR16 AmdSetupVariableName[] = u"AmdSetup";
inline constexpr EFI_GUID AmdSetupVariableGuid = {
    0x3A997502, 0x647A, 0x4C82, {0x99, 0x8E, 0x52, 0xEF, 0x94, 0x86, 0xA2, 0x47}};

// A 12-byte P-state group, present twice in "AmdSetup"; offsets from the
// group's start.
inline constexpr RecordField AmdPstateBlockFields[] = {
    {"Ctrl", 0, 1, false}, {"FrequencyMhz", 1, 4, false}, {"VoltageUv", 5, 4, true},
    {"Fid", 9, 1, false},  {"Did", 10, 1, false},         {"Vid", 11, 1, false},
};

constexpr UINTN AMD_PSTATE_BLOCK_SIZE = 12;

static_assert(FieldsSound(AmdPstateBlockFields, AMD_PSTATE_BLOCK_SIZE), "a P-state group's fields fit it");

struct AmdPstateBlock {
  ByteField Ctrl;
  Le32Field FrequencyMhz;
  Le32Field VoltageUv;
  ByteField Fid;
  ByteField Did;
  ByteField Vid;
};

constexpr UINTN BlockOffset(UINTN Base, const char *Name) {
  return Base + FieldNamed(AmdPstateBlockFields, Name).Offset;
}

constexpr AmdPstateBlock AmdPstateBlockAt(UINTN Base) {
  return {{BlockOffset(Base, "Ctrl")}, {BlockOffset(Base, "FrequencyMhz")}, {BlockOffset(Base, "VoltageUv")},
          {BlockOffset(Base, "Fid")},  {BlockOffset(Base, "Did")},          {BlockOffset(Base, "Vid")}};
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

// A layout's groups and single fields by name, in the order the tools list
// them.
struct AmdSetupBlockName {
  const char *Name;
  AmdPstateBlock AmdSetupLayout::*Block;
};

inline constexpr AmdSetupBlockName AmdSetupBlocks[] = {
    {"AmdPstateBlock1", &AmdSetupLayout::AmdPstateBlock1},
    {"AmdPstateBlock2", &AmdSetupLayout::AmdPstateBlock2},
};

struct AmdSetupFieldName {
  const char *Name;
  ByteField AmdSetupLayout::*Field;
};

inline constexpr AmdSetupFieldName AmdSetupOptions[] = {
    {"AmdIgpuControl", &AmdSetupLayout::AmdIgpuControl},
    {"AmdLinkedOptionValid", &AmdSetupLayout::AmdLinkedOptionValid},
    {"AmdLinkedOption", &AmdSetupLayout::AmdLinkedOption},
};

constexpr bool LayoutFitsRecord(const AmdSetupLayout &Layout) {
  for (const AmdSetupBlockName &Block : AmdSetupBlocks) {
    if ((Layout.*Block.Block).Ctrl.Offset + AMD_PSTATE_BLOCK_SIZE > Layout.Size) {
      return false;
    }
  }
  for (const AmdSetupFieldName &Option : AmdSetupOptions) {
    UINTN Offset = (Layout.*Option.Field).Offset;
    if (Offset != FIELD_ABSENT && Offset >= Layout.Size) {
      return false;
    }
  }
  return Layout.AmdPstateBlock2.Ctrl.Offset == Layout.AmdPstateBlock1.Ctrl.Offset + AMD_PSTATE_BLOCK_SIZE;
}

constexpr bool AmdSetupNamesDistinct() {
  const char *Names[] = {AmdSetupBlocks[0].Name, AmdSetupBlocks[1].Name, AmdSetupOptions[0].Name,
                         AmdSetupOptions[1].Name, AmdSetupOptions[2].Name};
  for (const char *Name : Names) {
    UINTN Matches = 0;
    for (const char *Other : Names) {
      Matches += SameName(Name, Other) ? 1 : 0;
    }
    if (Matches != 1) {
      return false;
    }
  }
  return sizeof(AmdSetupBlocks) / sizeof(AmdSetupBlocks[0]) == 2 &&
         sizeof(AmdSetupOptions) / sizeof(AmdSetupOptions[0]) == 3;
}

static_assert(AmdSetupNamesDistinct(), "\"AmdSetup\"'s names are distinct");
static_assert(LayoutFitsRecord(AmdSetupLayoutA), "layout A fits its record");
static_assert(LayoutFitsRecord(AmdSetupLayoutB), "layout B fits its record");

template <const AmdSetupLayout &Layout>
struct AmdSetupRecord : RecordImage<Layout.Size> {
  static constexpr RecordKind Kind = MakeRecordKind(AmdSetupVariableName, AmdSetupVariableGuid, Layout.Size);
};
