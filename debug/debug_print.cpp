// DebugPrint: the formatted text leaves a character at a time through
// SmbusSendByte, each line ended the way the receiver's terminal expects.
#include <stdarg.h>

#include "debug/debug_print.h"

constexpr CHAR8 CARRIAGE_RETURN = 0x0D;
constexpr CHAR8 LINE_FEED = 0x0A;

UINT32 DebugPrint(const CHAR8 *Format, ...) {
  CHAR8 Text[DEBUG_TEXT_SIZE];
  va_list Arguments;
  va_start(Arguments, Format);
  UINT32 Count = FormatDebugText(Text, Format, Arguments);
  va_end(Arguments);

  // Sending stops at the first zero byte, even one that "%c" put there.
  for (const CHAR8 *Character = Text; *Character != 0; Character++) {
    if (*Character == LINE_FEED) {
      SmbusSendByte(CARRIAGE_RETURN);
    }
    SmbusSendByte((UINT8)*Character);
  }
  return Count;
}
