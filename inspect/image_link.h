// What an embedded driver image offers the inspector. Both images carry the
// same frame with the same names, so each is compiled inside a namespace of
// its own; their services lead to the simulated board, as in the tests.
#pragma once

#include "frame/uefi.h"
#include "sim/driver_image.h"

namespace inspect {

struct DriverImage : sim::DriverImage {
  // Whether the image's module registers a notification for Protocol.
  bool (*Registers)(const EFI_GUID &Protocol);
};

}  // namespace inspect

namespace SetupSyncDxeImage {
extern const inspect::DriverImage Image;
}
namespace SetupSyncAltDxeImage {
extern const inspect::DriverImage Image;
}
