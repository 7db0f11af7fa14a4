/*
 * Prints record dumps and ends the run, all through the console helpers. Fail reports a reason and
 * status, then leaves through EndRun like a finished run, but with another code. DumpRecords reads
 * the two records in turn into one static buffer, printing the first before the second overwrites
 * it.
 */
#include "e2e/harness/report.h"

#include "e2e/harness/console.h"
#include "records/records.h"

constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;
constexpr UINTN DUMP_CAPACITY = 1024;

static UINT8 DumpBuffer[DUMP_CAPACITY];

VOID EndRun(UINT8 Code) {
  ConsoleReport(Code == EXIT_FINISHED ? "end" : "harness-failed");
  ConsoleEndLine();
  PortOut8(DEBUG_EXIT_PORT, Code);
  // EndRun is declared noreturn, so control has to stay here if the port write does not stop the
  // machine at once.
  for (;;) {
    __asm__ volatile("pause");
  }
}

VOID Fail(const CHAR8 *Reason, EFI_STATUS Status) {
  ConsoleReport("error ");
  ConsoleText(Reason);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  EndRun(EXIT_HARNESS_FAILED);
}

UINT32 CpuSignature() {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
  __asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(0x80000001), "c"(0));
  return Eax;
}

static VOID DumpRecord(EFI_RUNTIME_SERVICES *Runtime, const CHAR8 *Phase, const CHAR16 *Name, const EFI_GUID &Guid) {
  UINT32 Attributes = 0;
  // Size goes in as the buffer's capacity and comes back as the record's length. A record above
  // 1024 bytes gives an error status, and its line ends there.
  UINTN Size = sizeof(DumpBuffer);
  EFI_STATUS Status = Runtime->GetVariable(Name, &Guid, &Attributes, &Size, DumpBuffer);
  ConsoleReport("dump ");
  ConsoleText(Phase);
  ConsoleText(" ");
  ConsoleText16(Name);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  if (!EFI_ERROR(Status)) {
    ConsoleText(" attr=");
    ConsoleHex(Attributes, 8);
    ConsoleText(" size=");
    ConsoleDecimal(Size);
    ConsoleText(" data=");
    ConsoleBytes(DumpBuffer, Size);
  }
  ConsoleEndLine();
}

VOID DumpRecords(EFI_RUNTIME_SERVICES *Runtime, const CHAR8 *Phase) {
  DumpRecord(Runtime, Phase, SetupVariableName, SetupVariableGuid);
  DumpRecord(Runtime, Phase, AmdSetupVariableName, AmdSetupVariableGuid);
}
