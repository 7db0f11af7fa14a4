// The debug console: formatted 8-bit text sent a character at a time as
// SMBus send-byte transactions.
#pragma once

#include <stdarg.h>

#include "frame/uefi.h"

constexpr UINTN DEBUG_TEXT_SIZE = 256;
constexpr UINTN DEBUG_SCRATCH_SIZE = 160;

// Flags word handed from the format scanner to FormatInteger.
constexpr UINT32 FORMAT_NO_PAD = 0x01;
constexpr UINT32 FORMAT_PLUS = 0x02;
constexpr UINT32 FORMAT_SPACE = 0x04;
constexpr UINT32 FORMAT_ZERO_PAD = 0x08;
constexpr UINT32 FORMAT_SIGNED = 0x20;
constexpr UINT32 FORMAT_GROUP = 0x40;

UINT32 FormatDebugText(CHAR8 *Text, const CHAR8 *Format, va_list Arguments);
VOID FormatInteger(UINT32 Value, CHAR8 *Destination, UINT32 Width, UINT32 Flags, UINT32 Base);

UINT32 DebugPrint(const CHAR8 *Format, ...);
VOID SmbusSendByte(UINT8 Character);
UINT8 SmbusWaitDone();
VOID IoDelay();
