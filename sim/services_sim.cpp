// Host backend of the services: every access goes to the simulated board.
#include "frame/services.h"
#include "sim/platform_sim.h"

UINT32 CpuidEax(UINT32 Leaf) { return sim::Platform::Current().Cpuid(Leaf); }

VOID PortWrite8(UINT16 Port, UINT8 Value) { sim::Platform::Current().PortWrite(Port, Value); }

UINT8 PortRead8(UINT16 Port) { return sim::Platform::Current().PortRead(Port); }

UINT8 MmioRead8(UINTN Address) { return sim::Platform::Current().MmioRead(Address); }

VOID CpuDeadLoop() { sim::Platform::Current().Halt(); }
