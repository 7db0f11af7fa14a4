// Loading and starting the driver under test on the simulated board.
#pragma once

#include "frame/uefi.h"
#include "sim/platform_sim.h"

namespace sim {

// A freshly loaded image: the driver's module state is zero again.
VOID LoadDriverImage();

// Loads the image and calls its entry as the dispatcher does.
EFI_STATUS StartDriverImage(Platform &Board);

}  // namespace sim
