// setupsync-inspect: what the next start will do with "Setup" and
// "AmdSetup", told from the running system by the drivers' own code.
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "inspect/fatal_signals.h"
#include "inspect/printable.h"
#include "inspect/report.h"
#include "inspect/tree.h"

namespace {

// A synopsis: setupsync-inspect(8) is the reference. Every option the
// parser takes is named here, and each exit status by its title there.
const char USAGE[] =
    "usage: setupsync-inspect [--root DIR] [--signature HEX] [--verbose | --json | --prometheus]\n"
    "                         [--output FILE [--verdict]]\n"
    "       setupsync-inspect [--root DIR] [--signature HEX] capture FILE\n"
    "       setupsync-inspect --from-capture FILE [--verbose | --json | --prometheus]\n"
    "       setupsync-inspect --version | --help\n"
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
    "  -v, --verbose     also say why this processor gets the driver it gets\n"
    "  --json            the same facts as JSON (schema 2)\n"
    "  --prometheus      node_exporter textfile-collector metrics; written after a\n"
    "                    failed run too, with setupsync_inspect_success 0\n"
    "  --output FILE     write the output to FILE through a temporary file in its\n"
    "                    directory and a rename; a failed run leaves FILE as it\n"
    "                    was, except that --prometheus writes the failure metrics\n"
    "  --verdict         with --output: also print the verdict, the text report's\n"
    "                    first line, on standard output (a service's journal)\n"
    "  capture FILE      write the files the prediction reads, their SHA256SUMS\n"
    "                    and a CAPTURE file of the prediction made, into a tar\n"
    "                    archive, atomically\n"
    "  --from-capture FILE\n"
    "                    predict from a capture, after verifying every entry,\n"
    "                    and tell whether the prediction is the one it recorded\n"
    "  --version         print the version\n"
    "  -h, --help        print this text\n"
    "\n"
    "Exit status (each in full in setupsync-inspect(8)):\n"
    "  0  a prediction was made\n"
    "  1  internal fault\n"
    "  2  bad command line\n"
    "  3  no efivarfs\n"
    "  4  not permitted to read efivarfs or a PCI configuration file\n"
    "  5  malformed input\n"
    "  6  no processor signature\n"
    "  7  an input or output file could not be read or written\n"
    "  8  not applicable\n";

// SETUPSYNC_VERSION has to be a string literal macro, because it is joined to its neighbours at
// compile time.
const char VERSION_TEXT[] = "setupsync-inspect " SETUPSYNC_VERSION "\n";

// Messages go to standard error, so that redirected text, JSON or metrics on standard output stay
// free of them.
void Complain(const std::string &Message) { std::fputs(inspect::ErrorLine(Message).c_str(), stderr); }

// Returns the status instead of exiting, because main may still have failure metrics to write
// after the complaint.
int Usage(const std::string &Message) {
  Complain(Message);
  std::fprintf(stderr, "\n%s", USAGE);
  return inspect::EXIT_USAGE;
}

// Text doubles as "no form chosen yet": SetForm and TakeWord accept a form only while Output still
// holds it.
enum class Form { Text, Json, Prometheus, Capture };

struct Options {
  std::string Root;
  std::optional<UINT32> Signature;
  Form Output = Form::Text;
  std::string CaptureFile;
  std::string FromCapture;
  bool Verbose = false;
  std::string OutputFile;
  bool Verdict = false;
  // --help or --version: printed at once, nothing else runs.
  const char *Immediate = nullptr;
  // The first fault in the command line; the rest is still read, so that a
  // metrics run reports it through its metrics.
  std::string Problem;
  // Keeps the first message and drops later ones, so a mistake that causes further faults is
  // reported by its cause.
  void Fault(const std::string &Message) {
    if (Problem.empty()) {
      Problem = Message;
    }
  }
};

enum LongOption { ROOT = 256, SIGNATURE, OUTPUT, FROM_CAPTURE, JSON, PROMETHEUS, VERSION, VERDICT };

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, VERSION},
    {"root", required_argument, nullptr, ROOT},
    {"signature", required_argument, nullptr, SIGNATURE},
    {"output", required_argument, nullptr, OUTPUT},
    {"from-capture", required_argument, nullptr, FROM_CAPTURE},
    {"json", no_argument, nullptr, JSON},
    {"prometheus", no_argument, nullptr, PROMETHEUS},
    {"verdict", no_argument, nullptr, VERDICT},
    {nullptr, 0, nullptr, 0},
};

