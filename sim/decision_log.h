// A decision the drivers' code noted on the simulated board; the board
// keeps them in order (Platform::Decisions).
#pragma once

#include "frame/decision.h"
#include "frame/uefi.h"

namespace sim {

struct NotedDecision {
  SETUP_SYNC_DECISION Id;
  UINT64 Value;
  // Length of the board's VariableLog when noted: the note came after that
  // many entries.
  UINTN LogIndex;
};

}  // namespace sim
