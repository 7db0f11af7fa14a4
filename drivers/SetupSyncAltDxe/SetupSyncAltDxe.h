// SetupSyncAltDxe's binding: the alternate processors only, "AmdSetup" in
// layout B.
#pragma once

#include "drivers/driver_binding.h"

inline constexpr DRIVER_BINDING SetupSyncAltDxeBinding = {"SetupSyncAltDxe", TRUE, AmdSetupLayoutB};
