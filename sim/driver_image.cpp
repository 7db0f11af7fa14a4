#include "sim/driver_image.h"

#include <cstdio>
#include <cstdlib>

#include "frame/driver_entry.h"
#include "frame/module_state.h"

namespace sim {

extern const DriverImage LinkedDriver = {"", DriverEntry, ResetModuleState};

EFI_STATUS StartDriverImage(Platform &Board) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (StartImage(Board, LinkedDriver, Status) != NotifyEnd::Returned) {
    std::fprintf(stderr, "sim: the driver entry did not return\n");
    std::abort();
  }
  return Status;
}

}  // namespace sim
