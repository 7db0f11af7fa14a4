// setupsync-inspect: what the next start will do with "Setup" and
// "AmdSetup", told from the running system by the drivers' own code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "inspect/capture.h"
#include "inspect/engine.h"
#include "inspect/report.h"
#include "inspect/tree.h"

namespace {

const char USAGE[] =
    "usage: setupsync-inspect [--root DIR] [--signature HEX] [--verbose | --json | --prometheus]\n"
    "                         [--output FILE]\n"
    "       setupsync-inspect [--root DIR] [--signature HEX] capture FILE\n"
    "       setupsync-inspect --from-capture FILE [--verbose | --json | --prometheus]\n"
    "       setupsync-inspect --version\n"
    "\n"
    "Runs SetupSyncDxe and SetupSyncAltDxe through a simulated start over this\n"
    "machine's \"Setup\" and \"AmdSetup\" records (efivarfs), its PCI devices (sysfs)\n"
    "and its processor signature, and tells what the next real start will do:\n"
    "which driver serves the processor, the fields it decides on, every variable\n"
    "write, the two diagnostic lines, whether the platform restarts, and whether\n"
    "the start after that is quiet. Nothing is written to any variable, port or\n"
    "file under /sys.\n"
    "\n"
    "  --root DIR        read DIR/sys/firmware/efi/efivars, DIR/sys/bus/pci/devices,\n"
    "                    DIR/sys/class/dmi/id and DIR/cpuid-80000001-eax (one hex\n"
    "                    value) instead of the live system\n"
    "  --signature HEX   take HEX as CPUID 0x80000001 EAX\n"
    "  --verbose         also say why this processor gets the driver it gets\n"
    "  --json            the same facts as JSON (schema in README.md)\n"
    "  --prometheus      node_exporter textfile-collector metrics; written after a\n"
    "                    failed run too, with setupsync_inspect_success 0 (and\n"
    "                    setupsync_applicable 0 when not started by UEFI)\n"
    "  --output FILE     write the output to FILE through a temporary file in its\n"
    "                    directory and a rename; a failed run leaves FILE as it\n"
    "                    was, except that --prometheus writes the failure metrics\n"
    "  --version         print the version\n"
    "  capture FILE      write the files the prediction reads, their SHA256SUMS\n"
    "                    and a CAPTURE file of the prediction made, into a tar\n"
    "                    archive, atomically\n"
    "  --from-capture FILE\n"
    "                    predict from a capture, after verifying every entry,\n"
    "                    and tell whether the prediction is the one it recorded\n"
    "\n"
    "Exit status:\n"
    "  0  a prediction was made (also when the drivers will do nothing)\n"
    "  1  internal fault\n"
    "  2  bad command line\n"
    "  3  no efivarfs: not a UEFI start, or efivarfs not mounted (in a tree: no\n"
    "     sys/firmware/efi/efivars directory; a --root that is no directory)\n"
    "  4  not permitted to read efivarfs or a PCI configuration file\n"
    "  5  malformed input: an efivarfs file shorter than 4 bytes or with\n"
    "     attributes no variable store holds, a PCI config file shorter than 64\n"
    "     bytes, a signature file that is not one hex value, anything but a\n"
    "     regular file where a file belongs, a link out of --root, a capture\n"
    "     that is not intact\n"
    "  6  no processor signature: a tree without cpuid-80000001-eax, or a\n"
    "     processor without CPUID, and no --signature\n"
    "  7  an input or output file could not be read or written\n";

const char VERSION_TEXT[] = "setupsync-inspect " SETUPSYNC_VERSION "\n";

int Usage(const std::string &Message) {
  std::fprintf(stderr, "setupsync-inspect: %s\n\n%s", Message.c_str(), USAGE);
  return inspect::EXIT_USAGE;
}

enum class Form { Text, Json, Prometheus, Capture };

// A reader of Path sees the old file or the whole new one, never a part:
// the text goes to a temporary file in the same directory, then a rename.
bool WriteAtomically(const std::string &Path, const std::string &Text, std::string &Error) {
  struct stat Existing;
  if (lstat(Path.c_str(), &Existing) == 0 && !S_ISREG(Existing.st_mode)) {
    Error = "not a regular file";
    return false;
  }
  size_t Slash = Path.rfind('/');
  std::string Directory = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  std::string Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  std::string Temporary = Directory + "/." + Base + ".XXXXXX";
  int File = mkostemp(Temporary.data(), O_CLOEXEC);
  if (File < 0) {
    Error = std::strerror(errno);
    return false;
  }
  int Failure = 0;
  // Read by node_exporter's own user, not only by the one that ran us.
  if (fchmod(File, 0644) != 0) {
    Failure = errno;
  }
  for (size_t Done = 0; Failure == 0 && Done < Text.size();) {
    ssize_t Count = write(File, Text.data() + Done, Text.size() - Done);
    if (Count < 0 && errno != EINTR) {
      Failure = errno;
    } else if (Count == 0) {
      Failure = EIO;
    } else if (Count > 0) {
      Done += (size_t)Count;
    }
  }
  // On disk before it takes the name: a power cut leaves the old file or the
  // new one.
  if (Failure == 0 && fsync(File) != 0) {
    Failure = errno;
  }
  if (close(File) != 0 && Failure == 0) {
    Failure = errno;
  }
  if (Failure == 0 && rename(Temporary.c_str(), Path.c_str()) != 0) {
    Failure = errno;
  }
  if (Failure != 0) {
    unlink(Temporary.c_str());
    Error = std::strerror(Failure);
    return false;
  }
  return true;
}

// stdout, or Path when given; the exit status of the writing.
int Emit(const std::string &Text, const std::string &Path) {
  if (Path.empty()) {
    bool Written = std::fwrite(Text.data(), 1, Text.size(), stdout) == Text.size();
    if (std::fflush(stdout) != 0 || !Written || std::ferror(stdout)) {
      std::fprintf(stderr, "setupsync-inspect: cannot write to standard output: %s\n", std::strerror(errno));
      return inspect::EXIT_IO;
    }
    return inspect::EXIT_PREDICTED;
  }
  std::string Error;
  if (!WriteAtomically(Path, Text, Error)) {
    std::fprintf(stderr, "setupsync-inspect: cannot write %s: %s\n", Path.c_str(), Error.c_str());
    return inspect::EXIT_IO;
  }
  return inspect::EXIT_PREDICTED;
}

}  // namespace

