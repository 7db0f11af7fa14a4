/*
 * Gives each driver private copies of the system table and the runtime services table, with
 * GetVariable and SetVariable replaced by wrappers that forward to the firmware and report the
 * call. A variable call does not say who made it, so the driver's number is built into the wrapper
 * as a template argument. The wrappers forward through the shared FirmwareRuntime, which
 * WatchedSystemTable sets before it returns a table. The copies are static and outlive the call; a
 * second call for the same driver rebuilds them in place.
 */
#include "e2e/harness/variable_hooks.h"

#include "e2e/harness/console.h"

static const CHAR8 *const DriverNames[WATCHED_DRIVER_COUNT] = {"SetupSyncDxe", "SetupSyncAltDxe"};

static EFI_RUNTIME_SERVICES *FirmwareRuntime;
static EFI_SYSTEM_TABLE WatchedTables[WATCHED_DRIVER_COUNT];
static EFI_RUNTIME_SERVICES WatchedRuntime[WATCHED_DRIVER_COUNT];

const CHAR8 *DriverName(UINTN Driver) { return DriverNames[Driver]; }

static VOID ReportCall(UINTN Driver, const CHAR8 *Service, const CHAR16 *Name) {
  ConsoleReport("call ");
  ConsoleText(DriverNames[Driver]);
  ConsoleText(" ");
  ConsoleText(Service);
  ConsoleText(" ");
  ConsoleText16(Name);
}

template <UINTN Driver>
static EFI_STATUS EFIAPI WatchedGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                            UINTN *DataSize, VOID *Data) {
  // The firmware overwrites *DataSize, so the caller's value is saved first. A probe with size 0
  // of a 100-byte record reports size-in=0 and size-out=100.
  UINTN SizeIn = *DataSize;
  EFI_STATUS Status = FirmwareRuntime->GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  ReportCall(Driver, "GetVariable", VariableName);
  ConsoleText(" size-in=");
  ConsoleDecimal(SizeIn);
  ConsoleText(" size-out=");
  ConsoleDecimal(*DataSize);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  return Status;
}

template <UINTN Driver>
static EFI_STATUS EFIAPI WatchedSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                            UINTN DataSize, VOID *Data) {
  EFI_STATUS Status = FirmwareRuntime->SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  ReportCall(Driver, "SetVariable", VariableName);
  ConsoleText(" attr=");
  ConsoleHex(Attributes, 8);
  ConsoleText(" size=");
  ConsoleDecimal(DataSize);
  ConsoleText(" status=");
  ConsoleHex(Status, 16);
  ConsoleEndLine();
  return Status;
}

// Position N must hold the wrapper built for N, in the order of DriverNames, or calls are reported
// under the wrong driver.
static const EFI_GET_VARIABLE GetHooks[WATCHED_DRIVER_COUNT] = {WatchedGetVariable<0>, WatchedGetVariable<1>};
static const EFI_SET_VARIABLE SetHooks[WATCHED_DRIVER_COUNT] = {WatchedSetVariable<0>, WatchedSetVariable<1>};

EFI_SYSTEM_TABLE *WatchedSystemTable(UINTN Driver, EFI_SYSTEM_TABLE *Firmware) {
  FirmwareRuntime = Firmware->RuntimeServices;
  EFI_RUNTIME_SERVICES &Runtime = WatchedRuntime[Driver];
  // Only the copy is hooked; callers using the firmware's own table are not reported here.
  Runtime = *Firmware->RuntimeServices;
  Runtime.GetVariable = GetHooks[Driver];
  Runtime.SetVariable = SetHooks[Driver];
  EFI_SYSTEM_TABLE &Table = WatchedTables[Driver];
  Table = *Firmware;
  Table.RuntimeServices = &Runtime;
  // Keep the headers valid for a consumer that checks them.
  EFI_CALCULATE_CRC32 Crc32 = Firmware->BootServices->CalculateCrc32;
  Runtime.Hdr.HeaderSize = sizeof(Runtime);
  // The checksum is defined over the table with its own CRC32 field at zero, so the value copied
  // from the firmware has to be cleared first.
  Runtime.Hdr.CRC32 = 0;
  Crc32(&Runtime, sizeof(Runtime), &Runtime.Hdr.CRC32);
  Table.Hdr.HeaderSize = sizeof(Table);
  Table.Hdr.CRC32 = 0;
  // This checksum covers the pointer to Runtime, so it must follow the change of RuntimeServices.
  Crc32(&Table, sizeof(Table), &Table.Hdr.CRC32);
  return &Table;
}
