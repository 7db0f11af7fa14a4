// A planned fault for one start of the simulated board: every firmware
// service call is numbered from zero as it arrives; one of them can answer a
// chosen status, or the power can fail just before one of them. Installed on
// a board through its Faults hook.
#pragma once

#include <string>
#include <vector>

#include "frame/uefi.h"
#include "sim/platform_sim.h"

namespace sim {

class FaultPlan final : public ServiceFaults {
 public:
  static constexpr UINTN NEVER = ~(UINTN)0;

  // Call Index answers Status. An error does none of the call's work, a
  // warning does all of it.
  VOID AnswerAt(UINTN Index, EFI_STATUS Status);
  // The power fails before call Index: it never happens, nor does anything
  // after it in this start.
  VOID CutPowerAt(UINTN Index);
  // Counting starts again from zero with no fault planned.
  VOID Clear();

  // Whether the power fails before the call about to be made.
  bool CutsNext() const override { return Services_.size() == CutAt_; }
  // Numbers the call; TRUE, with Status set, when it is the one to answer.
  bool Answers(const std::string &Service, EFI_STATUS &Status) override;

  // The services called so far, in order.
  const std::vector<std::string> &Services() const { return Services_; }

 private:
  UINTN AnswerAt_ = NEVER;
  EFI_STATUS Status_ = EFI_SUCCESS;
  UINTN CutAt_ = NEVER;
  std::vector<std::string> Services_;
};

}  // namespace sim
