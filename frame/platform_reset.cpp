/*
 * Writes the hard reset command and halts, so it never returns.
 */
#include "frame/reset_control.h"
#include "frame/services.h"

VOID PlatformReset() {
  PortWrite8(RESET_CONTROL_PORT, RESET_CONTROL_HARD_RESET);
  CpuDeadLoop();
}
