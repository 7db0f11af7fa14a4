// Loading and starting a driver image on the simulated board, as the
// dispatcher does: the one way tests, fuzz targets and the inspector run the
// drivers' code.
#pragma once

#include "frame/uefi.h"
#include "sim/platform_sim.h"

namespace sim {

struct DriverImage {
  const char *Name;
  EFI_IMAGE_ENTRY_POINT Entry;
  // Zeroes the image's module state, as a fresh load would.
  VOID (*Load)();
};

// Loads the image and calls its entry under the board's guard; how the call
// ended, and the entry's status when it returned.
NotifyEnd StartImage(Platform &Board, const DriverImage &Image, EFI_STATUS &Status);

// The one driver linked into a test or fuzz target.
extern const DriverImage LinkedDriver;

// Loads that driver and calls its entry; a start whose entry does not
// return is a broken test.
EFI_STATUS StartDriverImage(Platform &Board);

}  // namespace sim
