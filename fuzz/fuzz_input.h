// Shared by the fuzz targets: a front-to-back reader over the input that
// answers zero once the input is used up, so every input is a valid case,
// and a property check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(Condition, Message)                                                                        \
  do {                                                                                                        \
    if (!(Condition)) {                                                                                       \
      std::fprintf(stderr, "property violated: %s [%s] at %s:%d\n", Message, #Condition, __FILE__, __LINE__); \
      std::abort();                                                                                           \
    }                                                                                                         \
  } while (0)

namespace fuzz {

class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}

  bool Empty() const { return Position_ >= Size_; }
  size_t Remaining() const { return Empty() ? 0 : Size_ - Position_; }
  const uint8_t *Here() const { return Data_ + Position_; }
  void Skip(size_t Count) { Position_ += Count < Remaining() ? Count : Remaining(); }

  uint8_t U8() { return Empty() ? 0 : Data_[Position_++]; }
  uint16_t U16() { return (uint16_t)(U8() | (U8() << 8)); }
  uint32_t U32() { return (uint32_t)U16() | ((uint32_t)U16() << 16); }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Position_ = 0;
};

}  // namespace fuzz
