// Report lines both test images share: record dumps, the processor
// signature, and the end of the run through the isa-debug-exit port.
#pragma once

#include "frame/uefi.h"

// QEMU exits with (value << 1) | 1: 33 for a finished run, 35 for a test
// image that could not do its part.
constexpr UINT8 EXIT_FINISHED = 0x10;
constexpr UINT8 EXIT_HARNESS_FAILED = 0x11;

[[noreturn]] VOID EndRun(UINT8 Code);
[[noreturn]] VOID Fail(const CHAR8 *Reason, EFI_STATUS Status);

UINT32 CpuSignature();
// One "dump" line per record: status, and attributes, size and bytes when read.
VOID DumpRecords(EFI_RUNTIME_SERVICES *Runtime, const CHAR8 *Phase);
