// A support case's evidence: exactly the files a prediction read, as a tar
// archive laid out like --root, with a SHA256SUMS that `sha256sum -c` checks
// and a CAPTURE file holding the tool's version, the time and the
// prediction made. The inspector reads it in memory, verifies every file
// and predicts from those contents as from a tree.
#pragma once

#include <string>
#include <vector>

#include "inspect/engine.h"

namespace inspect {

constexpr const char *CAPTURE_RECORD_NAME = "CAPTURE";
constexpr const char *CHECKSUMS_NAME = "SHA256SUMS";
// A real capture holds a few kilobytes; anything larger is not one.
constexpr size_t CAPTURE_LIMIT = 1 << 20;

// The archive's bytes: CAPTURE, SHA256SUMS, then the efivarfs and PCI
// device directories, the records, PCI configuration and DMI files that
// were read, and the signature file.
std::string CaptureArchive(const Prediction &Result, const std::string &Time);

// What a prediction decided, one line a fact, for telling whether a capture
// still predicts what it did when it was made.
std::vector<std::string> PredictionLines(const Prediction &Result);

// Lower-case hexadecimal, as sha256sum prints it.
std::string Sha256Hex(const std::string &Data);

struct VerifiedCapture {
  std::string Version;
  std::string Time;
  std::vector<std::string> Prediction;
  // The captured tree, read from memory; messages name the capture file.
  Tree Files{""};
};

// Reads and verifies FILE; refuses anything but an intact capture with
// EXIT_MALFORMED and one line naming what is wrong.
VerifiedCapture ReadCapture(const std::string &Path);

std::string UtcNow();

}  // namespace inspect
