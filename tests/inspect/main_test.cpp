// The command line's own promises: --output replaced whole or not at all,
// --verdict, --version, a closed pipe and a fatal signal mid-write.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "inspect/tree.h"
#include "tests/inspect/run.h"
#include "tests/inspect/trees.h"

using inspect_test::Entries;
using inspect_test::Finished;
using inspect_test::GoodTree;
using inspect_test::Outcome;
using inspect_test::RemoveFirmware;
using inspect_test::RunInspector;
using inspect_test::SetupFile;
using inspect_test::Slurp;
using inspect_test::Spawn;
using inspect_test::TempTree;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
#if defined(__x86_64__)
using inspect_test::StartUntil;
#endif

namespace {

// --output replaces the file whole or not at all; @OUT@ stands for the
// file's path, which holds "old\n" before the run.
struct OutputCase {
  const char *Name;
  // Lays the tree the run gets as --root. The file to be replaced lies in a second tree, so
  // whatever is removed here cannot touch it.
  std::function<void(TempTree &)> Lay;
  const char *Arguments;
  // The expected exit status. EXIT_USAGE also switches off the count of error lines in the test.
  int Status;
  // In the file afterwards; "old\n" when it must be left alone.
  const char *FileHas;
  // A piece of standard error. The empty string does more than match anything: the test then
  // expects no error line at all.
  const char *Says;
};

// Two kinds of failure part here. A failed text run leaves "old\n" alone, while a failed
// --prometheus run still replaces the file, with metrics that carry its exit status. When the
// target itself cannot be written the status is EXIT_IO, for text and metrics alike.
const OutputCase OutputCases[] = {
    {"Text", GoodTree, "--output @OUT@", inspect::EXIT_PREDICTED, "Restart no\n", ""},
    {"Json", GoodTree, "--json --output @OUT@", inspect::EXIT_PREDICTED, "\"schema\": 2,", ""},
    {"Prometheus", GoodTree, "--prometheus --output @OUT@", inspect::EXIT_PREDICTED, "setupsync_inspect_success 1\n",
     ""},
    {"FailedTextRunLeavesTheFile",
     [](TempTree &Tree) {
       // The good tree comes first and then loses one part, so the missing directory is what makes
       // the run fail.
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "--output @OUT@", inspect::EXIT_NOT_APPLICABLE, "old\n", "not started by UEFI"},
    {"FailedMetricsRunStillWritesMetrics",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "--prometheus --output @OUT@", inspect::EXIT_NOT_APPLICABLE, "setupsync_inspect_exit_status 8\n",
     "not started by UEFI"},
    {"EfivarfsMissingStillWritesMetrics",
     [](TempTree &Tree) {
       // Just efivars goes and its parent directory stays, which makes the difference between
       // EXIT_NO_EFIVARFS here and EXIT_NOT_APPLICABLE above.
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware/efi/efivars");
     },
     "--prometheus --output @OUT@", inspect::EXIT_NO_EFIVARFS, "setupsync_inspect_exit_status 3\n", "no "},
    {"DirectoryMissing", GoodTree, "--prometheus --output @OUT@.d/metrics.prom", inspect::EXIT_IO, "old\n",
     "cannot write"},
    {"TargetNotARegularFile",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // This directory lies in the tree, hence @ROOT@ in the arguments. The prepared file is not
       // named on this command line, so "old\n" shows that the run left it alone.
       Tree.MakeDirectory("target");
     },
     "--output @ROOT@/target", inspect::EXIT_IO, "old\n", "not a regular file"},
    {"CaptureTakesNoOutput", GoodTree, "capture @OUT@.tar --output @OUT@", inspect::EXIT_USAGE, "old\n",
     "--output is for"},
};

// GoogleTest finds this through argument-dependent lookup and prints the name; without it a
// parameter would be shown as raw bytes.
void PrintTo(const OutputCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectOutput : public ::testing::TestWithParam<OutputCase> {};

// Replaces each occurrence of Marker: with "/t/f" for @OUT@, "capture @OUT@.tar --output @OUT@"
// becomes "capture /t/f.tar --output /t/f". Marker must not be empty, since an empty string is
// found at any position and the loop would not end.
std::string Substitute(std::string Text, const std::string &Marker, const std::string &Value) {
  // The search goes on behind the inserted value, so a value that contains the marker is not
  // expanded again and the loop ends.
  for (size_t At = Text.find(Marker); At != std::string::npos; At = Text.find(Marker, At + Value.size())) {
    Text.replace(At, Marker.size(), Value);
  }
  return Text;
}

TEST_P(InspectOutput, ReplacesTheFileWholeOrNotAtAll) {
  const OutputCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  // A tree of its own for the target, so that the listing at the end shows what the run made and
  // nothing of the input.
  TempTree Target;
  Target.WriteText("out/metrics.prom", "old\n");
  std::string File = Target.Root() + "/out/metrics.prom";
  std::string Arguments = Substitute(Substitute(Case.Arguments, "@OUT@", File), "@ROOT@", Tree.Root());
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Arguments);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  // With --output the report goes to the file alone, and a run that fails prints nothing here
  // either.
  EXPECT_EQ(Result.Out, "");
  EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
  // Apart from usage errors, a failure is told on exactly one line and a success on none.
  if (Case.Status != inspect::EXIT_USAGE) {
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), Case.Says[0] == '\0' ? 0 : 1) << Result.Err;
  }
  std::string Now = Slurp(File);
  // Made a std::string so that the characters are compared and not two pointers.
  if (std::string(Case.FileHas) == "old\n") {
    EXPECT_EQ(Now, "old\n");
  } else {
    // A new file is checked by a piece of it, an old one above by its whole content: a single
    // changed or added byte would count as touching it.
    EXPECT_THAT(Now, HasSubstr(Case.FileHas));
    // node_exporter reads it as a user of its own.
    using std::filesystem::perms;
    // Exactly 0644. A temporary file created with mode 0600 and renamed without a change of mode
    // would fail here.
    EXPECT_EQ(std::filesystem::status(File).permissions() & perms::all,
              perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  }
  // No temporary file is left behind, whatever happened.
  std::vector<std::string> Left;
  // The iterator also yields names that begin with a dot, so a hidden temporary file would show
  // up.
  for (const auto &Entry : std::filesystem::directory_iterator(Target.Root() + "/out")) {
    Left.push_back(Entry.path().filename().string());
  }
  EXPECT_THAT(Left, ElementsAreArray({"metrics.prom"}));
}

