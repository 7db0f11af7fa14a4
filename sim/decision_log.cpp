// The decision backend of the host builds: each note goes to the board the
// code runs on.
#include "sim/decision_log.h"

#include "sim/platform_sim.h"

VOID NoteDecision(SETUP_SYNC_DECISION Id, UINT64 Value) {
  sim::Platform &Board = sim::Platform::Current();
  Board.Decisions.push_back({Id, Value, Board.VariableLog.size()});
}
