// The debug console with the bus left out: the product's own DebugPrint
// formats and sends, and each character it sends goes straight to the
// simulated board's record of what the SMBus receiver got.
#include "debug/debug_print.h"
#include "sim/platform_sim.h"

VOID SmbusSendByte(UINT8 Character) { sim::Platform::Current().SmbusText.push_back((char)Character); }
