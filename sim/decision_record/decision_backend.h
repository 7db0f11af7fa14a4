// Recording backend of frame/decision.h, for the host simulation and the
// inspector: every note is kept in order (sim/decision_log.h).
#pragma once

VOID NoteDecision(SETUP_SYNC_DECISION Id, UINT64 Value);
