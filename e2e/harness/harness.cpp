// The end-to-end harness: an EFI application that plays the firmware's part
// around the two drivers. It stages the scenario's records and PCI
// configuration, loads and starts both embedded driver images, installs the
// protocols the drivers wait for, and reports every step on the serial
// console. A restart by a driver ends QEMU (-no-reboot); otherwise the
// harness ends it through the isa-debug-exit port.
#include "e2e/harness/console.h"
#include "e2e/harness/embedded_drivers.h"
#include "e2e/harness/fw_cfg.h"
#include "e2e/harness/pci_window.h"
#include "e2e/harness/variable_hooks.h"
#include "records/records.h"

constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;
// QEMU exits with (value << 1) | 1: 33 for a finished run, 35 for a harness
// that could not do its part.
constexpr UINT8 EXIT_FINISHED = 0x10;
constexpr UINT8 EXIT_HARNESS_FAILED = 0x11;

constexpr const CHAR8 *SCENARIO_FILE = "opt/setupsync/scenario";
constexpr UINTN SCENARIO_CAPACITY = 4096;
constexpr UINTN SCENARIO_HEADER_SIZE = 12;
constexpr UINTN PLANTED_REGISTER_SIZE = 6;
constexpr UINTN MAX_PLANTED_REGISTERS = 64;
constexpr UINTN DUMP_CAPACITY = 1024;

// Stages nothing and installs nothing: the images only load and start.
constexpr UINT8 MODE_SMOKE = 1;
// Creates the records, then a full start.
constexpr UINT8 MODE_RUN = 2;
// The next start over the records left behind: dump them, start, dump again.
constexpr UINT8 MODE_VERIFY = 3;

constexpr UINT8 SCENARIO_HAS_SETUP = 0x01;
constexpr UINT8 SCENARIO_HAS_AMD_SETUP = 0x02;

constexpr UINT32 STORED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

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

static UINT8 ScenarioBytes[SCENARIO_CAPACITY];
static SCENARIO Scenario;
static UINT8 DumpBuffer[DUMP_CAPACITY];
// The drivers never call the protocols they wait for.
static UINT8 DummyInterface[16];

[[noreturn]] static VOID EndRun(UINT8 Code) {
  ConsoleReport(Code == EXIT_FINISHED ? "end" : "harness-failed");
  ConsoleEndLine();
  PortOut8(DEBUG_EXIT_PORT, Code);
  for (;;) {
    __asm__ volatile("pause");
  }
}

[[noreturn]] static VOID Fail(const CHAR8 *Reason, EFI_STATUS Status) {
  ConsoleReport("error ");
  ConsoleText(Reason);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  EndRun(EXIT_HARNESS_FAILED);
}

static UINT16 Le16(const UINT8 *Bytes) { return (UINT16)(Bytes[0] | (Bytes[1] << 8)); }

static BOOLEAN ParseScenario(UINTN Size) {
  const UINT8 *Bytes = ScenarioBytes;
  if (Size < SCENARIO_HEADER_SIZE || Bytes[0] != 'S' || Bytes[1] != 'S' || Bytes[2] != 'E' || Bytes[3] != '2') {
    return FALSE;
  }
  Scenario.Mode = Bytes[4];
  Scenario.Flags = Bytes[5];
  Scenario.SetupSize = Le16(Bytes + 6);
  Scenario.AmdSetupSize = Le16(Bytes + 8);
  Scenario.RegisterCount = Le16(Bytes + 10);
  UINTN Needed = SCENARIO_HEADER_SIZE + Scenario.SetupSize + Scenario.AmdSetupSize +
                 Scenario.RegisterCount * PLANTED_REGISTER_SIZE;
  if (Needed != Size || Scenario.RegisterCount > MAX_PLANTED_REGISTERS) {
    return FALSE;
  }
  Scenario.Setup = Bytes + SCENARIO_HEADER_SIZE;
  Scenario.AmdSetup = Scenario.Setup + Scenario.SetupSize;
  const UINT8 *Register = Scenario.AmdSetup + Scenario.AmdSetupSize;
  for (UINTN Index = 0; Index < Scenario.RegisterCount; Index++, Register += PLANTED_REGISTER_SIZE) {
    Scenario.Registers[Index] = {Register[0], Register[1], Register[2], Le16(Register + 3), Register[5]};
  }
  return TRUE;
}

