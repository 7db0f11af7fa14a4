#include "frame/driver_entry.h"
#include "frame/services.h"

// Base family, extended model and extended family: one family and a block
// of sixteen models, whatever the stepping.
constexpr UINT32 SIGNATURE_MASK = 0x0FFF0F00;
// AMD family 15h models 60h-6Fh.
constexpr UINT32 ALT_SIGNATURE_FAMILY_15H_60H = 0x00660F00;
// AMD family 17h models 00h-0Fh.
constexpr UINT32 ALT_SIGNATURE_FAMILY_17H_00H = 0x00800F00;

BOOLEAN IsAltSignature() {
  UINT32 Signature = CpuidEax(CPUID_EXTENDED_SIGNATURE) & SIGNATURE_MASK;
  return Signature == ALT_SIGNATURE_FAMILY_15H_60H || Signature == ALT_SIGNATURE_FAMILY_17H_00H;
}
