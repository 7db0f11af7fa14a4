// The debug console with the bus left out: the formatted text goes straight
// to the simulated board's record of what the SMBus receiver got, with the
// carriage return the channel sends before every line feed.
#include <stdarg.h>

#include "debug/debug_print.h"
#include "sim/platform_sim.h"

UINT32 DebugPrint(const CHAR8 *Format, ...) {
  CHAR8 Text[DEBUG_TEXT_SIZE];
  va_list Arguments;
  va_start(Arguments, Format);
  UINT32 Count = FormatDebugText(Text, Format, Arguments);
  va_end(Arguments);
  std::string &Received = sim::Platform::Current().SmbusText;
  for (const CHAR8 *Character = Text; *Character != 0; Character++) {
    if (*Character == '\n') {
      Received.push_back('\r');
    }
    Received.push_back(*Character);
  }
  return Count;
}
