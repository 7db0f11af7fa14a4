// What a deliverable binds, declared once in its own header: its name, the
// processors it serves and the "AmdSetup" layout it writes. Its module is
// built from it, and the inspector reads it instead of telling it again.
#pragma once

#include "frame/uefi.h"
#include "records/records.h"

struct DRIVER_BINDING {
  const char *Name;
  // TRUE for the alternate processors, FALSE for every other one.
  BOOLEAN ServesAltSignature;
  const AmdSetupLayout &Layout;
};
