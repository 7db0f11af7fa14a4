// The end-to-end harness: an EFI application that plays the firmware's part
// around the two drivers. It stages the scenario's records and PCI
// configuration, loads and starts both embedded driver images, installs the
// protocols the drivers wait for, and reports every step on the serial
// console. A restart by a driver ends QEMU (-no-reboot); otherwise the
// harness ends it through the isa-debug-exit port.
#include "e2e/harness/console.h"
#include "e2e/harness/embedded_drivers.h"
#include "e2e/harness/pci_window.h"
#include "e2e/harness/report.h"
#include "e2e/harness/scenario.h"
#include "e2e/harness/variable_hooks.h"

static SCENARIO Scenario;
// The drivers never call the protocols they wait for.
static UINT8 DummyInterface[16];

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

  if (!ReadScenario(&Scenario)) {
    Fail("no readable scenario in fw_cfg", EFI_NOT_FOUND);
  }
  ConsoleReport("scenario mode=");
  ConsoleDecimal(Scenario.Mode);
  ConsoleEndLine();

  if (Scenario.Mode == MODE_RUN) {
    // A record left over from an earlier run must not survive into this one.
    StageRecords(Runtime, Scenario, TRUE);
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
