/*
 * Turns the bytes handed over through fw_cfg into a SCENARIO and stores its records as UEFI
 * variables. ReadScenario copies the planted registers, but Setup and AmdSetup only point into the
 * static ScenarioBytes, so another read would change the bytes behind an earlier scenario.
 * StageRecords needs a scenario for which ReadScenario returned TRUE.
 */
#include "e2e/harness/scenario.h"

#include "e2e/harness/console.h"
#include "e2e/harness/fw_cfg.h"
#include "e2e/harness/report.h"
#include "records/records.h"

constexpr const CHAR8 *SCENARIO_FILE = "opt/setupsync/scenario";
constexpr UINTN SCENARIO_CAPACITY = 4096;
constexpr UINTN SCENARIO_HEADER_SIZE = 12;
constexpr UINTN PLANTED_REGISTER_SIZE = 6;

constexpr UINT32 STORED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

static UINT8 ScenarioBytes[SCENARIO_CAPACITY];

// Low byte first: the bytes 0x34 0x12 give 0x1234.
static UINT16 Le16(const UINT8 *Bytes) { return (UINT16)(Bytes[0] | (Bytes[1] << 8)); }

BOOLEAN ReadScenario(SCENARIO *Scenario) {
  UINTN Size = FwCfgReadFile(SCENARIO_FILE, ScenarioBytes, sizeof(ScenarioBytes));
  const UINT8 *Bytes = ScenarioBytes;
  if (Size < SCENARIO_HEADER_SIZE || Bytes[0] != 'S' || Bytes[1] != 'S' || Bytes[2] != 'E' || Bytes[3] != '2') {
    return FALSE;
  }
  Scenario->Mode = Bytes[4];
  Scenario->Flags = Bytes[5];
  Scenario->SetupSize = Le16(Bytes + 6);
  Scenario->AmdSetupSize = Le16(Bytes + 8);
  Scenario->RegisterCount = Le16(Bytes + 10);
  // The lengths must account for the file exactly: records of 100 and 50 bytes with 2 registers
  // need 12 + 100 + 50 + 12 = 174 bytes.
  UINTN Needed = SCENARIO_HEADER_SIZE + Scenario->SetupSize + Scenario->AmdSetupSize +
                 Scenario->RegisterCount * PLANTED_REGISTER_SIZE;
  // The count limit keeps the loop below inside Registers. The sizes and the count are already
  // written when this returns FALSE, so the caller must not use them.
  if (Needed != Size || Scenario->RegisterCount > MAX_PLANTED_REGISTERS) {
    return FALSE;
  }
  Scenario->Setup = Bytes + SCENARIO_HEADER_SIZE;
  Scenario->AmdSetup = Scenario->Setup + Scenario->SetupSize;
  const UINT8 *Register = Scenario->AmdSetup + Scenario->AmdSetupSize;
  for (UINTN Index = 0; Index < Scenario->RegisterCount; Index++, Register += PLANTED_REGISTER_SIZE) {
    // The register number takes two bytes: 00 18 03 E4 01 7F is bus 0, device 0x18, function 3,
    // register 0x1E4, value 0x7F.
    Scenario->Registers[Index] = {Register[0], Register[1], Register[2], Le16(Register + 3), Register[5]};
  }
  return TRUE;
}

static VOID StageRecord(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Name, const EFI_GUID &Guid, BOOLEAN Wanted,
                        const UINT8 *Bytes, UINTN Size, BOOLEAN Replace) {
  ConsoleReport("stage ");
  ConsoleText16(Name);
  if (Replace) {
    // Size 0 without attributes deletes the variable. If none is stored, the call changes nothing.
    Runtime->SetVariable(Name, &Guid, 0, 0, nullptr);
  } else {
    UINTN Stored = 0;
    // A probe without a buffer: a stored record answers EFI_BUFFER_TOO_SMALL. Any status but
    // EFI_NOT_FOUND counts as stored, so the record is left alone.
    if (Runtime->GetVariable(Name, &Guid, nullptr, &Stored, nullptr) != EFI_NOT_FOUND) {
      ConsoleText(" kept");
      ConsoleEndLine();
      return;
    }
  }
  // Checked after the deletion, so with Replace an unwanted record ends up absent even if an
  // earlier start stored it.
  if (!Wanted) {
    ConsoleText(" missing");
    ConsoleEndLine();
    return;
  }
  EFI_STATUS Status = Runtime->SetVariable(Name, &Guid, STORED_ATTRIBUTES, Size, (VOID *)Bytes);
  ConsoleText(" size=");
  ConsoleDecimal(Size);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status)) {
    Fail("staging a record", Status);
  }
}

VOID StageRecords(EFI_RUNTIME_SERVICES *Runtime, const SCENARIO &Scenario, BOOLEAN Replace) {
  StageRecord(Runtime, SetupVariableName, SetupVariableGuid, (Scenario.Flags & SCENARIO_HAS_SETUP) != 0, Scenario.Setup,
              Scenario.SetupSize, Replace);
  StageRecord(Runtime, AmdSetupVariableName, AmdSetupVariableGuid, (Scenario.Flags & SCENARIO_HAS_AMD_SETUP) != 0,
              Scenario.AmdSetup, Scenario.AmdSetupSize, Replace);
}
