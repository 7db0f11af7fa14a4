/*
 * Computes SHA-256 over data that may arrive in pieces and returns the digest as hexadecimal text.
 * Update gathers input in Pending_ and passes each full 64 bytes to Block, which mixes them into
 * the eight words of State_. HexDigest pads the message by way of Update and then prints State_,
 * so it must be the last call on an object.
 */
#include "inspect/sha256.h"

#include <cstring>

namespace inspect {
namespace {

const uint32_t ROUND[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Count must lie between 1 and 31: at 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
uint32_t Rotate(uint32_t Value, int Count) { return (Value >> Count) | (Value << (32 - Count)); }

}  // namespace

Sha256::Sha256() {
  const uint32_t Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(State_, Initial, sizeof(State_));
}

void Sha256::Block(const uint8_t *Chunk) {
  uint32_t W[64];
  for (int Index = 0; Index < 16; Index++) {
    W[Index] = ((uint32_t)Chunk[4 * Index] << 24) | ((uint32_t)Chunk[4 * Index + 1] << 16) |
               ((uint32_t)Chunk[4 * Index + 2] << 8) | (uint32_t)Chunk[4 * Index + 3];
  }
  // Each further word mixes four earlier ones, the nearest two back, so the words must be filled
  // in ascending order; sums wrap modulo 2^32.
  for (int Index = 16; Index < 64; Index++) {
    uint32_t S0 = Rotate(W[Index - 15], 7) ^ Rotate(W[Index - 15], 18) ^ (W[Index - 15] >> 3);
    uint32_t S1 = Rotate(W[Index - 2], 17) ^ Rotate(W[Index - 2], 19) ^ (W[Index - 2] >> 10);
    W[Index] = W[Index - 16] + S0 + W[Index - 7] + S1;
  }
  uint32_t A = State_[0], B = State_[1], C = State_[2], D = State_[3];
  uint32_t E = State_[4], F = State_[5], G = State_[6], H = State_[7];
  for (int Index = 0; Index < 64; Index++) {
    uint32_t S1 = Rotate(E, 6) ^ Rotate(E, 11) ^ Rotate(E, 25);
    uint32_t Choose = (E & F) ^ (~E & G);
    uint32_t T1 = H + S1 + Choose + ROUND[Index] + W[Index];
    uint32_t S0 = Rotate(A, 2) ^ Rotate(A, 13) ^ Rotate(A, 22);
    uint32_t Majority = (A & B) ^ (A & C) ^ (B & C);
    uint32_t T2 = S0 + Majority;
    // Moved from H down to A, so that each value is passed on before its variable is overwritten.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  State_[0] += A;
  State_[1] += B;
  State_[2] += C;
  State_[3] += D;
  State_[4] += E;
  State_[5] += F;
  State_[6] += G;
  State_[7] += H;
}

void Sha256::Update(const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  Length_ += Size;
  while (Size > 0) {
    // Takes what fits: with 10 bytes pending and 100 given, 54 complete a block and the other 46
    // stay pending.
    size_t Take = 64 - PendingSize_ < Size ? 64 - PendingSize_ : Size;
    std::memcpy(Pending_ + PendingSize_, Bytes, Take);
    PendingSize_ += Take;
    Bytes += Take;
    Size -= Take;
    if (PendingSize_ == 64) {
      Block(Pending_);
      PendingSize_ = 0;
    }
  }
}

std::string Sha256::HexDigest() {
  // Taken before the padding, since Update adds padding bytes to Length_ too.
  uint64_t Bits = Length_ * 8;
  uint8_t Pad = 0x80;
  Update(&Pad, 1);
  uint8_t Zero = 0;
  // Leaves exactly 8 bytes for the length. After a 3-byte message, 0x80 makes 4 pending and 52
  // zeros follow; with 60 pending, the padding fills that block and runs on to 56 in the next.
  while (PendingSize_ != 56) {
    Update(&Zero, 1);
  }
  uint8_t Tail[8];
  for (int Index = 0; Index < 8; Index++) {
    Tail[Index] = (uint8_t)(Bits >> (56 - 8 * Index));
  }
  Update(Tail, 8);
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (uint32_t Word : State_) {
    for (int Shift = 28; Shift >= 0; Shift -= 4) {
      Text.push_back(Digits[(Word >> Shift) & 0xF]);
    }
  }
  return Text;
}

std::string Sha256Hex(const std::string &Data) {
  Sha256 Hash;
  Hash.Update(Data.data(), Data.size());
  return Hash.HexDigest();
}

}  // namespace inspect
