// Small formatting helpers the three report forms share.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "frame/uefi.h"

namespace inspect {

inline std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char *Pattern, ...) {
  char Text[1024];
  va_list Arguments;
  va_start(Arguments, Pattern);
  std::vsnprintf(Text, sizeof(Text), Pattern, Arguments);
  va_end(Arguments);
  return Text;
}

// A byte as the records' users know it: decimal, the hexadecimal beside.
inline std::string ByteValue(unsigned Value) { return Format("%u (0x%02X)", Value, Value); }

inline std::string Location(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return Format("%X:%X.%X", Bus, Device, Function);
}

}  // namespace inspect
