// SetupSyncDxe's binding: every processor outside the alternate set,
// "AmdSetup" in layout A.
#pragma once

#include "drivers/driver_binding.h"

inline constexpr DRIVER_BINDING SetupSyncDxeBinding = {"SetupSyncDxe", FALSE, AmdSetupLayoutA};