// Serves both ways a value can be absent: getopt_long finding no argument left, and Keep receiving
// an empty one.
std::string MissingValue(int Option) {
  switch (Option) {
    case ROOT:
      return "--root needs a directory";
    case SIGNATURE:
      return "--signature needs a hexadecimal value";
    case OUTPUT:
      return "--output needs a file name";
    case FROM_CAPTURE:
      return "--from-capture needs a file";
    default:
      return "an option needs a value";
  }
}

// The first form stays in force after a conflict, and this decides how the fault is reported:
// "--prometheus --json" still yields failure metrics, while "--json --prometheus" yields only the
// usage message. Giving the same form twice counts as a conflict too.
void SetForm(Options &Run, Form Wanted) {
  if (Run.Output != Form::Text) {
    Run.Fault("--json, --prometheus and capture exclude each other");
  } else {
    Run.Output = Wanted;
  }
}

// A word that is no option: only "capture", which takes the next argument,
// whatever it is, as its FILE.
void TakeWord(Options &Run, const std::string &Word, int Count, char **Arguments) {
  if (Word != "capture") {
    Run.Fault("unknown argument \"" + Word + "\"");
  } else if (Run.Output != Form::Text) {
    Run.Fault("--json, --prometheus and capture exclude each other");
  } else if (optind >= Count) {
    Run.Fault("capture needs a file name");
  } else {
    Run.Output = Form::Capture;
    // Advancing optind takes the file name out of getopt_long's sight, so in "capture --json" the
    // second word is a file name and not an option.
    Run.CaptureFile = Arguments[optind++];
  }
}

// An empty value is as good as none.
void Keep(Options &Run, std::string &Into, int Option, const std::string &Given) {
  // Storing the empty string would make the option look as if it had never been given: "--output="
  // would then quietly write to standard output.
  if (Given.empty()) {
    Run.Fault(MissingValue(Option));
  } else {
    Into = Given;
  }
}

void TakeOption(Options &Run, int Option, const char *Value) {
  std::string Given = Value != nullptr ? Value : "";
  switch (Option) {
    case 'h':
      Run.Immediate = USAGE;
      return;
    case VERSION:
      Run.Immediate = VERSION_TEXT;
      return;
    case 'v':
      Run.Verbose = true;
      return;
    case VERDICT:
      Run.Verdict = true;
      return;
    case JSON:
      return SetForm(Run, Form::Json);
    case PROMETHEUS:
      return SetForm(Run, Form::Prometheus);
    case SIGNATURE:
      // Given empty, it is not hexadecimal: the message says so.
      Run.Signature = inspect::ParseHex32(Given);
      if (!Run.Signature) {
        Run.Fault("--signature: \"" + Given + "\" is not a hexadecimal value of at most 32 bits");
      }
      return;
    case ROOT:
      return Keep(Run, Run.Root, Option, Given);
    case OUTPUT:
      return Keep(Run, Run.OutputFile, Option, Given);
    case FROM_CAPTURE:
      return Keep(Run, Run.FromCapture, Option, Given);
  }
}

// The option getopt_long refused, as it was written.
std::string Refused(char **Arguments, int Before) {
  // In a cluster such as "-vx" only the bad letter is reported, as "-x". The test on the leading
  // "--" is needed because "--verbose=1" is refused with optopt set to 'v', although no short
  // option was written; that case falls through and the whole word is reported. Before is used
  // because optind may or may not have moved past a cluster.
  if (optopt > 0 && optopt < 256 && std::strncmp(Arguments[Before], "--", 2) != 0) {
    return std::string("-") + (char)optopt;
  }
  return Arguments[optind - 1];
}

