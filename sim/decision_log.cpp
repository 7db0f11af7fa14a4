#include "sim/decision_log.h"

#include "sim/platform_sim.h"

namespace sim {
namespace {

std::vector<NotedDecision> Notes;
const Platform *NotesBoard = nullptr;

}  // namespace

const std::vector<NotedDecision> &NotedDecisions() { return Notes; }

void ClearNotedDecisions() {
  Notes.clear();
  NotesBoard = nullptr;
}

}  // namespace sim

VOID NoteDecision(SETUP_SYNC_DECISION Id, UINT64 Value) {
  sim::Platform &Board = sim::Platform::Current();
  UINTN LogIndex = Board.VariableLog.size();
  // Kept per start: a sweep's millions of passes must not pile up here.
  if (&Board != sim::NotesBoard || (!sim::Notes.empty() && sim::Notes.back().LogIndex > LogIndex)) {
    sim::Notes.clear();
    sim::NotesBoard = &Board;
  }
  sim::Notes.push_back({Id, Value, LogIndex});
}
