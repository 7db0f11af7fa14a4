// QEMU's firmware configuration device, traditional port interface: the
// runner hands each boot its scenario as a named fw_cfg file.
#pragma once

#include "frame/uefi.h"

// Copies the named file into Buffer. Returns its size, or 0 when it is
// missing or larger than Capacity.
UINTN FwCfgReadFile(const CHAR8 *Name, UINT8 *Buffer, UINTN Capacity);
