// Every firmware call of a start answering a failure or a warning, one at a
// time, and a power cut before every one of them: whatever happens, the
// start keeps the record rules, and the starts after it settle where an
// undisturbed start settles.
#include "sim/fault_plan.h"
#include "tests/drivers/sweep.h"

using ::testing::ElementsAreArray;

namespace {

using sweep::Scenario;
using sweep::Staged;

// The statuses each service is made to answer: an error, which does none
// of the call's work, and a warning, which does all of it.
std::vector<EFI_STATUS> StatusesFor(const std::string &Service) {
  std::vector<EFI_STATUS> Statuses = {EFI_DEVICE_ERROR, EFI_WARN_WRITE_FAILURE};
  if (Service == "AllocatePool" || Service == "CreateEvent" || Service == "RegisterProtocolNotify" ||
      Service == "SetVariable") {
    Statuses.push_back(EFI_OUT_OF_RESOURCES);
  }
  return Statuses;
}

bool SameRecords(const Staged &A, const Staged &B) { return A.Setup == B.Setup && A.AmdSetup == B.AmdSetup; }

// The undisturbed start: its firmware calls, and the records the starts
// after it settle on.
struct Uncut {
  std::vector<std::string> Services;
  std::vector<std::string> Lines;
  Staged Settled;
};

Uncut RunUncut(const Scenario &Case) {
  Uncut Result;
  sim::FaultPlan Plan;
  sim::Platform Board;
  Board.Faults = &Plan;
  Staged Records = sweep::StageScenario(Board, Case);
  sweep::StartRecord Start = sweep::RunStart(Board);
  EXPECT_TRUE(sweep::StartKeepsTheRules(Board, Start, Records));
  Result.Services = Plan.Services();
  Result.Lines = sweep::FirmwareCallLines(Board);
  EXPECT_EQ(Result.Services.size(), Result.Lines.size());
  EXPECT_TRUE(sweep::RecordsInAgreement(Board, Case.Found));
  sweep::PowerCycle(Board);
  sweep::RunStart(Board);
  EXPECT_TRUE(sweep::QuietStart(Board));
  Result.Settled = sweep::StoredRecords(Board);
  return Result;
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario> &Info) { return Info.param.Name; }

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, AnyOneCallFailingStillEndsInAgreementAndThenQuiet) {
  const Scenario &Case = GetParam();
  Uncut Reference = RunUncut(Case);
  ASSERT_FALSE(HasFailure());
  size_t Runs = 0;
  for (size_t Index = 0; Index < Reference.Services.size(); Index++) {
    for (EFI_STATUS Status : StatusesFor(Reference.Services[Index])) {
      SCOPED_TRACE("call " + std::to_string(Index) + " \"" + Reference.Lines[Index] + "\" answers " +
                   sim::StatusName(Status));
      sim::FaultPlan Plan;
      sim::Platform Board;
      Board.Faults = &Plan;
      Staged Records = sweep::StageScenario(Board, Case);
      Plan.AnswerAt(Index, Status);
      sweep::StartRecord Start = sweep::RunStart(Board);
      EXPECT_TRUE(sweep::StartKeepsTheRules(Board, Start, Records));

      sweep::PowerCycle(Board);
      Start = sweep::RunStart(Board);
      EXPECT_TRUE(sweep::StartKeepsTheRules(Board, Start, Records));
      EXPECT_TRUE(sweep::RecordsInAgreement(Board, Case.Found));
      EXPECT_TRUE(SameRecords(sweep::StoredRecords(Board), Reference.Settled)) << "settled elsewhere";

      sweep::PowerCycle(Board);
      sweep::RunStart(Board);
      EXPECT_TRUE(sweep::QuietStart(Board));
      Runs++;
      if (HasFailure()) {
        return;
      }
    }
  }
  RecordProperty("runs", (int)Runs);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(sweep::ScenariosOfThisImage()), ScenarioName);

// Places where a power cut loses something for good: none is left. A cut
// that settles anywhere other than where the undisturbed start settles
// fails the sweep unless it is named here.
struct Window {
  const char *Scenario;
  const char *Before;
  const char *After;
};

const std::vector<Window> WindowsThatCannotConverge = {};

std::string Describe(const char *Scenario, const std::string &Before, const std::string &After) {
  return std::string(Scenario) + ": between \"" + Before + "\" and \"" + After + "\"";
}

std::string Call(const std::string &Line) {
  // The call and its record, without the attributes and size it passed.
  size_t Cut = Line.find(" attributes=");
  return Cut == std::string::npos ? Line : Line.substr(0, Cut);
}

constexpr int STARTS_TO_SETTLE = 4;

class PowerCutSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCutSweep, StartsAfterACutSettleAsTheUncutOnesDo) {
  const Scenario &Case = GetParam();
  Uncut Reference = RunUncut(Case);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> Diverging;
  for (size_t Index = 0; Index < Reference.Services.size(); Index++) {
    std::string Before = Index == 0 ? std::string("the start") : Call(Reference.Lines[Index - 1]);
    std::string After = Call(Reference.Lines[Index]);
    SCOPED_TRACE("power cut before call " + std::to_string(Index) + " \"" + Reference.Lines[Index] + "\"");
    sim::FaultPlan Plan;
    sim::Platform Board;
    Board.Faults = &Plan;
    Staged Records = sweep::StageScenario(Board, Case);
    Plan.CutPowerAt(Index);
    sweep::StartRecord Start = sweep::RunStart(Board);
    ASSERT_TRUE(Board.Down);
    ASSERT_EQ(Board.Calls.back(), "PowerCut");
    EXPECT_TRUE(sweep::StartKeepsTheRules(Board, Start, Records));

    int Starts = 0;
    do {
      sweep::PowerCycle(Board);
      Start = sweep::RunStart(Board);
      EXPECT_TRUE(sweep::StartKeepsTheRules(Board, Start, Records));
      Starts++;
    } while (!sweep::QuietStart(Board) && Starts < STARTS_TO_SETTLE);
    EXPECT_TRUE(sweep::QuietStart(Board)) << "still not quiet after " << Starts << " starts";

    Staged Settled = sweep::StoredRecords(Board);
    if (!SameRecords(Settled, Reference.Settled)) {
      Diverging.push_back(Describe(Case.Name, Before, After));
    } else {
      EXPECT_TRUE(sweep::RecordsInAgreement(Board, Case.Found));
    }
    if (HasFailure()) {
      return;
    }
  }
  std::vector<std::string> Expected;
  for (const Window &Known : WindowsThatCannotConverge) {
    if (Known.Scenario == std::string(Case.Name)) {
      Expected.push_back(Describe(Known.Scenario, Known.Before, Known.After));
    }
  }
  EXPECT_THAT(Diverging, ElementsAreArray(Expected));
  RecordProperty("runs", (int)Reference.Services.size());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCutSweep, ::testing::ValuesIn(sweep::ScenariosOfThisImage()), ScenarioName);

}  // namespace
