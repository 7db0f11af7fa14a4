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

// What the records' part of a pass leaves for the rest of it.
enum GRAPHICS_OUTCOME : UINT8 {
  GraphicsUnread,
  GraphicsUnchanged,
  // The records were changed and written: the two lines are due.
  GraphicsWritten,
  // And both writes were stored, with a change that needs the restart.
  GraphicsWrittenRestart,
};

struct GRAPHICS_COMMIT {
  GRAPHICS_OUTCOME Outcome;
  // As "Setup" holds them after the write.
  UINT8 iGPUControl;
  UINT8 EXTVGA;
};

// The records' part of a pass. Kept out of line so that its frame, which
// holds both record copies, is gone before the lines are formatted and
// sent.
__attribute__((noinline)) static VOID CommitGraphics(GRAPHICS_COMMIT &Commit) {
  // Cleared by their reads.
  SetupRecord Setup;
  AmdSetupRecord<AmdSetupLayoutA> AmdSetup;
  Commit.Outcome = GraphicsUnread;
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
  Commit.Outcome = GraphicsUnchanged;
  if (!Save && !Restart) {
    return;
  }

  EFI_STATUS SetupStatus = WriteRecord(Setup);
  EFI_STATUS AmdSetupStatus = WriteRecord(AmdSetup);
  ReReadRecord(Setup);
  // A change that was not stored would be found again after the restart,
  // at every start.
  BOOLEAN Stored = !EFI_ERROR(SetupStatus) && !EFI_ERROR(AmdSetupStatus);
  Commit.Outcome = Restart && Stored ? GraphicsWrittenRestart : GraphicsWritten;
  Commit.iGPUControl = Setup.Get(SetupField::iGPUControl);
  Commit.EXTVGA = Setup.Get(SetupField::EXTVGA);
}

VOID EFIAPI DetectExternalDisplay(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  NoteDecision(SetupSyncDecisionHandler, SetupSyncHandlerDetectExternalDisplay);
  GRAPHICS_COMMIT Commit;
  CommitGraphics(Commit);
  if (Commit.Outcome == GraphicsUnread) {
    return;
  }
  if (Commit.Outcome != GraphicsUnchanged) {
    DebugPrint("iGPUControl -> %x Before Reset\n", (UINTN)Commit.iGPUControl);
    DebugPrint("EXTVGA -> %x \n", (UINTN)Commit.EXTVGA);
    if (Commit.Outcome == GraphicsWrittenRestart) {
      PlatformReset();
    }
  }
  DriverTables.BootServices->CloseEvent(Event);
}
