// A support case's evidence: exactly the files a prediction read, with a
// manifest (the tool's version, the time, every entry's size and SHA-256,
// and the prediction made), as a tar archive. The inspector reads it back
// itself, verifying every entry, and tar unpacks it into a tree for --root.
#pragma once

#include <string>
#include <vector>

#include "inspect/engine.h"

namespace inspect {

constexpr const char *MANIFEST_NAME = "MANIFEST";
// A real capture holds a few kilobytes; anything larger is not one.
constexpr size_t CAPTURE_LIMIT = 1 << 20;

// The archive's bytes: the manifest first, then ustar members for the
// efivarfs and PCI device directories, the records, PCI configuration and
// DMI files that were read, and the signature file.
std::string CaptureArchive(const Prediction &Result, const std::string &Time);

// What a prediction decided, one line a fact, for telling whether a capture
// still predicts what it did when it was made.
std::vector<std::string> PredictionLines(const Prediction &Result);

struct VerifiedCapture {
  std::string Version;
  std::string Time;
  std::vector<std::string> Prediction;
  Tree Files;
};

// Reads and verifies FILE; refuses anything but an intact capture with
// EXIT_MALFORMED and one line naming what is wrong.
VerifiedCapture ReadCapture(const std::string &Path);

std::string UtcNow();

}  // namespace inspect