// The case's name becomes part of the test's name, so names must be unique within the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, InspectOutput, ::testing::ValuesIn(OutputCases),
                         [](const ::testing::TestParamInfo<OutputCase> &Info) { return Info.param.Name; });

// --verdict: the text report's first line on standard output once the
// output is written, as a service's journal line; nothing when no
// prediction was made or the output could not be written.
struct VerdictCase {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  const char *Arguments;
  int Status;
  // Whether standard output must hold the verdict line; when false it must be empty.
  bool Tells;
};

// The options are given in both orders, because --verdict must not depend on where it stands.
// Without --output it is a usage error.
const VerdictCase VerdictCases[] = {
    {"Metrics", GoodTree, "--prometheus --output @OUT@ --verdict", inspect::EXIT_PREDICTED, true},
    {"Json", GoodTree, "--verdict --json --output @OUT@", inspect::EXIT_PREDICTED, true},
    {"NotStartedByUefi", RemoveFirmware, "--prometheus --output @OUT@ --verdict", inspect::EXIT_NOT_APPLICABLE, false},
    {"OutputNotWritten", GoodTree, "--prometheus --output @OUT@.d/metrics.prom --verdict", inspect::EXIT_IO, false},
    {"WithoutOutput", GoodTree, "--verdict", inspect::EXIT_USAGE, false},
};

class InspectVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(InspectVerdict, TellsTheReportsFirstLine) {
  const VerdictCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  TempTree Target;
  // Nothing is laid at this path, so content found there at the end was written by this run.
  std::string File = Target.Root() + "/metrics.prom";
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Substitute(Case.Arguments, "@OUT@", File));
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  // Cases without a verdict end here: the reason for the failure is on standard error, which is
  // just shown if the status is wrong.
  if (!Case.Tells) {
    EXPECT_EQ(Result.Out, "");
    return;
  }
  EXPECT_EQ(Result.Err, "");
  // A second, plain run of the same tree supplies the expected line, so the verdict's wording is
  // not repeated in this test.
  Outcome Report = RunInspector("--root " + Tree.Root());
  ASSERT_EQ(Report.Status, inspect::EXIT_PREDICTED);
  // The + 1 keeps the line feed: "A\nB\n" gives "A\n". The verdict must therefore be a complete
  // line with nothing after it.
  EXPECT_EQ(Result.Out, Report.Out.substr(0, Report.Out.find('\n') + 1));
  EXPECT_NE(Slurp(File), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, InspectVerdict, ::testing::ValuesIn(VerdictCases),
                         [](const ::testing::TestParamInfo<VerdictCase> &Info) { return Info.param.Name; });

