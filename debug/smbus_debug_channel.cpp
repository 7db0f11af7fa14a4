#include "debug/debug_print.h"

UINT32 DebugPrint(const CHAR8 *Format, ...) {
  (VOID) Format;
  return 0;
}
