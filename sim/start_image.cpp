#include "sim/driver_image.h"

namespace sim {

NotifyEnd StartImage(Platform &Board, const DriverImage &Image, EFI_STATUS &Status) {
  Image.Load();
  // Any distinct address serves as the handle.
  return Board.RunGuarded([&] { Status = Image.Entry((EFI_HANDLE)&Image, Board.SystemTable()); });
}

}  // namespace sim