// An output is never written over a file the run reads: not by its name,
// not through a link, not through a hard link, failure metrics included.
// @SETUP@ stands for the tree's "Setup" record, @TREE@ for the tree.
struct OverInputCase {
  const char *Name;
  // Runs after GoodTree and adds the link or the archive that the case needs.
  std::function<void(TempTree &)> Prepare;
  // The whole command line, with --root included, because the last case reads a capture in place
  // of a tree.
  const char *Arguments;
};

const OverInputCase OverInputCases[] = {
    {"OutputIsTheRecord", [](TempTree &) {}, "--root @TREE@ --output @SETUP@"},
    {"MetricsOverTheRecord", [](TempTree &) {}, "--root @TREE@ --prometheus --output @SETUP@"},
    {"OutputLinksToTheRecord",
     [](TempTree &Tree) { std::filesystem::create_symlink(Tree.Root() + "/" + SetupFile, Tree.Root() + "/link"); },
     "--root @TREE@ --json --output @TREE@/link"},
    {"OutputIsAHardLinkOfTheRecord",
     [](TempTree &Tree) { std::filesystem::create_hard_link(Tree.Root() + "/" + SetupFile, Tree.Root() + "/hard"); },
     "--root @TREE@ --output @TREE@/hard"},
    {"OutputIsTheSignatureFile", [](TempTree &) {}, "--root @TREE@ --prometheus --output @TREE@/cpuid-80000001-eax"},
    {"CaptureOverTheRecord", [](TempTree &) {}, "--root @TREE@ capture @SETUP@"},
    {"FromCaptureOverItself",
     [](TempTree &Tree) {
       // The archive has to exist before the run under test, which reads it and is told to write
       // to it. What the capture prints is dropped.
       inspect_test::Shell(std::string(INSPECTOR_PATH) + " --root " + Tree.Root() + " capture " + Tree.Root() +
                           "/case.tar >/dev/null");
     },
     "--from-capture @TREE@/case.tar --output @TREE@/case.tar"},
};

class InspectOverInput : public ::testing::TestWithParam<OverInputCase> {};

TEST_P(InspectOverInput, RefusesToReplaceWhatItReads) {
  const OverInputCase &Case = GetParam();
  TempTree Tree;
  GoodTree(Tree);
  Case.Prepare(Tree);
  std::string Setup = Tree.Root() + "/" + SetupFile;
  // The contents are taken after Prepare and before the run, then compared afterwards. The exit
  // status alone would not show that a file was damaged before the refusal.
  std::string Before = Slurp(Setup);
  std::string Signature = Slurp(Tree.Root() + "/cpuid-80000001-eax");
  // Just the last case lays this archive.
  std::string Capture = Slurp(Tree.Root() + "/case.tar");
  Outcome Result = RunInspector(Substitute(Substitute(Case.Arguments, "@SETUP@", Setup), "@TREE@", Tree.Root()));
  EXPECT_EQ(Result.Status, inspect::EXIT_USAGE) << Result.Err;
  EXPECT_THAT(Result.Err, HasSubstr("is a file this run reads"));
  // One line here as well, although the status is EXIT_USAGE, for which InspectOutput does not
  // count lines.
  EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
  EXPECT_EQ(Slurp(Setup), Before);
  EXPECT_EQ(Slurp(Tree.Root() + "/cpuid-80000001-eax"), Signature);
  EXPECT_EQ(Slurp(Tree.Root() + "/case.tar"), Capture);
}

INSTANTIATE_TEST_SUITE_P(Outputs, InspectOverInput, ::testing::ValuesIn(OverInputCases),
                         [](const ::testing::TestParamInfo<OverInputCase> &Info) { return Info.param.Name; });

