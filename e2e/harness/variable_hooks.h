// Each driver gets a system table of its own whose runtime services pass
// every variable call through to the firmware and report it on the console,
// so the runner sees which driver read or wrote which record, in order.
#pragma once

#include "frame/uefi.h"

constexpr UINTN WATCHED_DRIVER_COUNT = 2;

// Builds the driver's system table from the firmware's. Driver indexes
// DriverName.
EFI_SYSTEM_TABLE *WatchedSystemTable(UINTN Driver, EFI_SYSTEM_TABLE *Firmware);
const CHAR8 *DriverName(UINTN Driver);
