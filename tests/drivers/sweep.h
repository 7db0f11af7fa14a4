// Whole starts of the driver under test on fresh simulated boards, as the
// firmware runs them, with the checks every start must pass whatever the
// firmware answered: the scenario table, the start runner and the
// invariants that the fault-injection and power-cut sweeps share.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/drivers/board.h"

namespace sweep {

// A board state the sweeps start from: both records and the hardware.
struct Scenario {
  const char *Name;
  // Which image serves it: the alternate processors' or every other one.
  bool Alternate;
  // From records in full agreement (see InAgreementSetup) to the scenario's.
  void (*Arrange)(Bytes &Setup, Bytes &AmdSetup);
  // Places the display controllers the probe can find.
  void (*Fit)(sim::Platform &Board);
  // Whether one of them is an external display controller.
  UINT8 Found;
};

void PrintTo(const Scenario &Case, std::ostream *Out);

// The scenarios this image serves.
std::vector<Scenario> ScenariosOfThisImage();

// Records in agreement in the rules' sense, the linked option included in
// "AmdSetup": a start over them does nothing.
Bytes InAgreementSetup();
Bytes InAgreementAmdSetup();

struct Staged {
  Bytes Setup;
  Bytes AmdSetup;
};

Staged StageScenario(sim::Platform &Board, const Scenario &Case);

// A use of the services that firmware does not allow fails the test.
VOID FailOnMisuse(sim::Platform &Board);

// One start: the image is loaded and its entry called, then the Metronome
// architectural protocol and a PCI I/O instance are installed. A power cut
// ends it anywhere.
struct StartRecord {
  bool EntryReturned = false;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
};

StartRecord RunStart(sim::Platform &Board);

// The image loaded and its entry called, nothing installed yet.
StartRecord StartImage(sim::Platform &Board);

// The next start: what a reset keeps, with no fault planned.
VOID PowerCycle(sim::Platform &Board);

// Variable and reset lines of the firmware calls, numbered as the fault plan
// numbers them.
std::vector<std::string> FirmwareCallLines(const sim::Platform &Board);

// The records as the store holds them now.
Staged StoredRecords(const sim::Platform &Board);

// Invariants of every start, faulty or not.
// A pass restarts only when every record it wrote was stored: the last
// write of each record in the pass succeeded.
::testing::AssertionResult NoRestartAfterAFailedWrite(const sim::Platform &Board);
::testing::AssertionResult WritesOnlyWhatThePassReadWhole(const sim::Platform &Board);
// A pass that changes "Setup" writes "AmdSetup" after it: the vendor's
// record never holds a change whose "Setup" side a power cut could lose.
::testing::AssertionResult SetupChangesGoBeforeAmdSetup(const sim::Platform &Board);
::testing::AssertionResult OpaqueBytesComeBackAsRead(const sim::Platform &Board, const Staged &Records);
::testing::AssertionResult NoEventOpenForAFailedEntry(const sim::Platform &Board, const StartRecord &Start);

// Invariants of the records between starts.
// The rules' agreement: the linked option (in both records), the custom
// P-state, and the graphics settings for what the probe finds.
::testing::AssertionResult RecordsInAgreement(const sim::Platform &Board, UINT8 Found);
::testing::AssertionResult QuietStart(const sim::Platform &Board);

// All the invariants of one start at once.
::testing::AssertionResult StartKeepsTheRules(const sim::Platform &Board, const StartRecord &Start,
                                              const Staged &Records);

}  // namespace sweep
