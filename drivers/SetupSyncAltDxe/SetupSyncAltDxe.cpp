// SetupSyncAltDxe: the alternate processors only, "AmdSetup" in layout B,
// option sync alone.
#include "drivers/SetupSyncAltDxe/SetupSyncAltDxe.h"
#include "frame/driver_entry.h"
#include "sync/sync_setup_options.h"

static EFI_EVENT MetronomeNotifyEvent;
static VOID *MetronomeNotifyRegistration;

static const NOTIFY_REGISTRATION Registrations[] = {
    {&EFI_METRONOME_ARCH_PROTOCOL_GUID, SyncSetupOptions<SetupSyncAltDxeBinding.Layout>, &MetronomeNotifyEvent,
     &MetronomeNotifyRegistration},
};

const DRIVER_MODULE DriverModule = {SetupSyncAltDxeBinding.ServesAltSignature,
                                    sizeof(Registrations) / sizeof(Registrations[0]), Registrations};
