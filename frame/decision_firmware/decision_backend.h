// Firmware backend of frame/decision.h: nothing is noted, and the calls and
// the values computed only for them vanish from the images.
#pragma once

__attribute__((always_inline)) inline VOID NoteDecision(SETUP_SYNC_DECISION Id, UINT64 Value) {
  (VOID) Id;
  (VOID) Value;
}
