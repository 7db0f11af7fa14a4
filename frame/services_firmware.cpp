// Firmware backend of the services: the real processor, ports and memory.
#include "frame/services.h"

UINT32 CpuidEax(UINT32 Leaf) {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
  // CPUID overwrites all four registers, so each is an output; ECX selects subleaf 0.
  __asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf), "c"(0));
  return Eax;
}

VOID PortWrite8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

UINT8 PortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// volatile keeps each device read from being dropped or merged.
UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }

VOID CpuDeadLoop() {
  // A non-maskable interrupt can still end hlt, so the loop halts again.
  for (;;) {
    __asm__ volatile("cli; hlt");
  }
}
