/*
 * Finds a file by name in QEMU's fw_cfg directory and copies its contents out through a selector
 * port and a data port. Selecting a key rewinds to that item's first byte and each data read moves
 * on by one, so reads must follow the directory layout exactly.
 */
#include "e2e/harness/fw_cfg.h"

#include "e2e/harness/console.h"

constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;
constexpr UINTN FW_CFG_FILE_NAME_SIZE = 56;

static VOID Select(UINT16 Key) { PortOut16(FW_CFG_SELECTOR_PORT, Key); }

static VOID ReadBytes(UINT8 *Buffer, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Buffer[Index] = PortIn8(FW_CFG_DATA_PORT);
  }
}

// The directory's numbers are big-endian.
static UINT32 ReadBigEndian(UINTN Width) {
  // Width can be at most 4. The bytes 00 00 01 02 give 0x102.
  UINT8 Bytes[4];
  ReadBytes(Bytes, Width);
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < Width; Index++) {
    Value = (Value << 8) | Bytes[Index];
  }
  return Value;
}

static BOOLEAN SameName(const CHAR8 *Stored, const CHAR8 *Wanted) {
  for (UINTN Index = 0; Index < FW_CFG_FILE_NAME_SIZE; Index++) {
    if (Stored[Index] != Wanted[Index]) {
      return FALSE;
    }
    if (Wanted[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

UINTN FwCfgReadFile(const CHAR8 *Name, UINT8 *Buffer, UINTN Capacity) {
  UINT8 Signature[4];
  Select(FW_CFG_SIGNATURE);
  ReadBytes(Signature, sizeof(Signature));
  // Without this check, a machine lacking the device would supply a meaningless entry count.
  if (Signature[0] != 'Q' || Signature[1] != 'E' || Signature[2] != 'M' || Signature[3] != 'U') {
    return 0;
  }
  Select(FW_CFG_FILE_DIR);
  UINT32 Count = ReadBigEndian(4);
  for (UINT32 Entry = 0; Entry < Count; Entry++) {
    UINT32 Size = ReadBigEndian(4);
    UINT16 Key = (UINT16)ReadBigEndian(2);
    // Skips the entry's reserved field to bring the data port to the name.
    ReadBigEndian(2);
    CHAR8 EntryName[FW_CFG_FILE_NAME_SIZE];
    ReadBytes((UINT8 *)EntryName, sizeof(EntryName));
    if (SameName(EntryName, Name)) {
      if (Size > Capacity) {
        return 0;
      }
      // Abandons the directory partway, which is fine once the entry is found.
      Select(Key);
      ReadBytes(Buffer, Size);
      return Size;
    }
  }
  return 0;
}
