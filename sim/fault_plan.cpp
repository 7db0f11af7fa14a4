#include "sim/fault_plan.h"

namespace sim {

VOID FaultPlan::AnswerAt(UINTN Index, EFI_STATUS Status) {
  AnswerAt_ = Index;
  Status_ = Status;
}

VOID FaultPlan::CutPowerAt(UINTN Index) { CutAt_ = Index; }

VOID FaultPlan::Clear() {
  AnswerAt_ = NEVER;
  Status_ = EFI_SUCCESS;
  CutAt_ = NEVER;
  Services_.clear();
}

FaultPlan::Action FaultPlan::Next(const std::string &Service, EFI_STATUS &Status) {
  UINTN Index = Services_.size();
  if (Index == CutAt_) {
    return Action::CutPower;
  }
  Services_.push_back(Service);
  if (Index == AnswerAt_) {
    Status = Status_;
    return Action::Answer;
  }
  return Action::Proceed;
}

}  // namespace sim
