#include "debug/debug_print.h"
#include "frame/driver_tables.h"
#include "frame/services.h"
#include "graphics/graphics.h"
#include "records/record_io.h"

// iGPUControl in "Setup".
constexpr UINT8 IGPU_SWITCHED_OFF = 0;
constexpr UINT8 IGPU_SWITCH_OFF_UNDONE = 0xFF;
// ExtVgaIgpuPolicy in "Setup".
constexpr UINT8 EXT_VGA_SWITCHES_IGPU_OFF = 0;
// AmdIgpuControl in "AmdSetup".
constexpr UINT8 AMD_IGPU_OFF = 0;
constexpr UINT8 AMD_IGPU_ON = 1;
constexpr UINT8 AMD_IGPU_AUTO = 0x0F;

static_assert(AmdSetupLayoutA.AmdIgpuControl.Offset < AmdSetupLayoutA.Size, "layout A has the iGPU control");

struct IGPU_DECISION {
  UINT8 iGPUControl;
  UINT8 AmdIgpuControl;
};

static IGPU_DECISION DecideIntegratedGraphics(UINT8 Found, UINT8 Policy, UINT8 iGPUControl) {
  if (Found == 1 && Policy == EXT_VGA_SWITCHES_IGPU_OFF) {
    return {IGPU_SWITCHED_OFF, AMD_IGPU_OFF};
  }
  if (iGPUControl == IGPU_SWITCHED_OFF || iGPUControl == IGPU_SWITCH_OFF_UNDONE) {
    return {IGPU_SWITCH_OFF_UNDONE, AMD_IGPU_AUTO};
  }
  return {iGPUControl, AMD_IGPU_ON};
}

VOID EFIAPI DetectExternalDisplay(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  // Cleared by their reads.
  SetupRecord Setup;
  AmdSetupRecord<AmdSetupLayoutA> AmdSetup;
  if (!ReadRecord(Setup) || !ReadRecord(AmdSetup)) {
    return;
  }

  UINT8 Found = FindExternalDisplay();
  BOOLEAN Save = FALSE;
  BOOLEAN Restart = FALSE;
  IGPU_DECISION Decision = DecideIntegratedGraphics(Found, Setup.Get(SetupField::ExtVgaIgpuPolicy),
                                                    Setup.Get(SetupField::iGPUControl));
  if (Decision.iGPUControl != Setup.Get(SetupField::iGPUControl)) {
    Setup.Set(SetupField::iGPUControl, Decision.iGPUControl);
    Restart = TRUE;
  }
  if (Decision.AmdIgpuControl != AmdSetup.Get(AmdSetupLayoutA.AmdIgpuControl)) {
    AmdSetup.Set(AmdSetupLayoutA.AmdIgpuControl, Decision.AmdIgpuControl);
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
