// The compiler emits calls to these for record copies and clears; the image
// has no C library to supply them. String instructions keep them a few
// bytes long and stop the compiler from turning a byte loop back into a
// call to itself.
#include <stddef.h>

extern "C" void *memset(void *Destination, int Value, size_t Length) {
  void *Cursor = Destination;
  __asm__ volatile("rep stosb" : "+D"(Cursor), "+c"(Length) : "a"(Value) : "memory");
  return Destination;
}

extern "C" void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *To = Destination;
  __asm__ volatile("rep movsb" : "+D"(To), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}
