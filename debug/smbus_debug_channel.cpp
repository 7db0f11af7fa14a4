#include "debug/debug_print.h"
#include "debug/smbus_registers.h"
#include "frame/services.h"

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
