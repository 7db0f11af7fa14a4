#include "frame/services.h"

// Reset control register of the chipset.
constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
// System reset (bit 1) with the reset CPU bit (bit 2) to start it.
constexpr UINT8 RESET_CONTROL_HARD_RESET = 0x06;

VOID PlatformReset() {
  PortWrite8(RESET_CONTROL_PORT, RESET_CONTROL_HARD_RESET);
  CpuDeadLoop();
}
