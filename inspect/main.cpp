// setupsync-inspect: what the next start will do with "Setup" and
// "AmdSetup", told from the running system by the drivers' own code.
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    "       setupsync-inspect [--root DIR] [--signature HEX] capture FILE\n"
    "       setupsync-inspect --from-capture FILE [--json | --prometheus]\n"
    "\n"
    "Runs SetupSyncDxe and SetupSyncAltDxe through a simulated start over this\n"
    "machine's \"Setup\" and \"AmdSetup\" records (efivarfs), its PCI devices (sysfs)\n"
    "and its processor signature, and tells what the next real start will do:\n"
    "which driver serves the processor, the fields it decides on, every variable\n"
    "write, the two diagnostic lines, whether the platform restarts, and whether\n"
    "the start after that is quiet. Nothing is written to any variable, port or\n"
    "file under /sys.\n"
    "\n"
    "  --root DIR        read DIR/sys/firmware/efi/efivars, DIR/sys/bus/pci/devices\n"
    "                    and DIR/cpuid-80000001-eax (one hex value) instead of the\n"
    "                    live system\n"
    "  --signature HEX   take HEX as CPUID 0x80000001 EAX\n"
    "  --verbose         also say why this processor gets the driver it gets\n"
    "  --json            the same facts as JSON (schema in README.md)\n"
    "  --prometheus      node_exporter textfile-collector metrics\n"
    "  capture FILE      write the files the prediction reads, with a manifest of\n"
    "                    their sizes and SHA-256 and the prediction made, into a\n"
    "                    tar archive\n"
    "  --from-capture FILE\n"
    "                    predict from a capture, after verifying every entry,\n"
    "                    and tell whether the prediction is the one it recorded\n"
    "\n"
    "Exit status:\n"
    "  0  a prediction was made (also when the drivers will do nothing)\n"
    "  1  internal fault\n"
    "  2  bad command line\n"
    "  3  no efivarfs: not a UEFI start, or efivarfs not mounted (in a tree: no\n"
    "     sys/firmware/efi/efivars directory)\n"
    "  4  not permitted to read efivarfs or a PCI configuration file\n"
    "  5  malformed input: an efivarfs file shorter than 4 bytes or with\n"
    "     attributes no variable store holds, a PCI config file shorter than 64\n"
    "     bytes, a signature file that is not one hex value\n"
    "  6  no processor signature: a tree without cpuid-80000001-eax, or a\n"
    "     processor without CPUID, and no --signature\n"
    "  7  an input or output file could not be read or written\n";

int Usage(const std::string &Message) {
  std::fprintf(stderr, "setupsync-inspect: %s\n\n%s", Message.c_str(), USAGE);
  return inspect::EXIT_USAGE;
}

enum class Form { Text, Json, Prometheus, Capture };

}  // namespace

int main(int Count, char **Arguments) {
  std::string Root;
  std::optional<UINT32> Signature;
  Form Output = Form::Text;
  std::string CaptureFile;
  std::string FromCapture;
  bool Verbose = false;
  for (int Index = 1; Index < Count; Index++) {
    std::string Argument = Arguments[Index];
    bool HasValue = Index + 1 < Count;
    if (Argument == "--help" || Argument == "-h") {
      std::fputs(USAGE, stdout);
      return inspect::EXIT_PREDICTED;
    } else if (Argument == "--root") {
      if (!HasValue || Arguments[Index + 1][0] == '\0') {
        return Usage("--root needs a directory");
      }
      Root = Arguments[++Index];
    } else if (Argument == "--verbose" || Argument == "-v") {
      Verbose = true;
    } else if (Argument == "--from-capture") {
      if (!HasValue || Arguments[Index + 1][0] == '\0') {
        return Usage("--from-capture needs a file");
      }
      FromCapture = Arguments[++Index];
    } else if (Argument == "--signature") {
      if (!HasValue) {
        return Usage("--signature needs a hexadecimal value");
      }
      Signature = inspect::ParseHex32(Arguments[++Index]);
      if (!Signature) {
        return Usage(std::string("--signature: \"") + Arguments[Index] +
                     "\" is not a hexadecimal value of at most 32 bits");
      }
    } else if (Argument == "--json" && Output == Form::Text) {
      Output = Form::Json;
    } else if (Argument == "--prometheus" && Output == Form::Text) {
      Output = Form::Prometheus;
    } else if (Argument == "capture" && Output == Form::Text) {
      if (!HasValue) {
        return Usage("capture needs a file name");
      }
      Output = Form::Capture;
      CaptureFile = Arguments[++Index];
    } else if (Argument == "--json" || Argument == "--prometheus" || Argument == "capture") {
      return Usage("--json, --prometheus and capture exclude each other");
    } else {
      return Usage("unknown argument \"" + Argument + "\"");
    }
  }

  if (!FromCapture.empty() && (!Root.empty() || Output == Form::Capture)) {
    return Usage("--from-capture reads its own tree: no --root, no capture");
  }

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
    std::string Text;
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
        inspect::WriteFileAtomically(CaptureFile, Archive);
        Text = "captured " + std::to_string(Archive.size()) + " bytes into " + CaptureFile +
               "; predict from it with: setupsync-inspect --from-capture " + CaptureFile + "\n";
        break;
      }
    }
    bool Written = std::fwrite(Text.data(), 1, Text.size(), stdout) == Text.size();
    if (std::fflush(stdout) != 0 || !Written || std::ferror(stdout)) {
      std::fprintf(stderr, "setupsync-inspect: cannot write to standard output: %s\n", std::strerror(errno));
      return inspect::EXIT_IO;
    }
    return inspect::EXIT_PREDICTED;
  } catch (const inspect::InputError &Error) {
    std::fprintf(stderr, "setupsync-inspect: %s\n", Error.what());
    return Error.Status;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "setupsync-inspect: internal fault: %s\n", Error.what());
    return inspect::EXIT_INTERNAL;
  }
}