static UINT32 CpuSignature() {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
  __asm__ volatile("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(0x80000001), "c"(0));
  return Eax;
}

static VOID StageRecord(EFI_RUNTIME_SERVICES *Runtime, const CHAR16 *Name, const EFI_GUID &Guid, BOOLEAN Present,
                        const UINT8 *Bytes, UINTN Size) {
  // A record left over from an earlier run must not survive into this one.
  Runtime->SetVariable(Name, &Guid, 0, 0, nullptr);
  ConsoleReport("stage ");
  ConsoleText16(Name);
  if (!Present) {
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

static VOID DumpRecord(EFI_RUNTIME_SERVICES *Runtime, const CHAR8 *Phase, const CHAR16 *Name, const EFI_GUID &Guid) {
  UINT32 Attributes = 0;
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

static VOID DumpRecords(EFI_RUNTIME_SERVICES *Runtime, const CHAR8 *Phase) {
  DumpRecord(Runtime, Phase, SetupVariableName, SetupVariableGuid);
  DumpRecord(Runtime, Phase, AmdSetupVariableName, AmdSetupVariableGuid);
}

static VOID StartDriver(EFI_HANDLE HarnessImage, EFI_SYSTEM_TABLE *SystemTable, UINTN Driver) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EMBEDDED_IMAGE Image = EmbeddedDriverImage(Driver);
  EFI_HANDLE DriverImage = nullptr;
  EFI_STATUS Status =
      BootServices->LoadImage(FALSE, HarnessImage, nullptr, (VOID *)Image.Start, Image.Size, &DriverImage);
  ConsoleReport("load ");
  ConsoleText(DriverName(Driver));
  ConsoleText(" size=");
  ConsoleDecimal(Image.Size);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status)) {
    return;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = BootServices->HandleProtocol(DriverImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    Fail("finding the loaded image", Status);
  }
  // StartImage hands the image this table.
  Loaded->SystemTable = WatchedSystemTable(Driver, SystemTable);
  Status = BootServices->StartImage(DriverImage, nullptr, nullptr);
  ConsoleReport("entry ");
  ConsoleText(DriverName(Driver));
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
}

static VOID InstallTrigger(EFI_BOOT_SERVICES *BootServices, const CHAR8 *Label, const EFI_GUID &Protocol) {
  ConsoleReport("install ");
  ConsoleText(Label);
  ConsoleEndLine();
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = BootServices->InstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, DummyInterface);
  ConsoleReport("installed ");
  ConsoleText(Label);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status)) {
    Fail("installing a trigger protocol", Status);
  }
}

extern "C" EFI_STATUS EFIAPI HarnessMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES *Runtime = SystemTable->RuntimeServices;
  BootServices->SetWatchdogTimer(0, 0, 0, nullptr);

  ConsoleReport("harness cpu-signature=");
  ConsoleHex(CpuSignature(), 8);
  ConsoleEndLine();

  UINTN Size = FwCfgReadFile(SCENARIO_FILE, ScenarioBytes, sizeof(ScenarioBytes));
  if (Size == 0 || !ParseScenario(Size)) {
    Fail("no readable scenario in fw_cfg", EFI_NOT_FOUND);
  }
  ConsoleReport("scenario mode=");
  ConsoleDecimal(Scenario.Mode);
  ConsoleEndLine();

  if (Scenario.Mode == MODE_RUN) {
    StageRecord(Runtime, SetupVariableName, SetupVariableGuid, (Scenario.Flags & SCENARIO_HAS_SETUP) != 0,
                Scenario.Setup, Scenario.SetupSize);
    StageRecord(Runtime, AmdSetupVariableName, AmdSetupVariableGuid, (Scenario.Flags & SCENARIO_HAS_AMD_SETUP) != 0,
                Scenario.AmdSetup, Scenario.AmdSetupSize);
  } else if (Scenario.Mode == MODE_VERIFY) {
    DumpRecords(Runtime, "before");
  } else if (Scenario.Mode != MODE_SMOKE) {
    Fail("unknown scenario mode", EFI_INVALID_PARAMETER);
  }

  if (Scenario.Mode != MODE_SMOKE) {
    EFI_STATUS Status = PlantPciWindow(BootServices, Scenario.Registers, Scenario.RegisterCount);
    if (EFI_ERROR(Status)) {
      Fail("planting the PCI configuration window", Status);
    }
  }

  for (UINTN Driver = 0; Driver < WATCHED_DRIVER_COUNT; Driver++) {
    StartDriver(ImageHandle, SystemTable, Driver);
  }

  if (Scenario.Mode != MODE_SMOKE) {
    InstallTrigger(BootServices, "metronome-arch", EFI_METRONOME_ARCH_PROTOCOL_GUID);
    // What the option copy alone left, before the graphics pass builds on it.
    DumpRecords(Runtime, "after-metronome-arch");
    InstallTrigger(BootServices, "pci-io", EFI_PCI_IO_PROTOCOL_GUID);
    DumpRecords(Runtime, "after");
  }
  EndRun(EXIT_FINISHED);
}
