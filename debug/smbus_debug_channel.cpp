#include "debug/debug_print.h"
#include "frame/services.h"

// SMBus host controller registers, PIIX4-compatible layout at base 0xB20.
constexpr UINT16 SMBUS_HOST_STATUS = 0xB20;
constexpr UINT16 SMBUS_HOST_CONTROL = 0xB22;
constexpr UINT16 SMBUS_HOST_COMMAND = 0xB23;
constexpr UINT16 SMBUS_TRANSMIT_ADDRESS = 0xB24;

// Host status bits 1 to 4 (completed, device error, bus collision, failed):
// any of them ends a transaction; each is cleared by writing 1 to it.
constexpr UINT8 SMBUS_STATUS_ENDED = 0x1E;
// Clears every write-1-to-clear status bit.
constexpr UINT8 SMBUS_STATUS_CLEAR_ALL = 0xFF;
// Host control: start (bit 6) with the byte protocol (bits 4 to 2 = 001),
// which for a write is send byte.
constexpr UINT8 SMBUS_START_SEND_BYTE = 0x44;
// The debug receiver sits at SMBus address 0x06 (bits 7 to 1); bit 0 clear
// makes the transaction a write.
constexpr UINT8 SMBUS_DEBUG_DEVICE_WRITE = 0x0C;

// Writes to these ports reach no device; they only let time pass.
constexpr UINT16 IO_DELAY_PORT_FIRST = 0xE0;
constexpr UINT16 IO_DELAY_PORT_SECOND = 0xE1;
constexpr UINT8 IO_DELAY_VALUE = 0x00;

// Pacing fixed for this board's debug receiver: delay pairs before each
// status read, status reads before a transaction is abandoned, and delay
// pairs before the next character.
constexpr UINT32 SMBUS_DELAYS_PER_POLL = 301;
constexpr UINT32 SMBUS_POLL_LIMIT = 4096;
constexpr UINT32 SMBUS_DELAYS_AFTER_BYTE = 4;

constexpr CHAR8 CARRIAGE_RETURN = 0x0D;
constexpr CHAR8 LINE_FEED = 0x0A;

VOID IoDelay() {
  PortWrite8(IO_DELAY_PORT_FIRST, IO_DELAY_VALUE);
  PortWrite8(IO_DELAY_PORT_SECOND, IO_DELAY_VALUE);
}

UINT8 SmbusWaitDone() {
  UINT8 Status;
  UINT32 Polls = 0;
  do {
    Polls++;
    for (UINT32 Delay = 0; Delay < SMBUS_DELAYS_PER_POLL; Delay++) {
      IoDelay();
    }
    Status = PortRead8(SMBUS_HOST_STATUS);
  } while ((Status & SMBUS_STATUS_ENDED) == 0 && Polls < SMBUS_POLL_LIMIT);
  PortWrite8(SMBUS_HOST_STATUS, SMBUS_STATUS_CLEAR_ALL);
  return Status;
}

VOID SmbusSendByte(UINT8 Character) {
  // Not tested for busy: leftover end bits are cleared and the start forced.
  PortWrite8(SMBUS_HOST_STATUS, SMBUS_STATUS_ENDED);
  PortWrite8(SMBUS_HOST_COMMAND, Character);
  PortWrite8(SMBUS_TRANSMIT_ADDRESS, SMBUS_DEBUG_DEVICE_WRITE);
  PortWrite8(SMBUS_HOST_CONTROL, SMBUS_START_SEND_BYTE);
  // Nothing is retried: a lost character is simply missing.
  SmbusWaitDone();
  for (UINT32 Delay = 0; Delay < SMBUS_DELAYS_AFTER_BYTE; Delay++) {
    IoDelay();
  }
}

UINT32 DebugPrint(const CHAR8 *Format, ...) {
  CHAR8 Text[DEBUG_TEXT_SIZE];
  va_list Arguments;
  va_start(Arguments, Format);
  UINT32 Count = FormatDebugText(Text, Format, Arguments);
  va_end(Arguments);

  // Sending stops at the first zero byte, even one that "%c" put there.
  for (const CHAR8 *Character = Text; *Character != 0; Character++) {
    if (*Character == LINE_FEED) {
      SmbusSendByte(CARRIAGE_RETURN);
    }
    SmbusSendByte((UINT8)*Character);
  }
  return Count;
}
