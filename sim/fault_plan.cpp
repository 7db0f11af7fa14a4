/*
 * Each call's number is the length of the service log before the call is appended, so a planned
 * answer or power cut lands on one call, counted from zero.
 */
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

bool FaultPlan::Answers(const std::string &Service, EFI_STATUS &Status) {
  UINTN Index = Services_.size();
  Services_.push_back(Service);
  if (Index != AnswerAt_) {
    return false;
  }
  Status = Status_;
  return true;
}

}  // namespace sim