Options ParseCommandLine(int Count, char **Arguments) {
  Options Run;
  opterr = 0;
  // "-": words come back in place, so "capture" takes the argument after
  // it; ":": a missing value is told apart from an unknown option.
  for (int Before = optind, Option;
       Run.Immediate == nullptr && (Option = getopt_long(Count, Arguments, "-:hv", LONG_OPTIONS, nullptr)) != -1;
       Before = optind) {
    if (Option == 1) {
      TakeWord(Run, optarg, Count, Arguments);
    } else if (Option == ':') {
      Run.Fault(MissingValue(optopt));
    } else if (Option == '?') {
      Run.Fault("unknown argument \"" + Refused(Arguments, Before) + "\"");
    } else {
      TakeOption(Run, Option, optarg);
    }
  }
  for (int Index = optind; Run.Immediate == nullptr && Index < Count; Index++) {
    Run.Fault("unknown argument \"" + std::string(Arguments[Index]) + "\"");
  }
  // Without --output the text report already leads with it.
  if (Run.Verdict && Run.OutputFile.empty()) {
    Run.Fault("--verdict goes with --output");
  }
  if (Run.Output == Form::Capture && !Run.OutputFile.empty()) {
    Run.Fault("capture writes its own FILE; --output is for text, --json and --prometheus");
  }
  if (!Run.FromCapture.empty() && (!Run.Root.empty() || Run.Output == Form::Capture)) {
    Run.Fault("--from-capture reads its own tree: no --root, no capture");
  }
  return Run;
}

// The temporary file a fatal signal must not leave behind. Its name is
// made before the file exists, so the handler need only unlink it.
char PendingName[PATH_MAX];
// Nonzero while PendingName names a temporary file that exists. The handler reads it at any
// moment, so the name and this flag are changed together under FatalSignalsHeld.
volatile sig_atomic_t Pending = 0;

extern "C" void RemovePendingAndDie(int Signal) {
  if (Pending != 0) {
    unlink(PendingName);
  }
  signal(Signal, SIG_DFL);
  raise(Signal);
}

