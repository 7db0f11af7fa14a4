// Report lines on the first serial port. The runner picks out the lines
// that start with the report prefix; the firmware's own console output
// shares the port.
#pragma once

#include "frame/uefi.h"

VOID ConsoleText(const CHAR8 *Text);
VOID ConsoleText16(const CHAR16 *Text);
VOID ConsoleHex(UINT64 Value, UINT32 Digits);
VOID ConsoleDecimal(UINT64 Value);
VOID ConsoleBytes(const UINT8 *Bytes, UINTN Count);
// Starts a report line with the prefix the runner looks for.
VOID ConsoleReport(const CHAR8 *Text);
VOID ConsoleEndLine();

VOID PortOut8(UINT16 Port, UINT8 Value);
VOID PortOut16(UINT16 Port, UINT16 Value);
UINT8 PortIn8(UINT16 Port);
VOID PortOut32(UINT16 Port, UINT32 Value);
UINT32 PortIn32(UINT16 Port);
