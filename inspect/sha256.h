// SHA-256 (FIPS 180-4), for the manifest of a capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inspect {

class Sha256 {
 public:
  Sha256();
  void Update(const void *Data, size_t Size);
  // Lower-case hexadecimal; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t *Chunk);
  uint32_t State_[8];
  uint8_t Pending_[64];
  size_t PendingSize_ = 0;
  uint64_t Length_ = 0;
};

std::string Sha256Hex(const std::string &Data);

}  // namespace inspect