// May run twice in one process, once before a capture is read and once before a file is written;
// the second call installs the same handler again. Under nohup, for example, SIGHUP arrives
// ignored and is left so.
void CatchFatalSignals() {
  for (int Signal : inspect::FATAL_SIGNALS) {
    struct sigaction Old;
    // One that whoever started us ignores stays ignored.
    if (sigaction(Signal, nullptr, &Old) != 0 || Old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction Catch = {};
    Catch.sa_handler = RemovePendingAndDie;
    sigemptyset(&Catch.sa_mask);
    sigaction(Signal, &Catch, nullptr);
  }
}

using inspect::FatalSignalsHeld;

// ".NAME.XXXXXX" beside Path, within NAME_MAX however long NAME is.
std::string TemporaryPattern(const std::string &Path) {
  size_t Slash = Path.rfind('/');
  std::string Directory = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  std::string Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  // "out/metrics.prom" gives "out/.metrics.prom.XXXXXX". The two dots and six X take 8 characters,
  // so with a NAME_MAX of 255 at most 247 of the name are kept. The same directory is needed
  // because rename does not cross file systems.
  return Directory + "/." + Base.substr(0, NAME_MAX - std::strlen("..XXXXXX")) + ".XXXXXX";
}

// A reader of Path sees the old file or the whole new one, never a part:
// the text goes to a temporary file in the same directory, then a rename.
bool WriteAtomically(const std::string &Path, const std::string &Text, std::string &Error) {
  struct stat Existing;
  // lstat looks at a link itself, so a symbolic link is refused: rename would replace the link and
  // not the file it points to. A device or directory is refused too, while a path that does not
  // exist yet passes.
  if (lstat(Path.c_str(), &Existing) == 0 && !S_ISREG(Existing.st_mode)) {
    Error = "not a regular file";
    return false;
  }
  std::string Temporary = TemporaryPattern(Path);
  // Equality is refused as well, since the copy below needs one more byte for the terminating
  // null.
  if (Temporary.size() >= sizeof(PendingName)) {
    Error = std::strerror(ENAMETOOLONG);
    return false;
  }
  CatchFatalSignals();
  int File;
  {
    // A signal between the creation of the file and the setting of Pending would leave the file
    // behind; held, it waits until both are done. The destructor preserves errno, so the mkostemp
    // error can still be read after the block.
    FatalSignalsHeld Held;
    std::memcpy(PendingName, Temporary.c_str(), Temporary.size() + 1);
    File = mkostemp(PendingName, O_CLOEXEC);
    Pending = File >= 0;
  }
  if (File < 0) {
    Error = std::strerror(errno);
    return false;
  }
  // mkostemp has replaced the X characters in PendingName; from here on the real name is needed.
  Temporary = PendingName;
  // Holds the first error number. Later steps are skipped once it is set, except close, whose own
  // error counts only when nothing failed before it.
  int Failure = 0;
  // Read by node_exporter's own user, not only by the one that ran us.
  if (fchmod(File, 0644) != 0) {
    Failure = errno;
  }
  if (Failure == 0) {
    Failure = inspect::WriteAll(File, Text);
  }
  // On disk before it takes the name: a power cut leaves the old file or the
  // new one.
  if (Failure == 0 && fsync(File) != 0) {
    Failure = errno;
  }
  if (close(File) != 0 && Failure == 0) {
    Failure = errno;
  }
  // Held to the end of the function, so that no signal arrives between the rename or unlink and
  // the clearing of Pending.
  FatalSignalsHeld Held;
  if (Failure == 0 && rename(Temporary.c_str(), Path.c_str()) != 0) {
    Failure = errno;
  }
  if (Failure != 0) {
    unlink(Temporary.c_str());
    Error = std::strerror(Failure);
  }
  Pending = 0;
  return Failure == 0;
}

// stdout, or Path when given; the exit status of the writing.
int Emit(const std::string &Text, const std::string &Path) {
  if (Path.empty()) {
    // With SIGPIPE ignored, a reader that went away is EPIPE here.
    bool Written = std::fwrite(Text.data(), 1, Text.size(), stdout) == Text.size();
    // fflush comes first so that it runs even after a short fwrite. Small texts only reach the
    // buffer in fwrite, and a full disk or closed pipe shows up here.
    if (std::fflush(stdout) != 0 || !Written || std::ferror(stdout)) {
      Complain(std::string("cannot write to standard output: ") + std::strerror(errno));
      return inspect::EXIT_IO;
    }
    return inspect::EXIT_PREDICTED;
  }
  std::string Error;
  if (!WriteAtomically(Path, Text, Error)) {
    Complain("cannot write " + Path + ": " + Error);
    return inspect::EXIT_IO;
  }
  return inspect::EXIT_PREDICTED;
}

// Every file this run read: the tree's and the capture it came from.
std::vector<inspect::FileIdentity> FilesRead(const inspect::Tree &Source, const Options &Run) {
  std::vector<inspect::FileIdentity> Read = Source.FilesRead();
  struct stat Status;
  if (!Run.FromCapture.empty() && stat(Run.FromCapture.c_str(), &Status) == 0) {
    Read.push_back(inspect::FileIdentity::Of(Status));
  }
  return Read;
}

// Whether Path is, or leads by a link to, a file this run read: writing it
// would replace an input with the output.
bool IsInput(const std::string &Path, const std::vector<inspect::FileIdentity> &Read) {
  struct stat Status;
  if (Path.empty() || stat(Path.c_str(), &Status) != 0) {
    return false;
  }
  return std::find(Read.begin(), Read.end(), inspect::FileIdentity::Of(Status)) != Read.end();
}

int RefuseInput(const std::string &What, const std::string &Path) {
  Complain(What + " " + Path + " is a file this run reads; the output would replace it");
  return inspect::EXIT_USAGE;
}

// The prediction in the form asked for, into Text, and its verdict, read
// from Source; the run's exit status.
int ProduceFrom(inspect::Tree &Source, const Options &Run, std::string &Text, std::string &Verdict) {
  try {
    std::optional<inspect::VerifiedCapture> Capture;
    if (!Run.FromCapture.empty()) {
      Capture = inspect::ReadCapture(Run.FromCapture);
      Source = Capture->Files;
    }
    inspect::Inputs In = inspect::ReadInputs(Source, Run.Signature);
    inspect::Prediction Result = inspect::Predict(Source, In);
    if (Capture) {
      Result.Origin = inspect::CaptureOrigin{Run.FromCapture, Capture->Version, Capture->Time,
                                             inspect::PredictionLines(Result) == Capture->Prediction};
    }
    inspect::Analysis Facts = inspect::Analyze(Result);
    Verdict = inspect::Printable(Facts.Verdict) + "\n";
    switch (Run.Output) {
      case Form::Text:
        Text = inspect::RenderText(Result, Facts, Run.Verbose);
        break;
      case Form::Json:
        Text = inspect::RenderJson(Result, Facts);
        break;
      case Form::Prometheus:
        Text = inspect::RenderPrometheus(Result, Facts);
        break;
      case Form::Capture: {
        if (IsInput(Run.CaptureFile, FilesRead(Source, Run))) {
          return RefuseInput("capture", Run.CaptureFile);
        }
        std::string Archive = inspect::CaptureArchive(Result, inspect::UtcNow());
        std::string Error;
        if (!WriteAtomically(Run.CaptureFile, Archive, Error)) {
          Complain("cannot write " + Run.CaptureFile + ": " + Error);
          return inspect::EXIT_IO;
        }
        std::string Shown = inspect::Printable(Run.CaptureFile);
        Text = "captured " + std::to_string(Archive.size()) + " bytes into " + Shown +
               "; predict from it with: setupsync-inspect --from-capture " + Shown + "\n";
        break;
      }
    }
  } catch (const inspect::InputError &Error) {
    Complain(Error.what());
    return Error.Status;
  } catch (const std::exception &Error) {
    Complain(std::string("internal fault: ") + Error.what());
    return inspect::EXIT_INTERNAL;
  }
  return inspect::EXIT_PREDICTED;
}

// ProduceFrom over the tree the options name; Read receives every file the
// run read, whatever happened.
int Produce(const Options &Run, std::string &Text, std::string &Verdict, std::vector<inspect::FileIdentity> &Read) {
  inspect::Tree Source(Run.Root);
  int Status = ProduceFrom(Source, Run, Text, Verdict);
  Read = FilesRead(Source, Run);
  return Status;
}

}  // namespace

int main(int Count, char **Arguments) {
  // A closed standard output is told as exit status 7, not a silent death;
  // so is a write past the file-size limit.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  Options Run = ParseCommandLine(Count, Arguments);
  if (Run.Immediate != nullptr) {
    return Emit(Run.Immediate, "");
  }
  std::string Text;
  std::string Verdict;
  std::vector<inspect::FileIdentity> Read;
  int Status = Run.Problem.empty() ? Produce(Run, Text, Verdict, Read) : Usage(Run.Problem);
  // Failure metrics included: nothing this run read is ever written over.
  if (IsInput(Run.OutputFile, Read)) {
    return RefuseInput("--output", Run.OutputFile);
  }
  if (Run.Output == Form::Prometheus) {
    Text += inspect::RenderPrometheusRun(Status, (long long)std::time(nullptr));
  } else if (Status != inspect::EXIT_PREDICTED) {
    return Status;
  }
  int Written = Emit(Text, Run.OutputFile);
  if (Written == inspect::EXIT_PREDICTED && Run.Verdict && Status == inspect::EXIT_PREDICTED) {
    Written = Emit(Verdict, "");
  }
  return Status != inspect::EXIT_PREDICTED ? Status : Written;
}
