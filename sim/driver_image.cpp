#include "sim/driver_image.h"

#include <cstdio>
#include <cstdlib>

#include "frame/driver_entry.h"
#include "frame/module_state.h"

namespace sim {

VOID LoadDriverImage() { ResetModuleState(); }

EFI_STATUS StartDriverImage(Platform &Board) {
  LoadDriverImage();
  static const int ImageHandle = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  NotifyEnd End =
      Board.RunGuarded([&Status, &Board] { Status = DriverEntry((EFI_HANDLE)&ImageHandle, Board.SystemTable()); });
  if (End != NotifyEnd::Returned) {
    std::fprintf(stderr, "sim: the driver entry did not return\n");
    std::abort();
  }
  return Status;
}

}  // namespace sim
