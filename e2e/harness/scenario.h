// The scenario the runner hands each boot through fw_cfg: which records to
// create, their bytes, and PCI configuration registers (planted by the
// harness; read back and reported by the board stand-in).
#pragma once

#include "e2e/harness/pci_window.h"
#include "frame/uefi.h"

// Stages nothing and installs nothing: the images only load and start.
constexpr UINT8 MODE_SMOKE = 1;
// Creates the records, then a full start.
constexpr UINT8 MODE_RUN = 2;
// The next start over the records left behind: dump them, start, dump again.
constexpr UINT8 MODE_VERIFY = 3;

constexpr UINT8 SCENARIO_HAS_SETUP = 0x01;
constexpr UINT8 SCENARIO_HAS_AMD_SETUP = 0x02;

constexpr UINTN MAX_PLANTED_REGISTERS = 64;

struct SCENARIO {
  UINT8 Mode;
  UINT8 Flags;
  const UINT8 *Setup;
  UINTN SetupSize;
  const UINT8 *AmdSetup;
  UINTN AmdSetupSize;
  PLANTED_REGISTER Registers[MAX_PLANTED_REGISTERS];
  UINTN RegisterCount;
};

// Reads and checks the scenario; its record bytes stay in a buffer of this
// module for the rest of the boot.
BOOLEAN ReadScenario(SCENARIO *Scenario);

// Creates "Setup" and "AmdSetup" as the scenario gives them, one "stage"
// report line each. Replace: a stored record is deleted first (a machine
// staged afresh); otherwise a stored one is kept (a later start).
VOID StageRecords(EFI_RUNTIME_SERVICES *Runtime, const SCENARIO &Scenario, BOOLEAN Replace);
