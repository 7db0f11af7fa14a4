// Included ahead of every unit of an embedded driver image, outside the
// image's namespace: the UEFI definitions and the C headers stay global, so
// tables and GUIDs are the same types on both sides of the boundary, both
// images note their decisions to the one recording backend, and only the
// drivers' own names land in the image's namespace.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "frame/decision.h"
#include "frame/uefi.h"
#include "inspect/image_link.h"
#include "sim/platform_sim.h"
