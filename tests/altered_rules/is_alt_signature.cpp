// The processor gate with one rule altered, built only into the inspector
// test that shows explanations follow what the drivers decided: family 19h
// models 20h-2Fh count as alternate too.
#include "frame/decision.h"
#include "frame/driver_entry.h"
#include "frame/services.h"

constexpr UINT32 ALTERED_ALT_SIGNATURE_FAMILY_19H_20H = 0x00A20F00;

BOOLEAN IsAltSignature() {
  UINT32 Signature = CpuidEax(CPUID_EXTENDED_SIGNATURE) & SIGNATURE_MASK;
  BOOLEAN Alt = Signature == ALT_SIGNATURE_FAMILY_15H_60H || Signature == ALT_SIGNATURE_FAMILY_17H_00H ||
                Signature == ALTERED_ALT_SIGNATURE_FAMILY_19H_20H;
  NoteDecision(SetupSyncDecisionProcessorGate, ((UINT64)Alt << 32) | Signature);
  return Alt;
}
