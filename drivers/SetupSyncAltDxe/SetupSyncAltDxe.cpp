// SetupSyncAltDxe: the alternate processors only, "AmdSetup" in layout B,
// option sync alone.
#include "frame/driver_entry.h"
#include "sync/sync_setup_options.h"

static EFI_EVENT MetronomeNotifyEvent;
static VOID *MetronomeNotifyRegistration;

static const NOTIFY_REGISTRATION Registrations[] = {
    {&EFI_METRONOME_ARCH_PROTOCOL_GUID, SyncSetupOptions<AmdSetupLayoutB>, &MetronomeNotifyEvent,
     &MetronomeNotifyRegistration},
};

const DRIVER_MODULE DriverModule = {TRUE, sizeof(Registrations) / sizeof(Registrations[0]), Registrations};
