// The board stand-in: a boot-service driver placed in the test firmware
// image beside the two drivers, doing what the board's own firmware does
// around them. It creates "Setup" and "AmdSetup" on the first start (later
// starts find them stored), keeps the drivers' fixed PCI configuration
// window free of BARs and points it at the real configuration space, dumps
// both records once the drivers' Metronome notifications have run, and at
// ReadyToBoot reports what the start left behind and ends QEMU. Every
// step is a report line on the serial console; each start announces itself
// so the runner can count restarts.
//
// It also watches every SetVariable of "Setup" and "AmdSetup" (its own
// staging excepted) and, when asked through fw_cfg, cuts the power before
// the N-th of them, or fills the variable store before the drivers run.
#include "e2e/harness/console.h"
#include "e2e/harness/fw_cfg.h"
#include "e2e/harness/pci_window.h"
#include "e2e/harness/report.h"
#include "e2e/harness/scenario.h"
#include "e2e/standin/platform.h"
#include "frame/pci_config.h"
#include "frame/reset_control.h"
#include "records/records.h"

// Where the firmware put q35's configuration space (ECAM, one MiB per bus):
// the MCH's PCIEXBAR at 0:0.0, read through the legacy configuration ports
// that every q35 firmware leaves working. Builds differ (0xB0000000 in
// Debian's OVMF, 0xE0000000 upstream).
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 PCI_CONFIG_ENABLE = 0x80000000;
constexpr UINT8 MCH_PCIEXBAR_LOW = 0x60;
constexpr UINT8 MCH_PCIEXBAR_HIGH = 0x64;
constexpr UINT64 PCIEXBAR_ENABLE = 0x1;
// Bits 2:1 give the length: 256, 128 or 64 MiB; the base is aligned to it.
constexpr UINT64 PCIEXBAR_LENGTH_SHIFT = 1;
constexpr UINT64 PCIEXBAR_LENGTH_MASK = 0x3;
constexpr UINT64 PCIEXBAR_ADDRESS_BITS = 0x7FFC000000ULL;
constexpr UINT64 PCIEXBAR_LARGEST = 256ULL << 20;

static UINT32 HostBridgeRead32(UINT8 Register) {
  PortOut32(PCI_CONFIG_ADDRESS_PORT, PCI_CONFIG_ENABLE | Register);
  return PortIn32(PCI_CONFIG_DATA_PORT);
}

// 0 when the firmware left ECAM off or chose a length q35 does not have.
static UINT64 EcamBase() {
  UINT64 Bar = ((UINT64)HostBridgeRead32(MCH_PCIEXBAR_HIGH) << 32) | HostBridgeRead32(MCH_PCIEXBAR_LOW);
  UINT64 Length = (Bar >> PCIEXBAR_LENGTH_SHIFT) & PCIEXBAR_LENGTH_MASK;
  if ((Bar & PCIEXBAR_ENABLE) == 0 || Length == PCIEXBAR_LENGTH_MASK) {
    return 0;
  }
  return Bar & PCIEXBAR_ADDRESS_BITS & ~((PCIEXBAR_LARGEST >> Length) - 1);
}

constexpr UINT32 STORED_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The faults of a run, from fw_cfg: "SSSI", the drivers' write before which
// the power is cut (16 bits, 0: none), flags.
constexpr const CHAR8 *FAULTS_FILE = "opt/setupsync/faults";
constexpr UINTN FAULTS_SIZE = 7;
constexpr UINT8 FAULT_FILL_STORE = 0x01;
// OVMF's store makes room for a record rewritten at its own size, however
// full it is; this answers the drivers as a store that has none would.
constexpr UINT8 FAULT_REFUSE_WRITES = 0x02;

// The stand-in's own variables: the fillers, and the markers that make each
// fault happen once per machine. A marker is stored before its fault acts,
// so a start that is cut or runs out of room still leaves it.
inline constexpr EFI_GUID STANDIN_VARIABLE_GUID = {
    0x03FEFE2B, 0x0C14, 0x4923, {0xBE, 0x18, 0xCF, 0xFF, 0x08, 0xEA, 0x17, 0x7F}};
