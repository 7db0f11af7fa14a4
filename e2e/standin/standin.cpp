// The board stand-in: a boot-service driver placed in the test firmware
// image beside the two drivers, doing what the board's own firmware does
// around them. It creates "Setup" and "AmdSetup" on the first start (later
// starts find them stored), keeps the drivers' fixed PCI configuration
// window free of BARs and points it at the real configuration space, dumps
// both records once the drivers' Metronome notifications have run, and at
// ReadyToBoot reports what the start left behind and ends QEMU. Every
// step is a report line on the serial console; each start announces itself
// so the runner can count restarts.
#include "e2e/harness/console.h"
#include "e2e/harness/pci_window.h"
#include "e2e/harness/report.h"
#include "e2e/harness/scenario.h"
#include "e2e/standin/platform.h"
#include "frame/pci_config.h"
#include "records/records.h"

// q35's configuration space (ECAM): one MiB per bus from here.
constexpr UINT64 ECAM_BASE = 0xB0000000;
constexpr UINT64 WINDOW_LENGTH = PCI_CONFIG_WINDOW_BUSES << 20;

constexpr UINT32 STORED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

static EFI_SYSTEM_TABLE *SystemTable;
static SCENARIO Scenario;
static EFI_EVENT VariableWriteEvent;
static VOID *VariableWriteRegistration;
static BOOLEAN VariablesHandled;
static EFI_EVENT MetronomeEvent;
static VOID *MetronomeRegistration;
static BOOLEAN MetronomeSeen;

static DXE_SERVICES *FindDxeServices() {
  const EFI_CONFIGURATION_TABLE *Tables = (const EFI_CONFIGURATION_TABLE *)SystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    if (Tables[Index].VendorGuid == DXE_SERVICES_TABLE_GUID) {
      return (DXE_SERVICES *)Tables[Index].VendorTable;
    }
  }
  return nullptr;
}

// The window lies inside the PCI aperture, where BARs are placed bottom-up;
// owning it in the memory space map keeps every BAR out.
static VOID ReserveWindow(EFI_HANDLE ImageHandle) {
  DXE_SERVICES *Dxe = FindDxeServices();
  if (Dxe == nullptr) {
    Fail("no DXE services table", EFI_NOT_FOUND);
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
  EFI_STATUS Status = Dxe->GetMemorySpaceDescriptor(PCI_CONFIG_WINDOW_BASE, &Descriptor);
  ConsoleReport("standin window-gcd type=");
  ConsoleDecimal(EFI_ERROR(Status) ? 0xFF : Descriptor.GcdMemoryType);
  EFI_STATUS Added = EFI_SUCCESS;
  if (!EFI_ERROR(Status) && Descriptor.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
    // Not yet claimed by the host bridge: describe it as it will be.
    Added = Dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, PCI_CONFIG_WINDOW_BASE, WINDOW_LENGTH, EFI_MEMORY_UC);
    ConsoleText(" add=");
    ConsoleHex(Added, 16);
  }
  UINT64 Base = PCI_CONFIG_WINDOW_BASE;
  EFI_STATUS Allocated = Dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0,
                                                  WINDOW_LENGTH, &Base, ImageHandle, nullptr);
  ConsoleText(" allocate=");
  ConsoleHex(Allocated, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status) || EFI_ERROR(Added) || EFI_ERROR(Allocated)) {
    Fail("reserving the PCI configuration window", EFI_ERROR(Allocated) ? Allocated : EFI_ERROR(Added) ? Added : Status);
  }
}

static BOOLEAN RecordExists(const CHAR16 *Name, const EFI_GUID &Guid) {
  UINTN Size = 0;
  EFI_STATUS Status = SystemTable->RuntimeServices->GetVariable(Name, &Guid, nullptr, &Size, nullptr);
  return Status != EFI_NOT_FOUND;
}

static VOID CreateRecord(const CHAR16 *Name, const EFI_GUID &Guid, BOOLEAN Wanted, const UINT8 *Bytes, UINTN Size) {
  ConsoleReport("stage ");
  ConsoleText16(Name);
  if (RecordExists(Name, Guid)) {
    ConsoleText(" kept");
    ConsoleEndLine();
    return;
  }
  if (!Wanted) {
    ConsoleText(" missing");
    ConsoleEndLine();
    return;
  }
  EFI_STATUS Status =
      SystemTable->RuntimeServices->SetVariable(Name, &Guid, STORED_ATTRIBUTES, Size, (VOID *)Bytes);
  ConsoleText(" size=");
  ConsoleDecimal(Size);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status)) {
    Fail("creating a record", Status);
  }
}

