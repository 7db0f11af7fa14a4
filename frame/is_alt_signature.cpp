#include "frame/decision.h"
#include "frame/driver_entry.h"
#include "frame/services.h"

BOOLEAN IsAltSignature() {
  UINT32 Signature = CpuidEax(CPUID_EXTENDED_SIGNATURE) & SIGNATURE_MASK;
  BOOLEAN Alt = Signature == ALT_SIGNATURE_FAMILY_15H_60H || Signature == ALT_SIGNATURE_FAMILY_17H_00H;
  NoteDecision(SetupSyncDecisionProcessorGate, ProcessorGateNote(Signature, Alt));
  return Alt;
}