// A hostile process environment: a file-size limit smaller than what is
// written (SIGXFSZ ignored, so the write fails and is told) and very few
// descriptors. Whatever the outcome, neither TMPDIR nor the output's
// directory holds anything but the finished output, and a failure is one
// line.
struct LimitCase {
  const char *Name;
  // @OUT@ the output directory, @CAPTURE@ a capture of the tree.
  const char *Arguments;
  // The RLIMIT_ constant handed to setrlimit; the test also skips by it in sanitized builds.
  int Resource;
  rlim_t Limit;
  // -1: any status.
  int Status;
  // Empty where the outcome is open: each string contains the empty string, so the check then
  // passes.
  const char *Says;
};

// Room for the one error line, not for a metrics file, a capture or an
// unpacked record.
constexpr rlim_t SMALL_FILES = 256;
// The limit is one above the highest descriptor number allowed. With 0, 1 and 2 taken, a limit of
// 4 leaves number 3 alone; the cases with one and two more leave 3 to 4 and 3 to 5.
constexpr rlim_t FEW_DESCRIPTORS = 4;

// The file-size cases have one certain outcome. The descriptor cases may succeed or fail, and with
// each extra descriptor a run can get further before an open fails, so they check what is left
// behind and not the status.
const LimitCase LimitCases[] = {
    {"OutputOverFileSize", "--prometheus --output @OUT@/m.prom", RLIMIT_FSIZE, SMALL_FILES, inspect::EXIT_IO,
     "File too large"},
    {"CaptureOverFileSize", "capture @OUT@/c.tar", RLIMIT_FSIZE, SMALL_FILES, inspect::EXIT_IO, "File too large"},
    {"FromCaptureOverFileSize", "--from-capture @CAPTURE@ --json --output @OUT@/r.json", RLIMIT_FSIZE, SMALL_FILES,
     inspect::EXIT_IO, "File too large"},
    {"OutputWithFewDescriptors", "--prometheus --output @OUT@/m.prom", RLIMIT_NOFILE, FEW_DESCRIPTORS, -1, ""},
    {"CaptureWithFewDescriptors", "capture @OUT@/c.tar", RLIMIT_NOFILE, FEW_DESCRIPTORS, -1, ""},
    {"FromCaptureWithFewDescriptors", "--from-capture @CAPTURE@ --json --output @OUT@/r.json", RLIMIT_NOFILE,
     FEW_DESCRIPTORS, -1, ""},
    {"FromCaptureWithOneMore", "--from-capture @CAPTURE@ --json --output @OUT@/r.json", RLIMIT_NOFILE,
     FEW_DESCRIPTORS + 1, -1, ""},
    {"FromCaptureWithTwoMore", "--from-capture @CAPTURE@ --json --output @OUT@/r.json", RLIMIT_NOFILE,
     FEW_DESCRIPTORS + 2, -1, ""},
};

class InspectLimited : public ::testing::TestWithParam<LimitCase> {};

