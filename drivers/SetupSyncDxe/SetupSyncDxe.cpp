// SetupSyncDxe: every processor outside the alternate set, "AmdSetup" in
// layout A, option sync and graphics detection.
#include "drivers/SetupSyncDxe/SetupSyncDxe.h"
#include "frame/driver_entry.h"
#include "frame/driver_tables.h"
#include "graphics/graphics.h"
#include "sync/sync_setup_options.h"

static EFI_EVENT MetronomeNotifyEvent;
static VOID *MetronomeNotifyRegistration;
static EFI_EVENT PciIoNotifyEvent;
static VOID *PciIoNotifyRegistration;

static constexpr NOTIFY_REGISTRATION Registrations[] = {
    {&EFI_METRONOME_ARCH_PROTOCOL_GUID, SyncSetupOptions<SetupSyncDxeBinding.Layout>, &MetronomeNotifyEvent,
     &MetronomeNotifyRegistration},
    {&EFI_PCI_IO_PROTOCOL_GUID, DetectExternalDisplay, &PciIoNotifyEvent, &PciIoNotifyRegistration},
};

constexpr UINTN REGISTRATION_COUNT = sizeof(Registrations) / sizeof(Registrations[0]);

const DRIVER_MODULE DriverModule = {SetupSyncDxeBinding.ServesAltSignature, REGISTRATION_COUNT, Registrations};

EFI_STATUS RegisterNotifications() {
  return RegisterEach<Registrations, REGISTRATION_COUNT>(DriverTables.BootServices);
}
