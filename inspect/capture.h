// A support case's evidence: exactly the files a prediction read, as a tar
// archive that unpacks into a tree for --root.
#pragma once

#include <string>

#include "inspect/engine.h"

namespace inspect {

// The archive's bytes: ustar members for the efivarfs and PCI device
// directories, the records and PCI configuration files that were read, and
// the signature file.
std::string CaptureArchive(const Prediction &Result);

}  // namespace inspect
