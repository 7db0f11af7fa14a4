// setupsync-inspect over images built with one rule altered (the patches
// in tests/inspect/altered_rules/): the gate also admits family 19h models 20h-2Fh,
// and the probe tries the bridge chain from 0:1.2 before 0:1.1. The
// explanation must follow those decisions, which a second telling of the
// drivers' rules in the tool would contradict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "inspect/engine.h"
#include "inspect/report.h"
#include "tests/inspect/trees.h"

using inspect_test::TempTree;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct AlteredCase {
  const char *Name;
  uint32_t Signature;
  std::function<void(TempTree &)> Lay;
  const char *Driver;
  // Every one must appear in the gate's reasoning or in some note.
  std::vector<std::string> Says;
  // What the unaltered rules would have made the tool say.
  std::vector<std::string> Unsaid;
};

void CardBehind011(TempTree &Tree) {
  Tree.PlaceFunction(0, 1, 1, {{0x0B, 0x06}, {0x19, 1}});
  Tree.PlaceFunction(1, 0, 0, {{0x0B, 0x03}});
}

const AlteredCase Cases[] = {
    {"GateAdmitsFamily19h",
     inspect_test::MAIN_SIGNATURE,
     [](TempTree &Tree) {
       Tree.WriteSetup(inspect_test::QuietSetup());
       Tree.WriteAmdSetup(inspect_test::QuietAmdSetup(inspect_test::LAYOUT_B_SIZE));
     },
     "SetupSyncAltDxe",
     {"the masked signature 0x00A20F00 is one of", "SetupSyncAltDxe registers the option copy"},
     {"is neither", "SetupSyncDxe registers the option copy"}},
    // Family 17h model 10h: outside the alternate set under both rules.
    {"ProbeTriesTheChainFirst",
     0x00810F10,
     [](TempTree &Tree) {
       Tree.WriteSetup(inspect_test::QuietSetup());
       Tree.WriteAmdSetup(inspect_test::QuietAmdSetup(inspect_test::LAYOUT_A_SIZE));
       CardBehind011(Tree);
     },
     "SetupSyncDxe",
     {"an external display controller was found behind 0:1.1 (display controller at 1:0.0)",
      "switches the integrated graphics off"},
     {"bridge chain"}},
};

void PrintTo(const AlteredCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectAlteredRule : public ::testing::TestWithParam<AlteredCase> {};

TEST_P(InspectAlteredRule, ExplanationFollowsTheDecision) {
  const AlteredCase &Case = GetParam();
  TempTree Tree;
  Tree.WriteSignature(Case.Signature);
  Case.Lay(Tree);
  inspect::Prediction Result = inspect_test::PredictTree(Tree);
  inspect::Analysis Facts = inspect::Analyze(Result);

  EXPECT_EQ(Facts.Driver, Case.Driver);
  std::string Said = Facts.GateText;
  for (const std::string &Note : Facts.Notes) {
    Said += "\n" + Note;
  }
  for (const std::string &Phrase : Case.Says) {
    EXPECT_THAT(Said, HasSubstr(Phrase));
  }
  for (const std::string &Phrase : Case.Unsaid) {
    EXPECT_THAT(Said, Not(HasSubstr(Phrase)));
  }
}

INSTANTIATE_TEST_SUITE_P(Altered, InspectAlteredRule, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<AlteredCase> &Info) { return Info.param.Name; });

// The altered probe did read 0:1.2's secondary bus number before finding the
// card behind 0:1.1: "it read 0:1.2, so the card is behind the chain" is the
// inference the tool no longer makes.
TEST(InspectAlteredProbe, ReadsTheChainBeforeFindingTheCardBehind011) {
  TempTree Tree;
  Tree.WriteSignature(0x00810F10);
  Tree.WriteSetup(inspect_test::QuietSetup());
  Tree.WriteAmdSetup(inspect_test::QuietAmdSetup(inspect_test::LAYOUT_A_SIZE));
  CardBehind011(Tree);
  inspect::Prediction Result = inspect_test::PredictTree(Tree);
  bool ChainRead = false;
  for (const inspect::PciReadRecord &Read : Result.First.PciReads) {
    ChainRead = ChainRead || (Read.Bus == 0 && Read.Device == 1 && Read.Function == 2 && Read.Register == 0x19);
  }
  EXPECT_TRUE(ChainRead);
  ASSERT_TRUE(inspect::Analyze(Result).ExternalDisplay.has_value());
  EXPECT_TRUE(*inspect::Analyze(Result).ExternalDisplay);
}

}  // namespace
