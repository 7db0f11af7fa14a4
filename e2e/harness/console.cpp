#include "e2e/harness/console.h"

constexpr UINT16 COM1_DATA = 0x3F8;
constexpr UINT16 COM1_LINE_STATUS = 0x3FD;
constexpr UINT8 LINE_STATUS_TRANSMIT_EMPTY = 0x20;
// Bounded so a port that never drains cannot hang the run; the runner's
// timeout reports that case.
constexpr UINT32 TRANSMIT_POLLS = 100000;

VOID PortOut8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

VOID PortOut16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

VOID PortOut32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT32 PortIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static VOID ConsoleChar(CHAR8 Character) {
  for (UINT32 Poll = 0; Poll < TRANSMIT_POLLS; Poll++) {
    if ((PortIn8(COM1_LINE_STATUS) & LINE_STATUS_TRANSMIT_EMPTY) != 0) {
      break;
    }
  }
  // Sent even when the polls ran out, so a stuck port can lose characters but does not stop the
  // run.
  PortOut8(COM1_DATA, (UINT8)Character);
}

VOID ConsoleText(const CHAR8 *Text) {
  while (*Text != 0) {
    ConsoleChar(*Text++);
  }
}

VOID ConsoleText16(const CHAR16 *Text) {
  while (*Text != 0) {
    CHAR16 Character = *Text++;
    ConsoleChar(Character < 0x80 ? (CHAR8)Character : '?');
  }
}

VOID ConsoleHex(UINT64 Value, UINT32 Digits) {
  static const CHAR8 HexDigits[] = "0123456789ABCDEF";
  // Highest digit first, at a fixed width: 0x1A prints as 001A with Digits 4 and as A with Digits
  // 1. Digits may not exceed 16, the width of the value.
  for (UINT32 Index = Digits; Index != 0; Index--) {
    ConsoleChar(HexDigits[(Value >> ((Index - 1) * 4)) & 0xF]);
  }
}

VOID ConsoleDecimal(UINT64 Value) {
  // The largest 64-bit value has 20 digits. They come out lowest first and are sent in reverse.
  CHAR8 Digits[21];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    ConsoleChar(Digits[--Count]);
  }
}

VOID ConsoleBytes(const UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    ConsoleHex(Bytes[Index], 2);
  }
}

VOID ConsoleReport(const CHAR8 *Text) {
  // A fresh line, in case the firmware left its cursor mid-line.
  ConsoleText("\r\n@e2e ");
  ConsoleText(Text);
}

VOID ConsoleEndLine() { ConsoleText("\r\n"); }
