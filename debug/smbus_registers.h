// The SMBus host controller's registers as this board places them (the
// PIIX4-compatible host register layout at I/O base 0xB20), the values the
// debug channel writes there, and the ports it writes only to let time pass.
#pragma once

#include "frame/uefi.h"

constexpr UINT16 SMBUS_HOST_STATUS = 0xB20;
constexpr UINT16 SMBUS_HOST_CONTROL = 0xB22;
constexpr UINT16 SMBUS_HOST_COMMAND = 0xB23;
constexpr UINT16 SMBUS_TRANSMIT_ADDRESS = 0xB24;

// Host status bits. Bit 0 is set while a transaction runs; bits 1 to 4
// (completed, device error, bus collision, failed) each end one, and each
// is cleared by writing 1 to it.
constexpr UINT8 SMBUS_STATUS_BUSY = 0x01;
constexpr UINT8 SMBUS_STATUS_COMPLETED = 0x02;
constexpr UINT8 SMBUS_STATUS_DEVICE_ERROR = 0x04;
constexpr UINT8 SMBUS_STATUS_BUS_COLLISION = 0x08;
constexpr UINT8 SMBUS_STATUS_FAILED = 0x10;
constexpr UINT8 SMBUS_STATUS_ENDED =
    SMBUS_STATUS_COMPLETED | SMBUS_STATUS_DEVICE_ERROR | SMBUS_STATUS_BUS_COLLISION | SMBUS_STATUS_FAILED;
// Written before each transaction: clears a previous one's end bits.
constexpr UINT8 SMBUS_STATUS_CLEAR_ENDED = SMBUS_STATUS_ENDED;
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
