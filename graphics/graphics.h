// Graphics detection: is an external display controller behind the two
// fixed bridges, and what that means for the integrated graphics.
#pragma once

#include "frame/uefi.h"

UINT8 ProbeDisplayBehind(UINT8 Bus);
UINT8 FindExternalDisplay();

VOID EFIAPI DetectExternalDisplay(EFI_EVENT Event, VOID *Context);
