// The compiler emits calls to these for struct copies and clears; an
// application without a C library has to bring its own.
#include <stddef.h>

extern "C" void *memset(void *Destination, int Value, size_t Length) {
  volatile unsigned char *Bytes = (volatile unsigned char *)Destination;
  while (Length-- != 0) {
    *Bytes++ = (unsigned char)Value;
  }
  return Destination;
}

extern "C" void *memcpy(void *Destination, const void *Source, size_t Length) {
  volatile unsigned char *To = (volatile unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  while (Length-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}
