// The chipset's reset control register.
#pragma once

#include "frame/uefi.h"

constexpr UINT16 RESET_CONTROL_PORT = 0xCF9;
// System reset (bit 1) with the reset CPU bit (bit 2) to start it.
constexpr UINT8 RESET_CONTROL_HARD_RESET = 0x06;
