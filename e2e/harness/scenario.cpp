#include "e2e/harness/scenario.h"

#include "e2e/harness/fw_cfg.h"

constexpr const CHAR8 *SCENARIO_FILE = "opt/setupsync/scenario";
constexpr UINTN SCENARIO_CAPACITY = 4096;
constexpr UINTN SCENARIO_HEADER_SIZE = 12;
constexpr UINTN PLANTED_REGISTER_SIZE = 6;

static UINT8 ScenarioBytes[SCENARIO_CAPACITY];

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
  UINTN Needed = SCENARIO_HEADER_SIZE + Scenario->SetupSize + Scenario->AmdSetupSize +
                 Scenario->RegisterCount * PLANTED_REGISTER_SIZE;
  if (Needed != Size || Scenario->RegisterCount > MAX_PLANTED_REGISTERS) {
    return FALSE;
  }
  Scenario->Setup = Bytes + SCENARIO_HEADER_SIZE;
  Scenario->AmdSetup = Scenario->Setup + Scenario->SetupSize;
  const UINT8 *Register = Scenario->AmdSetup + Scenario->AmdSetupSize;
  for (UINTN Index = 0; Index < Scenario->RegisterCount; Index++, Register += PLANTED_REGISTER_SIZE) {
    Scenario->Registers[Index] = {Register[0], Register[1], Register[2], Le16(Register + 3), Register[5]};
  }
  return TRUE;
}
