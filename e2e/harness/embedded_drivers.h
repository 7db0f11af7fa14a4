// The two driver images as the build produced them, carried inside the
// harness so one boot medium serves every scenario.
#pragma once

#include "frame/uefi.h"

struct EMBEDDED_IMAGE {
  const UINT8 *Start;
  UINTN Size;
};

EMBEDDED_IMAGE EmbeddedDriverImage(UINTN Driver);
