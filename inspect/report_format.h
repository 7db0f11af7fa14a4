// Small formatting helpers the three report forms share.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "frame/uefi.h"

namespace inspect {

inline std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));
// Sized by a first pass, so nothing is ever cut.
inline std::string Format(const char *Pattern, ...) {
  va_list Arguments;
  va_start(Arguments, Pattern);
  va_list Again;
  va_copy(Again, Arguments);
  int Length = std::vsnprintf(nullptr, 0, Pattern, Arguments);
  va_end(Arguments);
  std::string Text(Length > 0 ? (size_t)Length : 0, '\0');
  if (Length > 0) {
    std::vsnprintf(Text.data(), Text.size() + 1, Pattern, Again);
  }
  va_end(Again);
  return Text;
}

// A byte as the records' users know it: decimal, the hexadecimal beside.
inline std::string ByteValue(unsigned Value) { return Format("%u (0x%02X)", Value, Value); }

inline std::string Location(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return Format("%X:%X.%X", Bus, Device, Function);
}

}  // namespace inspect
