// Graphics detection: is an external display controller behind the two
// fixed bridges, and what that means for the integrated graphics.
#pragma once

#include "frame/uefi.h"

// iGPUControl in "Setup".
constexpr UINT8 IGPU_SWITCHED_OFF = 0;
constexpr UINT8 IGPU_SWITCH_OFF_UNDONE = 0xFF;
// ExtVgaIgpuPolicy in "Setup".
constexpr UINT8 EXT_VGA_SWITCHES_IGPU_OFF = 0;
// AmdIgpuControl in "AmdSetup", named for the outcome that writes each
// value; the records give them no meaning beyond that.
constexpr UINT8 AMD_IGPU_SWITCHED_OFF = 0;
// iGPUControl holds a setting of its own, which the pass leaves alone.
constexpr UINT8 AMD_IGPU_FOR_OTHER_SETTING = 1;
// iGPUControl is IGPU_SWITCH_OFF_UNDONE: the integrated graphics were
// switched back on, now or at an earlier start.
constexpr UINT8 AMD_IGPU_SWITCH_OFF_UNDONE = 0x0F;

UINT8 ProbeDisplayBehind(UINT8 Bus);
UINT8 FindExternalDisplay();

VOID EFIAPI DetectExternalDisplay(EFI_EVENT Event, VOID *Context);
