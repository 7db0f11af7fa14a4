// SetupSyncAltDxe: the alternate processors only, "AmdSetup" in layout B,
// option sync alone.
#include "drivers/SetupSyncAltDxe/SetupSyncAltDxe.h"
#include "frame/driver_entry.h"
#include "frame/driver_tables.h"
#include "sync/sync_setup_options.h"

static EFI_EVENT MetronomeNotifyEvent;
static VOID *MetronomeNotifyRegistration;

static constexpr NOTIFY_REGISTRATION Registrations[] = {
    {&EFI_METRONOME_ARCH_PROTOCOL_GUID, SyncSetupOptions<SetupSyncAltDxeBinding.Layout>, &MetronomeNotifyEvent,
     &MetronomeNotifyRegistration},
};

constexpr UINTN REGISTRATION_COUNT = sizeof(Registrations) / sizeof(Registrations[0]);

const DRIVER_MODULE DriverModule = {SetupSyncAltDxeBinding.ServesAltSignature, REGISTRATION_COUNT, Registrations};

EFI_STATUS RegisterNotifications() {
  return RegisterEach<Registrations, REGISTRATION_COUNT>(DriverTables.BootServices);
}
