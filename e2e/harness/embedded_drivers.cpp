/*
 * Carries both driver images in the harness's read-only data and hands them out by index. The
 * assembler copies each file between a Start and an End label, and the distance between the labels
 * is the image size.
 */
#include "e2e/harness/embedded_drivers.h"

#include "e2e/harness/variable_hooks.h"

// The closing .text switches sections back, so code the compiler emits next does not land in
// .rdata.
#define E2E_EMBED(Symbol, Path)           \
  __asm__(                                \
      ".section .rdata,\"dr\"\n"          \
      ".p2align 4\n"                      \
      ".globl " #Symbol "Start\n" #Symbol \
      "Start:\n"                          \
      ".incbin \"" Path                   \
      "\"\n"                              \
      ".globl " #Symbol "End\n" #Symbol   \
      "End:\n"                            \
      ".text\n");                         \
  extern "C" const UINT8 Symbol##Start[]; \
  extern "C" const UINT8 Symbol##End[];

E2E_EMBED(SetupSyncDxeImage, E2E_SETUP_SYNC_DXE_IMAGE)
E2E_EMBED(SetupSyncAltDxeImage, E2E_SETUP_SYNC_ALT_DXE_IMAGE)

static_assert(WATCHED_DRIVER_COUNT == 2, "one image per watched driver");

// An index other than 0 yields the second image.
EMBEDDED_IMAGE EmbeddedDriverImage(UINTN Driver) {
  if (Driver == 0) {
    return {SetupSyncDxeImageStart, (UINTN)(SetupSyncDxeImageEnd - SetupSyncDxeImageStart)};
  }
  return {SetupSyncAltDxeImageStart, (UINTN)(SetupSyncAltDxeImageEnd - SetupSyncAltDxeImageStart)};
}
