#include "debug/debug_print.h"

UINT32 FormatDebugText(CHAR8 *Text, const CHAR8 *Format, va_list Arguments) {
  (VOID) Format;
  (VOID) Arguments;
  Text[0] = 0;
  return 0;
}

VOID FormatInteger(UINT32 Value, CHAR8 *Destination, UINT32 Width, UINT32 Flags, UINT32 Base) {
  (VOID) Value;
  (VOID) Width;
  (VOID) Flags;
  (VOID) Base;
  Destination[0] = 0;
}
