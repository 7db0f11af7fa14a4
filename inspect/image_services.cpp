// Compiled inside each embedded image: the image's hardware primitives lead
// to the Linux backend, and the image describes itself to the inspector.
#include "frame/driver_entry.h"
#include "frame/module_state.h"
#include "frame/services.h"

UINT32 CpuidEax(UINT32 Leaf) { return ::inspect::BackendCpuidEax(Leaf); }

VOID PortWrite8(UINT16 Port, UINT8 Value) { ::inspect::BackendPortWrite8(Port, Value); }

UINT8 PortRead8(UINT16 Port) { return ::inspect::BackendPortRead8(Port); }

UINT8 MmioRead8(UINTN Address) { return ::inspect::BackendMmioRead8(Address); }

VOID CpuDeadLoop() { ::inspect::BackendCpuDeadLoop(); }

static bool RegistersFor(const EFI_GUID &Protocol) {
  for (UINTN Index = 0; Index < DriverModule.RegistrationCount; Index++) {
    const EFI_GUID &Registered = *DriverModule.Registrations[Index].Protocol;
    if (__builtin_memcmp(&Registered, &Protocol, sizeof(EFI_GUID)) == 0) {
      return true;
    }
  }
  return false;
}

extern const ::inspect::DriverImage Image = {IMAGE_NAME, DriverEntry, ResetModuleState, RegistersFor};
