#include "debug/debug_print.h"
#include "frame/decision.h"
#include "frame/driver_tables.h"
#include "frame/services.h"
#include "graphics/graphics.h"
#include "records/record_io.h"

static_assert(AmdSetupLayoutA.AmdIgpuControl.Offset < AmdSetupLayoutA.Size, "layout A has the iGPU control");

// The integrated graphics' control in both records for what was found.
// iGPUControl comes in as "Setup" holds it. Two values set in place rather
// than returned as a pair, which the compiler packed into one register and
// unpacked again.
static VOID DecideIntegratedGraphics(UINT8 Found, UINT8 Policy, UINT8 &iGPUControl, UINT8 &AmdIgpuControl) {
  AmdIgpuControl = AMD_IGPU_FOR_OTHER_SETTING;
  if (Found == 1 && Policy == EXT_VGA_SWITCHES_IGPU_OFF) {
    iGPUControl = IGPU_SWITCHED_OFF;
    AmdIgpuControl = AMD_IGPU_SWITCHED_OFF;
    NoteDecision(SetupSyncDecisionGraphics,
                 GraphicsNote(SetupSyncGraphicsSwitchOff, Found, Policy, iGPUControl, AmdIgpuControl));
  } else if (iGPUControl == IGPU_SWITCHED_OFF || iGPUControl == IGPU_SWITCH_OFF_UNDONE) {
    iGPUControl = IGPU_SWITCH_OFF_UNDONE;
    AmdIgpuControl = AMD_IGPU_SWITCH_OFF_UNDONE;
    NoteDecision(SetupSyncDecisionGraphics,
                 GraphicsNote(SetupSyncGraphicsLiftSwitchOff, Found, Policy, iGPUControl, AmdIgpuControl));
  } else {
    NoteDecision(SetupSyncDecisionGraphics,
                 GraphicsNote(SetupSyncGraphicsNothing, Found, Policy, iGPUControl, AmdIgpuControl));
  }
}

VOID EFIAPI DetectExternalDisplay(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  NoteDecision(SetupSyncDecisionHandler, SetupSyncHandlerDetectExternalDisplay);
  // Cleared by their reads.
  SetupRecord Setup;
  AmdSetupRecord<AmdSetupLayoutA> AmdSetup;
  if (!ReadRecord(Setup) || !ReadRecord(AmdSetup)) {
    return;
  }

  UINT8 Found = FindExternalDisplay();
  BOOLEAN Save = FALSE;
  BOOLEAN Restart = FALSE;
  UINT8 iGPUControl = Setup.Get(SetupField::iGPUControl);
  UINT8 AmdIgpuControl;
  DecideIntegratedGraphics(Found, Setup.Get(SetupField::ExtVgaIgpuPolicy), iGPUControl, AmdIgpuControl);
  if (iGPUControl != Setup.Get(SetupField::iGPUControl)) {
    Setup.Set(SetupField::iGPUControl, iGPUControl);
    Restart = TRUE;
  }
  if (AmdIgpuControl != AmdSetup.Get(AmdSetupLayoutA.AmdIgpuControl)) {
    AmdSetup.Set(AmdSetupLayoutA.AmdIgpuControl, AmdIgpuControl);
    Save = TRUE;
    Restart = TRUE;
  }
  if (Found != Setup.Get(SetupField::EXTVGA)) {
    Setup.Set(SetupField::EXTVGA, Found);
    Save = TRUE;
  }

  if (Save || Restart) {
    EFI_STATUS SetupStatus = WriteRecord(Setup);
    EFI_STATUS AmdSetupStatus = WriteRecord(AmdSetup);
    ReReadRecord(Setup);
    DebugPrint("iGPUControl -> %x Before Reset\n", (UINTN)Setup.Get(SetupField::iGPUControl));
    DebugPrint("EXTVGA -> %x \n", (UINTN)Setup.Get(SetupField::EXTVGA));
    // A change that was not stored would be found again after the restart,
    // at every start.
    if (Restart && !EFI_ERROR(SetupStatus) && !EFI_ERROR(AmdSetupStatus)) {
      PlatformReset();
    }
  }
  DriverTables.BootServices->CloseEvent(Event);
}