inline constexpr CHAR16 CutSpentName[] = u"StandInCutSpent";
inline constexpr CHAR16 StoreFilledName[] = u"StandInStoreFilled";
inline constexpr CHAR16 RefusalSpentName[] = u"StandInRefusalSpent";
// Largest first, then small enough that what room is left holds neither
// record. Every refused filler costs the store a reclaim.
constexpr UINTN FILLER_SIZES[] = {4096, 256};
constexpr UINTN FILLER_CAPACITY = 4096;
constexpr UINTN MAX_FILLERS = 2000;

inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr CHAR16 SecureBootName[] = u"SecureBoot";

static EFI_SYSTEM_TABLE *SystemTable;
static SCENARIO Scenario;
static UINT16 CutAt;
static UINT8 FaultFlags;
static UINT64 EcamAt;
static EFI_SET_VARIABLE FirmwareSetVariable;
static UINTN DriverWrites;
static BOOLEAN RefuseWrites;
static UINT8 Filler[FILLER_CAPACITY];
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
    Added = Dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, PCI_CONFIG_WINDOW_BASE, PCI_CONFIG_WINDOW_SIZE,
                                EFI_MEMORY_UC);
    ConsoleText(" add=");
    ConsoleHex(Added, 16);
  }
  UINT64 Base = PCI_CONFIG_WINDOW_BASE;
  EFI_STATUS Allocated = Dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0,
                                                  PCI_CONFIG_WINDOW_SIZE, &Base, ImageHandle, nullptr);
  ConsoleText(" allocate=");
  ConsoleHex(Allocated, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status) || EFI_ERROR(Added) || EFI_ERROR(Allocated)) {
    Fail("reserving the PCI configuration window", EFI_ERROR(Allocated) ? Allocated
                                                   : EFI_ERROR(Added)   ? Added
                                                                        : Status);
  }
}

static VOID ReadFaults() {
  UINT8 Bytes[FAULTS_SIZE];
  UINTN Size = FwCfgReadFile(FAULTS_FILE, Bytes, sizeof(Bytes));
  if (Size == 0) {
    return;
  }
  if (Size != FAULTS_SIZE || Bytes[0] != 'S' || Bytes[1] != 'S' || Bytes[2] != 'S' || Bytes[3] != 'I') {
    Fail("unreadable faults in fw_cfg", EFI_INVALID_PARAMETER);
  }
  CutAt = (UINT16)(Bytes[4] | (Bytes[5] << 8));
  FaultFlags = Bytes[6];
}

