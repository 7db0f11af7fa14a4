// A support case's evidence: exactly the files a prediction read, as a tar
// archive laid out like --root, with a SHA256SUMS that `sha256sum -c` checks
// and a CAPTURE file holding the tool's version, the time and the
// prediction made. The inspector unpacks it into a private directory,
// verifies every file and predicts from there with the ordinary reader.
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

// A directory made for this run alone, removed with everything in it when
// its owner goes, also on an error. One lives at a time: what is made in it
// through it is recorded, so that a fatal signal removes it too.
class TemporaryDirectory {
 public:
  static TemporaryDirectory Make();
  TemporaryDirectory() = default;
  TemporaryDirectory(TemporaryDirectory &&Other) noexcept;
  TemporaryDirectory &operator=(TemporaryDirectory &&Other) noexcept;
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
  ~TemporaryDirectory();
  const std::string &Path() const { return Path_; }

  // Whether the record has room for Name after what it holds.
  static bool Recordable(const std::string &Name);
  // Name, relative, made as a directory, or as a file opened for writing;
  // false or -1 with errno on failure.
  bool MakeDirectory(const std::string &Name) const;
  int MakeFile(const std::string &Name) const;

  // Removes the directory and what was made in it; false with Error when
  // something stays. Done by the destructor too, whose error goes to stderr.
  bool Remove(std::string &Error);

  // For a fatal signal's handler (async-signal-safe): removes the live
  // directory and what was made in it, newest first.
  static void RemoveOnSignal();

 private:
  static int RemoveRecorded();
  std::string Path_;
};

struct VerifiedCapture {
  TemporaryDirectory Unpacked;
  std::string Version;
  std::string Time;
  std::vector<std::string> Prediction;
  // Reads the unpacked directory; messages name the capture file.
  Tree Files{""};
};

// Unpacks and verifies FILE; refuses anything but an intact capture with
// EXIT_MALFORMED and one line naming what is wrong.
VerifiedCapture ReadCapture(const std::string &Path);

std::string UtcNow();

}  // namespace inspect
