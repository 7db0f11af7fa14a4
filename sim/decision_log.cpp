/*
 * Keeps decision notes in one process-wide list, each stamped with the current board's VariableLog
 * length so the two can be interleaved.
 */
#include "sim/decision_log.h"

#include "sim/platform_sim.h"

namespace sim {
namespace {

std::vector<NotedDecision> Notes;

}  // namespace

const std::vector<NotedDecision> &NotedDecisions() { return Notes; }

void ClearNotedDecisions() { Notes.clear(); }

}  // namespace sim

VOID NoteDecision(SETUP_SYNC_DECISION Id, UINT64 Value) {
  sim::Notes.push_back({Id, Value, sim::Platform::Current().VariableLog.size()});
}
