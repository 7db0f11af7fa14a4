// Compiled inside each embedded image: the image describes itself to the
// inspector.
#include "frame/driver_entry.h"
#include "frame/module_state.h"

static bool RegistersFor(const EFI_GUID &Protocol) {
  for (UINTN Index = 0; Index < DriverModule.RegistrationCount; Index++) {
    const EFI_GUID &Registered = *DriverModule.Registrations[Index].Protocol;
    if (__builtin_memcmp(&Registered, &Protocol, sizeof(EFI_GUID)) == 0) {
      return true;
    }
  }
  return false;
}

extern const ::inspect::DriverImage Image = {{IMAGE_NAME, DriverEntry, ResetModuleState}, RegistersFor};
