// The firmware and hardware operations the drivers' logic uses. One header,
// two backends chosen by the build: the firmware backend touches the real
// processor and ports, the host simulation models them. UEFI services are
// reached through DriverTables in both.
#pragma once

#include "frame/uefi.h"

constexpr UINT32 CPUID_EXTENDED_SIGNATURE = 0x80000001;

// Backend primitives.
UINT32 CpuidEax(UINT32 Leaf);
VOID PortWrite8(UINT16 Port, UINT8 Value);
UINT8 PortRead8(UINT16 Port);
UINT8 MmioRead8(UINTN Address);
[[noreturn]] VOID CpuDeadLoop();

// Shared on top of them.
UINT8 PciConfigRead8(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
[[noreturn]] VOID PlatformReset();
