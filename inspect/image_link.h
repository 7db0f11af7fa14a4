// What an embedded driver image offers the inspector, and the Linux backend
// its hardware primitives lead to. Both images carry the same frame with
// the same names, so each is compiled inside a namespace of its own.
#pragma once

#include "frame/uefi.h"

namespace inspect {

struct DriverImage {
  const char *Name;
  EFI_IMAGE_ENTRY_POINT Entry;
  // Zeroes the image's module state, as a fresh load would.
  VOID (*Load)();
  // Whether the image's module registers a notification for Protocol.
  bool (*Registers)(const EFI_GUID &Protocol);
};

// The backend primitives of frame/services.h, shared by both images.
UINT32 BackendCpuidEax(UINT32 Leaf);
VOID BackendPortWrite8(UINT16 Port, UINT8 Value);
UINT8 BackendPortRead8(UINT16 Port);
UINT8 BackendMmioRead8(UINTN Address);
[[noreturn]] VOID BackendCpuDeadLoop();

}  // namespace inspect

namespace SetupSyncDxeImage {
extern const inspect::DriverImage Image;
}
namespace SetupSyncAltDxeImage {
extern const inspect::DriverImage Image;
}
