// Captured trees for the inspector's tests: a temporary directory laid out
// as efivarfs and sysfs are on a live system, with records that agree
// unless a test says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inspect/engine.h"

namespace inspect_test {

using Bytes = std::vector<uint8_t>;

constexpr size_t SETUP_SIZE = 498;
constexpr size_t LAYOUT_A_SIZE = 361;
constexpr size_t LAYOUT_B_SIZE = 402;
constexpr uint32_t ATTRIBUTES = 0x7;
constexpr uint32_t MAIN_SIGNATURE = 0x00A20F10;
constexpr uint32_t ALT_SIGNATURE = 0x00800F82;

// Agreeing records: no start over them changes anything.
Bytes QuietSetup();
Bytes QuietAmdSetup(size_t Size);

// Where a tree lives: the user's TMPDIR, or the system's shared /tmp for
// a tree another user must reach (a TMPDIR of one's own may be closed to
// others, as may the checkout).
enum class Reach { Owner, AnyUser };

class TempTree {
 public:
  explicit TempTree(Reach Who = Reach::Owner);
  ~TempTree();
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::string &Root() const { return Root_; }
  void WriteFile(const std::string &Relative, const Bytes &Content);
  void WriteText(const std::string &Relative, const std::string &Content);
  void MakeDirectory(const std::string &Relative);
  void WriteVariable(const std::string &Name, const Bytes &Data, uint32_t Attributes = ATTRIBUTES);
  void WriteSetup(const Bytes &Data) { WriteVariable("Setup", Data); }
  void WriteAmdSetup(const Bytes &Data) { WriteVariable("AmdSetup", Data); }
  // A present function with a 64-byte header holding the given registers.
  void PlaceFunction(int Bus, int Device, int Function, const std::map<int, uint8_t> &Registers);
  void WriteSignature(uint32_t Signature);

 private:
  std::string Root_;
};

// What the inspector predicts from a laid-out tree, with the signature the
// tree gives.
inspect::Prediction PredictTree(const TempTree &Tree);

}  // namespace inspect_test