TEST_P(InspectLimited, LeavesNothingBehind) {
  const LimitCase &Case = GetParam();
  // The sanitizers' runtime needs descriptors of its own (UBSan's check of
  // an object's type reads memory through a pipe).
  if (Case.Resource == RLIMIT_NOFILE && inspect_test::SANITIZED) {
    GTEST_SKIP() << "a sanitized inspector needs more descriptors than the case leaves it";
  }
  TempTree Tree;
  GoodTree(Tree);
  TempTree Scratch;
  Scratch.MakeDirectory("out");
  Scratch.MakeDirectory("tmp");
  // The archive lies beside out and tmp and not inside them, so it does not appear in the listings
  // below.
  std::string Capture = Scratch.Root() + "/case.tar";
  // Made without limits, and asserted, since the --from-capture cases are pointless without a good
  // archive.
  ASSERT_EQ(RunInspector("--root " + Tree.Root() + " capture " + Capture).Status, 0);
  std::vector<std::string> Arguments;
  // Spawn takes a list, so the line is split at white space after the paths are filled in; a path
  // with a blank in it would fall apart here.
  std::istringstream Words(Substitute(Substitute(Case.Arguments, "@OUT@", Scratch.Root() + "/out"), "@CAPTURE@",
                                      Capture));
  for (std::string Word; Words >> Word;) {
    Arguments.push_back(Word);
  }
  // A run that reads a capture gets no --root; the others are pointed at the laid tree.
  if (Arguments[0] != "--from-capture") {
    Arguments.insert(Arguments.begin(), {"--root", Tree.Root()});
  }
  std::string Temporary = Scratch.Root() + "/tmp";
  int Null = open("/dev/null", O_WRONLY);
  // The callback closes descriptors and lowers limits in the process that runs it, so it belongs
  // in the child: the test program needs its own descriptors and files for the cases that follow.
  Finished Result = Spawn(Arguments, Null, [&Case, &Temporary] {
    // Standard input, output and error alone, as under a service manager.
    close_range(3, ~0U, 0);
    setenv("TMPDIR", Temporary.c_str(), 1);
    // The soft and the hard limit are the same, so an unprivileged inspector cannot raise its own
    // limit again.
    struct rlimit Limit = {Case.Limit, Case.Limit};
    setrlimit(Case.Resource, &Limit);
  });
  close(Null);
  // The default action of SIGXFSZ ends the process, so a zero here shows that the write failed
  // with an error instead.
  EXPECT_EQ(Result.Signal, 0) << "killed by signal " << Result.Signal;
  if (Case.Status >= 0) {
    EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  }
  EXPECT_THAT(Result.Err, HasSubstr(Case.Says));
  if (Result.Status != 0) {
    EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
  }
  EXPECT_EQ(Entries(Temporary), std::vector<std::string>{}) << Result.Err;
  std::vector<std::string> Made = Entries(Scratch.Root() + "/out");
  // At most the finished output: a run that failed may have made nothing.
  EXPECT_LE(Made.size(), 1u) << Result.Err;
  for (const std::string &Name : Made) {
    // The cases name m.prom, c.tar and r.json, so a leading dot marks a name that none of them
    // asked for.
    EXPECT_NE(Name[0], '.') << "a temporary file is left: " << Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, InspectLimited, ::testing::ValuesIn(LimitCases),
                         [](const ::testing::TestParamInfo<LimitCase> &Info) { return Info.param.Name; });

TEST(InspectVersion, PrintsTheVersionFile) {
  Outcome Result = RunInspector("--version");
  EXPECT_EQ(Result.Status, 0);
  std::string Version = Slurp(VERSION_FILE);
  // The version file is taken as it is, so the line end expected in the output is the one in the
  // file.
  EXPECT_EQ(Result.Out, "setupsync-inspect " + Version);
  EXPECT_EQ(Result.Err, "");
}

// A reader that went away: exit status 7 and one line, not a silent death
// by SIGPIPE.
TEST(InspectClosedPipe, ExitsSevenWithOneLine) {
  for (std::vector<std::string> Arguments :
       {std::vector<std::string>{}, {"--json"}, {"--prometheus"}, {"--version"}, {"--help"}}) {
    TempTree Tree;
    GoodTree(Tree);
    // "--version" goes without a tree. The test for an empty list must come first, as Arguments[0]
    // would not exist; rfind with position 0 matches at the start of the word and nowhere else.
    if (Arguments.empty() || Arguments[0].rfind("--v", 0) != 0) {
      Arguments.insert(Arguments.begin(), {"--root", Tree.Root()});
    }
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    // With the read end closed before the start, the first write to the pipe fails with EPIPE; a
    // reader that was still open would let small outputs succeed.
    close(Pipe[0]);
    Finished Result = Spawn(Arguments, Pipe[1]);
    close(Pipe[1]);
    // For the plain report this is the tree's path, since --root and the path are then the whole
    // list.
    std::string Shown = Arguments.back();
    EXPECT_EQ(Result.Signal, 0) << Shown;
    EXPECT_EQ(Result.Status, inspect::EXIT_IO) << Shown;
    EXPECT_EQ(Result.Err, "setupsync-inspect: cannot write to standard output: Broken pipe\n") << Shown;
  }
}

// Any legal name, the longest included: the temporary name beside it fits
// too.
TEST(InspectOutputName, AnyLegalLengthIsWritten) {
  TempTree Tree;
  GoodTree(Tree);
  // NAME_MAX is 255 on Linux, so 255 is the longest name that must work and 256 the shortest that
  // must fail.
  for (size_t Length : {1, 247, 248, 255, 256}) {
    TempTree Target;
    std::string Name(Length, 'n');
    Finished Result = Spawn({"--root", Tree.Root(), "--output", Target.Root() + "/" + Name});
    std::vector<std::string> Left = Entries(Target.Root());
    // The directory "sys" is not what the run was asked to write, so it is taken out of the list
    // before the comparison.
    Left.erase(std::remove(Left.begin(), Left.end(), "sys"), Left.end());
    if (Length <= NAME_MAX) {
      EXPECT_EQ(Result.Status, 0) << Length << ": " << Result.Err;
      EXPECT_THAT(Left, ElementsAreArray({Name})) << Length;
      EXPECT_THAT(Slurp(Target.Root() + "/" + Name), HasSubstr("Restart no\n"));
    } else {
      EXPECT_EQ(Result.Status, inspect::EXIT_IO);
      EXPECT_THAT(Result.Err, HasSubstr("File name too long"));
      // A refused name must not leave the temporary file behind either.
      EXPECT_THAT(Left, ::testing::IsEmpty());
    }
  }
}

#if defined(__x86_64__)
// The temporary file is written and not yet renamed.
pid_t StartUntilFsync(const std::vector<std::string> &Arguments) {
  // At a system call stop on x86-64, orig_rax still holds the call's number, while rax is used for
  // the result.
  return StartUntil(Arguments, [](pid_t, const user_regs_struct &Call) { return Call.orig_rax == SYS_fsync; });
}
#endif

struct Interruption {
  const char *Name;
  // @OUT@: the file, which holds "old\n" before the run.
  std::vector<std::string> Arguments;
  // Must be a signal whose default action ends the process, because the test expects the child to
  // die by it.
  int Signal;
};

const Interruption Interruptions[] = {
    {"TermDuringOutput", {"--output", "@OUT@"}, SIGTERM},
    {"InterruptDuringMetricsOutput", {"--prometheus", "--output", "@OUT@"}, SIGINT},
    {"HangupDuringJsonOutput", {"--json", "--output", "@OUT@"}, SIGHUP},
    {"TermDuringCapture", {"capture", "@OUT@"}, SIGTERM},
};

void PrintTo(const Interruption &Case, std::ostream *Out) { *Out << Case.Name; }

class InspectInterrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(InspectInterrupted, LeavesNoTemporaryFile) {
#if defined(__x86_64__)
  const Interruption &Case = GetParam();
  TempTree Tree;
  GoodTree(Tree);
  TempTree Target;
  Target.WriteText("out/metrics.prom", "old\n");
  std::vector<std::string> Arguments = {"--root", Tree.Root()};
  for (const std::string &Argument : Case.Arguments) {
    // Whole arguments are compared, so the marker must stand alone; the list goes on as it is,
    // without being split at blanks.
    Arguments.push_back(Argument == "@OUT@" ? Target.Root() + "/out/metrics.prom" : Argument);
  }
  pid_t Child = StartUntilFsync(Arguments);
  ASSERT_GT(Child, 0) << "ptrace could not stop the inspector at its fsync";
  // Caught in the act: the temporary file is there beside the old one.
  EXPECT_EQ(Entries(Target.Root() + "/out").size(), 2u);
  // The signal is sent while the child is stopped and stays pending until the detach lets it go
  // on. Detached first, the child could finish the rename before the signal came.
  kill(Child, Case.Signal);
  ptrace(PTRACE_DETACH, Child, nullptr, nullptr);
  int Raw = 0;
  ASSERT_EQ(waitpid(Child, &Raw, 0), Child);
  // The child must die by the signal itself and not exit with a status, so that whoever waits for
  // it can tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(Raw) && WTERMSIG(Raw) == Case.Signal) << Raw;
  EXPECT_THAT(Entries(Target.Root() + "/out"), ElementsAreArray({"metrics.prom"}));
  EXPECT_EQ(Slurp(Target.Root() + "/out/metrics.prom"), "old\n");
#else
  GTEST_SKIP() << "the ptrace stop is written for x86-64";
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, InspectInterrupted, ::testing::ValuesIn(Interruptions),
                         [](const ::testing::TestParamInfo<Interruption> &Info) { return Info.param.Name; });

}  // namespace