static BOOLEAN SameName(const CHAR16 *Left, const CHAR16 *Right) {
  for (; *Left == *Right; Left++, Right++) {
    if (*Left == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

static BOOLEAN OwnVariableExists(const CHAR16 *Name) {
  UINTN Size = 0;
  return SystemTable->RuntimeServices->GetVariable(Name, &STANDIN_VARIABLE_GUID, nullptr, &Size, nullptr) !=
         EFI_NOT_FOUND;
}

static EFI_STATUS StoreMarker(const CHAR16 *Name) {
  UINT8 Value = 1;
  return FirmwareSetVariable(Name, &STANDIN_VARIABLE_GUID, STORED_ATTRIBUTES, sizeof(Value), &Value);
}

// The drivers' records pass through here once the services table points at it.
static EFI_STATUS EFIAPI WatchedSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                            UINTN DataSize, VOID *Data) {
  BOOLEAN Record = (SameName(VariableName, SetupVariableName) && *VendorGuid == SetupVariableGuid) ||
                   (SameName(VariableName, AmdSetupVariableName) && *VendorGuid == AmdSetupVariableGuid);
  if (!Record) {
    return FirmwareSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  }
  DriverWrites++;
  if (DriverWrites == CutAt && !OwnVariableExists(CutSpentName)) {
    EFI_STATUS Status = StoreMarker(CutSpentName);
    ConsoleReport("standin cut write=");
    ConsoleDecimal(DriverWrites);
    ConsoleText(" ");
    ConsoleText16(VariableName);
    ConsoleText(" marker=");
    ConsoleHex(Status, 16);
    ConsoleEndLine();
    if (EFI_ERROR(Status)) {
      Fail("storing the cut marker", Status);
    }
    PortOut8(RESET_CONTROL_PORT, RESET_CONTROL_HARD_RESET);
    for (;;) {
      __asm__ volatile("pause");
    }
  }
  EFI_STATUS Status = RefuseWrites ? EFI_OUT_OF_RESOURCES
                                   : FirmwareSetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  ConsoleReport("standin set-variable write=");
  ConsoleDecimal(DriverWrites);
  ConsoleText(" ");
  ConsoleText16(VariableName);
  ConsoleText(" size=");
  ConsoleDecimal(DataSize);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  return Status;
}

// Every later caller of the runtime SetVariable, the drivers included, goes
// through the table at call time.
static VOID WatchSetVariable() {
  EFI_RUNTIME_SERVICES *Runtime = SystemTable->RuntimeServices;
  FirmwareSetVariable = Runtime->SetVariable;
  Runtime->SetVariable = WatchedSetVariable;
  Runtime->Hdr.CRC32 = 0;
  SystemTable->BootServices->CalculateCrc32(Runtime, Runtime->Hdr.HeaderSize, &Runtime->Hdr.CRC32);
}

// "Filler0000" onwards.
static VOID FillerName(UINTN Index, CHAR16 *Name) {
  const CHAR16 Prefix[] = u"Filler";
  UINTN Length = 0;
  for (; Prefix[Length] != 0; Length++) {
    Name[Length] = Prefix[Length];
  }
  for (UINTN Digit = 0; Digit < 4; Digit++) {
    Name[Length + 3 - Digit] = (CHAR16)(u'0' + Index % 10);
    Index /= 10;
  }
  Name[Length + 4] = 0;
}

static VOID FillStore() {
  UINTN Count = 0;
  CHAR16 Name[16];
  EFI_STATUS Last = EFI_SUCCESS;
  for (UINTN Size : FILLER_SIZES) {
    for (;;) {
      if (Count == MAX_FILLERS) {
        Fail("the variable store never filled up", EFI_BUFFER_TOO_SMALL);
      }
      FillerName(Count, Name);
      for (UINTN Index = 0; Index < Size; Index++) {
        Filler[Index] = (UINT8)(Count + Index);
      }
      Last = FirmwareSetVariable(Name, &STANDIN_VARIABLE_GUID, STORED_ATTRIBUTES, Size, Filler);
      if (EFI_ERROR(Last)) {
        break;
      }
      Count++;
    }
  }
  ConsoleReport("standin fill fillers=");
  ConsoleDecimal(Count);
  ConsoleText(" status=");
  ConsoleHex(Last, 16);
  ConsoleEndLine();
  if (Last != EFI_OUT_OF_RESOURCES) {
    Fail("filling the variable store", Last);
  }
}

static VOID EmptyStore() {
  UINTN Count = 0;
  CHAR16 Name[16];
  for (;; Count++) {
    FillerName(Count, Name);
    if (!OwnVariableExists(Name)) {
      break;
    }
    EFI_STATUS Status = FirmwareSetVariable(Name, &STANDIN_VARIABLE_GUID, 0, 0, nullptr);
    if (EFI_ERROR(Status)) {
      Fail("deleting a filler", Status);
    }
  }
  ConsoleReport("standin empty fillers=");
  ConsoleDecimal(Count);
  ConsoleEndLine();
}

// TRUE on the machine's first start with this fault: its marker was absent
// and is now stored.
static BOOLEAN FirstTimeFor(const CHAR16 *Marker) {
  if (OwnVariableExists(Marker)) {
    return FALSE;
  }
  EFI_STATUS Status = StoreMarker(Marker);
  if (EFI_ERROR(Status)) {
    Fail("storing a fault marker", Status);
  }
  return TRUE;
}

// Filled on the machine's first start only; the next start deletes the fillers.
static VOID FillStoreOnce() {
  if (!FirstTimeFor(StoreFilledName)) {
    EmptyStore();
    return;
  }
  FillStore();
}

// Refused on the machine's first start only.
static VOID RefuseWritesOnce() {
  if (!FirstTimeFor(RefusalSpentName)) {
    return;
  }
  RefuseWrites = TRUE;
  ConsoleReport("standin refuse-writes");
  ConsoleEndLine();
}

static VOID EFIAPI OnVariableWrite(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (VariablesHandled || EFI_ERROR(SystemTable->BootServices->LocateProtocol(&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                                                              nullptr, &Interface))) {
    return;
  }
  VariablesHandled = TRUE;
  ConsoleReport("standin variables");
  ConsoleEndLine();
  // What the previous start stored, before anything of this one runs.
  DumpRecords(SystemTable->RuntimeServices, "before");
  StageRecords(SystemTable->RuntimeServices, Scenario, FALSE);
  WatchSetVariable();
  if ((FaultFlags & FAULT_FILL_STORE) != 0) {
    FillStoreOnce();
  }
  if ((FaultFlags & FAULT_REFUSE_WRITES) != 0) {
    RefuseWritesOnce();
  }
  // Late enough that the firmware's own page table work is done, early
  // enough for the drivers' probe after PCI enumeration.
  EcamAt = EcamBase();
  EFI_STATUS Status = EcamAt == 0 ? EFI_UNSUPPORTED : MapPciWindowOnto(SystemTable->BootServices, EcamAt);
  ConsoleReport("standin window-map status=");
  ConsoleHex(Status, 16);
  ConsoleText(" ecam=");
  ConsoleHex(EcamAt, 16);
  ConsoleEndLine();
  if (EFI_ERROR(Status)) {
    Fail("mapping the PCI configuration window", Status);
  }
}

// Registered after the drivers' own notifications (this file follows
// theirs in the volume), so it runs once their option copy is done.
static VOID EFIAPI OnMetronome(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (MetronomeSeen ||
      EFI_ERROR(SystemTable->BootServices->LocateProtocol(&EFI_METRONOME_ARCH_PROTOCOL_GUID, nullptr, &Interface))) {
    return;
  }
  MetronomeSeen = TRUE;
  ConsoleReport("standin metronome");
  ConsoleEndLine();
  DumpRecords(SystemTable->RuntimeServices, "after-metronome");
}

static VOID ReportSecureBoot() {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status =
      SystemTable->RuntimeServices->GetVariable(SecureBootName, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &Size, &Value);
  ConsoleReport("standin secure-boot status=");
  ConsoleHex(Status, 16);
  ConsoleText(" value=");
  ConsoleDecimal(EFI_ERROR(Status) ? 0xFF : Value);
  ConsoleEndLine();
}

static VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  ConsoleReport("standin ready-to-boot");
  ConsoleEndLine();
  DumpRecords(SystemTable->RuntimeServices, "after");
  ReportSecureBoot();
  // The registers the drivers' probe reads, through their window and
  // straight from the configuration space.
  for (UINTN Index = 0; Index < Scenario.RegisterCount; Index++) {
    const PLANTED_REGISTER &Register = Scenario.Registers[Index];
    UINTN Address = PciConfigAddress(Register.Bus, Register.Device, Register.Function, Register.Register);
    const UINT8 *Ecam = (const UINT8 *)(UINTN)(EcamAt + (Address - PCI_CONFIG_WINDOW_BASE));
    ReportPciRead(Register, Register.Bus < PCI_CONFIG_WINDOW_BUSES ? *(volatile UINT8 *)Address : PCI_ABSENT, Ecam);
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
  ReadFaults();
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
    Status =
        BootServices->RegisterProtocolNotify(&EFI_METRONOME_ARCH_PROTOCOL_GUID, MetronomeEvent, &MetronomeRegistration);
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