int main(int Count, char **Arguments) {
  std::string Root;
  std::optional<UINT32> Signature;
  Form Output = Form::Text;
  std::string CaptureFile;
  std::string FromCapture;
  bool Verbose = false;
  std::string OutputFile;
  // The first fault in the command line; the rest is still read, so that a
  // metrics run reports it through its metrics.
  std::string Problem;
  auto Fault = [&Problem](const std::string &Message) {
    if (Problem.empty()) {
      Problem = Message;
    }
  };
  for (int Index = 1; Index < Count; Index++) {
    std::string Argument = Arguments[Index];
    bool HasValue = Index + 1 < Count;
    if (Argument == "--help" || Argument == "-h") {
      std::fputs(USAGE, stdout);
      return inspect::EXIT_PREDICTED;
    } else if (Argument == "--version") {
      std::fputs(VERSION_TEXT, stdout);
      return std::fflush(stdout) == 0 ? inspect::EXIT_PREDICTED : inspect::EXIT_IO;
    } else if (Argument == "--root") {
      if (!HasValue || Arguments[Index + 1][0] == '\0') {
        Fault("--root needs a directory");
      } else {
        Root = Arguments[++Index];
      }
    } else if (Argument == "--verbose" || Argument == "-v") {
      Verbose = true;
    } else if (Argument == "--from-capture") {
      if (!HasValue || Arguments[Index + 1][0] == '\0') {
        Fault("--from-capture needs a file");
      } else {
        FromCapture = Arguments[++Index];
      }
    } else if (Argument == "--signature") {
      if (!HasValue) {
        Fault("--signature needs a hexadecimal value");
      } else {
        Signature = inspect::ParseHex32(Arguments[++Index]);
        if (!Signature) {
          Fault(std::string("--signature: \"") + Arguments[Index] +
                "\" is not a hexadecimal value of at most 32 bits");
        }
      }
    } else if (Argument == "--output") {
      if (!HasValue || Arguments[Index + 1][0] == '\0') {
        Fault("--output needs a file name");
      } else {
        OutputFile = Arguments[++Index];
      }
    } else if (Argument == "--json" && Output == Form::Text) {
      Output = Form::Json;
    } else if (Argument == "--prometheus" && Output == Form::Text) {
      Output = Form::Prometheus;
    } else if (Argument == "capture" && Output == Form::Text) {
      if (!HasValue) {
        Fault("capture needs a file name");
      } else {
        Output = Form::Capture;
        CaptureFile = Arguments[++Index];
      }
    } else if (Argument == "--json" || Argument == "--prometheus" || Argument == "capture") {
      Fault("--json, --prometheus and capture exclude each other");
    } else {
      Fault("unknown argument \"" + Argument + "\"");
    }
  }
  if (Problem.empty() && Output == Form::Capture && !OutputFile.empty()) {
    Problem = "capture writes its own FILE; --output is for text, --json and --prometheus";
  }
  if (Problem.empty() && !FromCapture.empty() && (!Root.empty() || Output == Form::Capture)) {
    Problem = "--from-capture reads its own tree: no --root, no capture";
  }

  int Status = inspect::EXIT_PREDICTED;
  bool NotUefi = false;
  std::string Text;
  if (!Problem.empty()) {
    Status = Usage(Problem);
  } else {
    try {
      inspect::Tree Source(Root);
      std::optional<inspect::VerifiedCapture> Capture;
      if (!FromCapture.empty()) {
        Capture = inspect::ReadCapture(FromCapture);
        Source = Capture->Files;
      }
      inspect::Inputs In = inspect::ReadInputs(Source, Signature);
      inspect::Prediction Result = inspect::Predict(Source, In);
      if (Capture) {
        Result.Origin = inspect::CaptureOrigin{FromCapture, Capture->Version, Capture->Time,
                                               inspect::PredictionLines(Result) == Capture->Prediction};
      }
      inspect::Analysis Facts = inspect::Analyze(Result);
      switch (Output) {
        case Form::Text:
          Text = inspect::RenderText(Result, Facts, Verbose);
          break;
        case Form::Json:
          Text = inspect::RenderJson(Result, Facts);
          break;
        case Form::Prometheus:
          Text = inspect::RenderPrometheus(Result, Facts);
          break;
        case Form::Capture: {
          std::string Archive = inspect::CaptureArchive(Result, inspect::UtcNow());
          std::string Error;
          if (!WriteAtomically(CaptureFile, Archive, Error)) {
            std::fprintf(stderr, "setupsync-inspect: cannot write %s: %s\n", CaptureFile.c_str(), Error.c_str());
            return inspect::EXIT_IO;
          }
          Text = "captured " + std::to_string(Archive.size()) + " bytes into " + CaptureFile +
                 "; predict from it with: setupsync-inspect --from-capture " + CaptureFile + "\n";
          break;
        }
      }
    } catch (const inspect::InputError &Error) {
      std::fprintf(stderr, "setupsync-inspect: %s\n", Error.what());
      Status = Error.Status;
      NotUefi = Error.NotUefi;
    } catch (const std::exception &Error) {
      std::fprintf(stderr, "setupsync-inspect: internal fault: %s\n", Error.what());
      Status = inspect::EXIT_INTERNAL;
    }
  }

  if (Output == Form::Prometheus) {
    Text += inspect::RenderPrometheusRun(Status, (long long)std::time(nullptr), NotUefi);
  } else if (Status != inspect::EXIT_PREDICTED) {
    return Status;
  }
  int Written = Emit(Text, OutputFile);
  return Status != inspect::EXIT_PREDICTED ? Status : Written;
}