static VOID EFIAPI OnVariableWrite(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (VariablesHandled ||
      EFI_ERROR(SystemTable->BootServices->LocateProtocol(&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr,
                                                         &Interface))) {
    return;
  }
  VariablesHandled = TRUE;
  ConsoleReport("standin variables");
  ConsoleEndLine();
  // What the previous start stored, before anything of this one runs.
  DumpRecords(SystemTable->RuntimeServices, "before");
  CreateRecord(SetupVariableName, SetupVariableGuid, (Scenario.Flags & SCENARIO_HAS_SETUP) != 0, Scenario.Setup,
               Scenario.SetupSize);
  CreateRecord(AmdSetupVariableName, AmdSetupVariableGuid, (Scenario.Flags & SCENARIO_HAS_AMD_SETUP) != 0,
               Scenario.AmdSetup, Scenario.AmdSetupSize);
  // Late enough that the firmware's own page table work is done, early
  // enough for the drivers' probe after PCI enumeration.
  EFI_STATUS Status = MapPciWindowOnto(SystemTable->BootServices, ECAM_BASE);
  ConsoleReport("standin window-map status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status)) {
    Fail("mapping the PCI configuration window", Status);
  }
}

// Registered after the drivers' own notifications (this file follows
// theirs in the volume), so it runs once their option copy is done.
static VOID EFIAPI OnMetronome(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (MetronomeSeen || EFI_ERROR(SystemTable->BootServices->LocateProtocol(&EFI_METRONOME_ARCH_PROTOCOL_GUID,
                                                                           nullptr, &Interface))) {
    return;
  }
  MetronomeSeen = TRUE;
  ConsoleReport("standin metronome");
  ConsoleEndLine();
  DumpRecords(SystemTable->RuntimeServices, "after-metronome");
}

static UINT8 EcamRead(const PLANTED_REGISTER &Register) {
  UINT64 Address = ECAM_BASE + ((UINT64)Register.Bus << 20) + ((UINT64)(Register.Device & 0x1F) << 15) +
                   ((UINT64)(Register.Function & 0x07) << 12) + (Register.Register & 0xFFF);
  return *(volatile UINT8 *)(UINTN)Address;
}

static VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  ConsoleReport("standin ready-to-boot");
  ConsoleEndLine();
  DumpRecords(SystemTable->RuntimeServices, "after");
  // The registers the drivers' probe reads, through their window and
  // straight from the configuration space.
  for (UINTN Index = 0; Index < Scenario.RegisterCount; Index++) {
    const PLANTED_REGISTER &Register = Scenario.Registers[Index];
    ConsoleReport("pci-read bus=");
    ConsoleHex(Register.Bus, 2);
    ConsoleText(" device=");
    ConsoleHex(Register.Device, 2);
    ConsoleText(" function=");
    ConsoleHex(Register.Function, 1);
    ConsoleText(" register=");
    ConsoleHex(Register.Register, 3);
    ConsoleText(" value=");
    ConsoleHex(Register.Bus < PCI_CONFIG_WINDOW_BUSES
                   ? *(volatile UINT8 *)PciConfigAddress(Register.Bus, Register.Device, Register.Function,
                                                         Register.Register)
                   : PCI_ABSENT,
               2);
    ConsoleText(" ecam=");
    ConsoleHex(EcamRead(Register), 2);
    ConsoleEndLine();
  }
  EndRun(EXIT_FINISHED);
}

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *Table) {
  SystemTable = Table;
  EFI_BOOT_SERVICES *BootServices = Table->BootServices;
  ConsoleReport("standin boot cpu-signature=");
  ConsoleHex(CpuSignature(), 8);
  ConsoleEndLine();
  if (!ReadScenario(&Scenario)) {
    Fail("no readable scenario in fw_cfg", EFI_NOT_FOUND);
  }
  ReserveWindow(ImageHandle);

  EFI_STATUS Status =
      BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVariableWrite, nullptr, &VariableWriteEvent);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->RegisterProtocolNotify(&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, VariableWriteEvent,
                                                  &VariableWriteRegistration);
  }
  if (EFI_ERROR(Status)) {
    Fail("waiting for the variable services", Status);
  }
  // Dispatched after the variable services already: do it now.
  OnVariableWrite(nullptr, nullptr);

  Status = BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnMetronome, nullptr, &MetronomeEvent);
  if (!EFI_ERROR(Status)) {
    Status = BootServices->RegisterProtocolNotify(&EFI_METRONOME_ARCH_PROTOCOL_GUID, MetronomeEvent,
                                                  &MetronomeRegistration);
  }
  if (EFI_ERROR(Status)) {
    Fail("waiting for the Metronome protocol", Status);
  }

  EFI_EVENT ReadyToBoot = nullptr;
  EFI_CREATE_EVENT_EX CreateEventEx = (EFI_CREATE_EVENT_EX)BootServices->CreateEventEx;
  Status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &EFI_EVENT_GROUP_READY_TO_BOOT,
                         &ReadyToBoot);
  if (EFI_ERROR(Status)) {
    Fail("waiting for ReadyToBoot", Status);
  }
  ConsoleReport("standin waiting variables=");
  ConsoleDecimal(VariablesHandled);
  ConsoleEndLine();
  return EFI_SUCCESS;
}
