// The decisions the drivers' code noted on the simulated board, in order.
#pragma once

#include <vector>

#include "frame/decision.h"

namespace sim {

struct NotedDecision {
  SETUP_SYNC_DECISION Id;
  UINT64 Value;
  // Length of the board's VariableLog when noted: the note came after that
  // many entries.
  UINTN LogIndex;
};

// The notes of the start running now; the board drops them when it
// restarts or goes, as it drops its other logs of a start.
const std::vector<NotedDecision> &NotedDecisions();
void ClearNotedDecisions();

}  // namespace sim
