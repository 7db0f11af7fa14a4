// The SMBus debug channel: one send-byte transaction per character to the
// debug receiver, paced for it.
#include "debug/debug_print.h"
#include "debug/smbus_registers.h"
#include "frame/services.h"

// Pacing fixed for this board's debug receiver: delay pairs before each
// status read, status reads before a transaction is abandoned, and delay
// pairs before the next character.
constexpr UINT32 SMBUS_DELAYS_PER_POLL = 301;
constexpr UINT32 SMBUS_POLL_LIMIT = 4096;
constexpr UINT32 SMBUS_DELAYS_AFTER_BYTE = 4;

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
  PortWrite8(SMBUS_HOST_STATUS, SMBUS_STATUS_CLEAR_ENDED);
  PortWrite8(SMBUS_HOST_COMMAND, Character);
  PortWrite8(SMBUS_TRANSMIT_ADDRESS, SMBUS_DEBUG_DEVICE_WRITE);
  PortWrite8(SMBUS_HOST_CONTROL, SMBUS_START_SEND_BYTE);
  // Nothing is retried: a lost character is simply missing.
  SmbusWaitDone();
  for (UINT32 Delay = 0; Delay < SMBUS_DELAYS_AFTER_BYTE; Delay++) {
    IoDelay();
  }
}
