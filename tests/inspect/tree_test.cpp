// How the inspector refuses a tree it cannot read: each bad input with its
// own exit status and one line, and a record only root may read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "inspect/tree.h"
#include "tests/inspect/run.h"
#include "tests/inspect/trees.h"

using inspect_test::As;
using inspect_test::Bytes;
using inspect_test::CardBehind011;
using inspect_test::Finished;
using inspect_test::GoodTree;
using inspect_test::OpenToOthers;
using inspect_test::Outcome;
using inspect_test::RunInspector;
using inspect_test::SetupFile;
using inspect_test::Shell;
using inspect_test::Spawn;
using inspect_test::TempTree;
using inspect_test::Unprivileged;
using inspect_test::records::QuietAmdA;
using inspect_test::records::QuietSetup;
using ::testing::HasSubstr;

namespace {

// One row of the table below. Lay builds the tree, Arguments follow the --root option, and the
// expected Status decides which stream is searched for Says.
struct BadInput {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  const char *Name;
  std::function<void(TempTree &)> Lay;
  // ROOT stands for the tree's directory.
  const char *Arguments;
  int Status;
  // On standard error for a refusal, in the report for a prediction.
  const char *Says;
  // Null captures standard output in a file. When a path is named, the Outcome's Out is always
  // empty.
  const char *Stdout = nullptr;
};

// Replaces a file of a good tree with something else at the same path.
std::function<void(TempTree &)> GoodTreeWith(const std::string &Relative,
                                             std::function<void(const std::string &Path)> Place) {
  // Captured by value, as the returned function runs long after this call's arguments are gone.
  return [Relative, Place](TempTree &Tree) {
    GoodTree(Tree);
    std::string Path = Tree.Root() + "/" + Relative;
    // mkfifo, mknod and symlink creation all fail on a path that exists, so the good file goes
    // first.
    std::filesystem::remove(Path);
    Place(Path);
  };
}

// The file has a length of 1073741824 bytes with almost no disk blocks behind it. Less the 4
// attribute bytes that leaves 1073741820, the number the table expects in the report. conv=notrunc
// matters: without it dd would cut the file down to the single byte it writes.
void SparseGiB(const std::string &Path) {
  Shell("truncate -s 1G " + Path);
  // The attribute bytes, so that only the length is wrong.
  Shell("printf '\\007' | dd of=" + Path + " conv=notrunc status=none");
}

// Tries the same mknod call as CharacterDevice, once, and keeps the answer. The table uses it to
// choose the message to expect, so the two must go on making the same kind of node.
bool MayMakeDevices() {
  static const bool May = [] {
    TempTree Scratch;
    return mknod((Scratch.Root() + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }();
  return May;
}

void CharacterDevice(const std::string &Path) {
  // Without the right to make a device node, a link to one stands in.
  if (mknod(Path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    // The target is absolute and outside the tree, so this variant is refused for its link and not
    // for its file type.
    std::filesystem::create_symlink("/dev/null", Path);
  }
}

// Built before main runs, including the call to MayMakeDevices. An empty Says matches any text, so
// such a row rests on its status and the general checks in the test body.
const BadInput BadInputs[] = {
    {"Readable", GoodTree, "", inspect::EXIT_PREDICTED, ""},
    {"NoEfivarfs",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Takes the records away with the directory but leaves the signature file, so the missing
       // firmware directory is the only thing wrong.
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     "", inspect::EXIT_NOT_APPLICABLE, "not started by UEFI"},
    {"EfivarfsFileTooShort",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Three bytes, one short of the attribute word that efivarfs puts before a variable's data.
       Tree.WriteFile("sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", {7, 0, 0});
     },
     "", inspect::EXIT_MALFORMED, "shorter than the 4 attribute bytes"},
    {"EfivarfsAttributesNoStoreHolds",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Little-endian 0x47 is the usual 0x07 with 0x40 added, the UEFI append-write flag, which
       // belongs to a write request and not to a stored variable. The whole record follows, so
       // only the attributes are wrong.
       Bytes Raw = {0x47, 0, 0, 0};
       Raw.insert(Raw.end(), QuietSetup.begin(), QuietSetup.end());
       Tree.WriteFile("sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", Raw);
     },
     "", inspect::EXIT_MALFORMED, "attributes 0x47"},
    {"SignatureNotHex",
     [](TempTree &Tree) {
       GoodTree(Tree);
       Tree.WriteText("cpuid-80000001-eax", "family 25\n");
     },
     "", inspect::EXIT_MALFORMED, "one hexadecimal value"},
    {"SignatureTooWide",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Nine hexadecimal digits need 33 bits. Dropping the top one would leave 0x00A20F10, so the
       // row shows that the value is refused and not cut down.
       Tree.WriteText("cpuid-80000001-eax", "0x100A20F10\n");
     },
     "", inspect::EXIT_MALFORMED, "at most 32 bits"},
    {"SignatureMissing",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // The expected message names the option that can supply the value; the next row lays the
       // same tree, passes that option and gets a prediction.
       std::filesystem::remove(Tree.Root() + "/cpuid-80000001-eax");
     },
     "", inspect::EXIT_NO_SIGNATURE, "--signature"},
    {"SignatureMissingButGiven",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/cpuid-80000001-eax");
     },
     "--signature 00800F10", inspect::EXIT_PREDICTED, ""},
    {"PciConfigTruncated",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // 0x1A is 26 bytes, enough to reach offset 0x19 but short of the full 64-byte header, so a
       // partly usable file is refused too.
       Tree.WriteFile("sys/bus/pci/devices/0000:00:01.1/config", Bytes(0x1A, 0));
     },
     "", inspect::EXIT_MALFORMED, "shorter than the 64-byte configuration header"},
    {"TruncatedFunctionOffThePathIsNeverRead",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // Even shorter than the file in the row above, yet the run must still predict, because this
       // function does not lie on the path the inspector follows.
       Tree.WriteFile("sys/bus/pci/devices/0000:00:1f.0/config", Bytes(3, 0));
     },
     "", inspect::EXIT_PREDICTED, ""},
    {"GiBSparseRecordIsTooLarge", GoodTreeWith(SetupFile, SparseGiB), "", inspect::EXIT_PREDICTED,
     "\"Setup\" holds 1073741820 bytes, more than the 498"},
    {"RecordLinkedToDevZero",
     GoodTreeWith(SetupFile, [](const std::string &Path) { std::filesystem::create_symlink("/dev/zero", Path); }), "",
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
    {"RecordIsFifo", GoodTreeWith(SetupFile, [](const std::string &Path) { mkfifo(Path.c_str(), 0600); }), "",
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a FIFO"},
    {"RecordIsCharacterDevice", GoodTreeWith(SetupFile, CharacterDevice), "", inspect::EXIT_MALFORMED,
     MayMakeDevices() ? "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a character device"
                      : "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
    {"RecordIsDirectory",
     GoodTreeWith(SetupFile, [](const std::string &Path) { std::filesystem::create_directory(Path); }), "",
     inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a directory"},
    {"RecordLinkedOutOfTheTree",
     [](TempTree &Tree) {
       // Another machine's tree, say, beside this one.
       static TempTree Elsewhere;
       // Static, so that the other tree still exists when the inspector runs, after this function
       // has returned. The link then leads to a complete record, and a refusal can only come from
       // where it lies.
       GoodTree(Elsewhere);
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/" + SetupFile);
       std::filesystem::create_symlink(Elsewhere.Root() + "/" + SetupFile, Tree.Root() + "/" + SetupFile);
     },
     "", inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: a symbolic link leads out"},
    {"RecordLinkedInsideTheTree",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::string Path = Tree.Root() + "/" + SetupFile;
       std::filesystem::rename(Path, Tree.Root() + "/kept-setup");
       // A relative target starts from the link's own directory. That is four levels deep,
       // sys/firmware/efi/efivars, so four ".." steps reach the root exactly and do not pass it.
       std::filesystem::create_symlink("../../../../kept-setup", Path);
     },
     "", inspect::EXIT_PREDICTED, "Nothing"},
    {"SignatureIsFifo", GoodTreeWith("cpuid-80000001-eax", [](const std::string &Path) { mkfifo(Path.c_str(), 0600); }),
     "", inspect::EXIT_MALFORMED, "cpuid-80000001-eax is malformed: it is a FIFO"},
    {"SignatureGiB",
     GoodTreeWith("cpuid-80000001-eax", [](const std::string &Path) { Shell("truncate -s 1G " + Path); }), "",
     inspect::EXIT_MALFORMED, "longer than 64 bytes"},
    {"PciConfigIsFifo",
     [](TempTree &Tree) {
       GoodTree(Tree);
       // mkfifo creates no parent directories, so the device's directory has to be there first.
       Tree.MakeDirectory("sys/bus/pci/devices/0000:00:01.1");
       mkfifo((Tree.Root() + "/sys/bus/pci/devices/0000:00:01.1/config").c_str(), 0600);
     },
     "", inspect::EXIT_MALFORMED, "0000:00:01.1/config is malformed: it is a FIFO"},
    {"UnpackedCaptureHoldsFifo",
     [](TempTree &Tree) {
       TempTree Staging;
       GoodTree(Staging);
       std::filesystem::remove(Staging.Root() + "/" + SetupFile);
       mkfifo((Staging.Root() + "/" + SetupFile).c_str(), 0600);
       // tar stores a FIFO as an entry of its own and makes it again on unpacking. The archive
       // sits beside the tree, not in it, and the && chain lets a failure of any step reach Shell,
       // which throws.
       Shell("tar -cf " + Tree.Root() + "/../case.tar -C " + Staging.Root() + " . && tar -xf " + Tree.Root() +
             "/../case.tar -C " + Tree.Root() + " && rm " + Tree.Root() + "/../case.tar");
     },
     "", inspect::EXIT_MALFORMED, "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 is malformed: it is a FIFO"},
    {"RootMissing", GoodTree, "--root ROOT/elsewhere", inspect::EXIT_NO_EFIVARFS,
     "--root ROOT/elsewhere does not exist"},
    {"RootIsAFile", GoodTree, "--root ROOT/cpuid-80000001-eax", inspect::EXIT_NO_EFIVARFS, "is not a directory"},
    {"StandardOutputFull", GoodTree, "", inspect::EXIT_IO, "cannot write to standard output", "/dev/full"},
    {"BadSignatureOption", GoodTree, "--signature 0xZZ", inspect::EXIT_USAGE, "not a hexadecimal value"},
    {"UnknownOption", GoodTree, "--frobnicate", inspect::EXIT_USAGE, "unknown argument"},
    {"TwoForms", GoodTree, "--json --prometheus", inspect::EXIT_USAGE, "exclude each other"},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BadInput. It makes
// failures show the row's name instead of the struct's raw bytes.
void PrintTo(const BadInput &Case, std::ostream *Out) { *Out << Case.Name; }

// Holds no state: each test lays its own tree, so rows cannot affect one another.
class InspectBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(InspectBadInput, ExitsWithItsStatus) {
  const BadInput &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  std::string Arguments = Case.Arguments;
  // The tree's path is known only now, so the table writes ROOT for it. "--root ROOT/elsewhere"
  // becomes that option with a path inside this test's tree; Says gets the same treatment below.
  for (size_t At = Arguments.find("ROOT"); At != std::string::npos; At = Arguments.find("ROOT", At)) {
    Arguments.replace(At, 4, Tree.Root());
  }
  // The row's arguments come second, so a row with its own --root gives the option twice and
  // relies on the later one to count.
  Outcome Result = RunInspector("--root " + Tree.Root() + " " + Arguments, Case.Stdout);
  EXPECT_EQ(Result.Status, Case.Status) << Result.Err;
  std::string Says = Case.Says;
  for (size_t At = Says.find("ROOT"); At != std::string::npos; At = Says.find("ROOT", At)) {
    Says.replace(At, 4, Tree.Root());
  }
  // A prediction is looked for on standard output, where "Restart" must appear whatever the row. A
  // refusal must leave that stream empty, so no half-made report comes before the error.
  if (Case.Status == inspect::EXIT_PREDICTED) {
    EXPECT_THAT(Result.Out, HasSubstr("Restart"));
    EXPECT_THAT(Result.Out, HasSubstr(Says));
  } else {
    EXPECT_THAT(Result.Err, HasSubstr(Says));
    EXPECT_EQ(Result.Out, "");
    // One line, never a usage text or a trace.
    if (Case.Status != inspect::EXIT_USAGE) {
      // Exactly one line feed also means that the message ends its line.
      EXPECT_EQ(std::count(Result.Err.begin(), Result.Err.end(), '\n'), 1) << Result.Err;
    }
  }
}

// The last argument names each test after its row, as in
// Inputs/InspectBadInput.ExitsWithItsStatus/RootMissing, so one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Inputs, InspectBadInput, ::testing::ValuesIn(BadInputs),
                         [](const ::testing::TestParamInfo<BadInput> &Info) { return Info.param.Name; });

// Root reads anything; the refusal can only be seen as another user.
TEST(InspectPermissions, UnreadableRecordIsNotPermitted) {
  // Checked first, because RunInspector throws when there is no program to run as another user.
  if (Unprivileged().Program.empty()) {
    GTEST_SKIP() << Unprivileged().Why;
  }
  // OpenToOthers changes modes from the root downwards only, so the directories above must already
  // let another user through.
  TempTree Tree(inspect_test::Reach::AnyUser);
  GoodTree(Tree);
  OpenToOthers(Tree.Root());
  // The same user reads the tree whole while the record is readable.
  Outcome Readable = RunInspector("--root " + Tree.Root(), nullptr, As::Unprivileged);
  // Fatal on failure: if the inspector cannot read the open tree, a refusal afterwards would prove
  // nothing about the record's mode.
  ASSERT_EQ(Readable.Status, inspect::EXIT_PREDICTED) << Readable.Err;
  // Must come after OpenToOthers, which would give the record mode 0644 again.
  std::filesystem::permissions(Tree.Root() + "/sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9",
                               std::filesystem::perms::none);
  Outcome Result = RunInspector("--root " + Tree.Root(), nullptr, As::Unprivileged);
  EXPECT_EQ(Result.Status, inspect::EXIT_NOT_PERMITTED);
  EXPECT_THAT(Result.Err, HasSubstr("not permitted"));
}

#if defined(__x86_64__)
// Each file is opened in one lookup beneath the root: a tree changed while
// the inspector is between its steps cannot lead it outside. Held at the
// open of "Setup", efivars becomes a link to another tree's for that one
// call; the read must be refused, not made there.
TEST(InspectTreeChanging, ALinkSwappedInMidwayLeadsNowhereOutside) {
  TempTree Tree;
  GoodTree(Tree);
  TempTree Outside;
  // Good records, so a read that did go outside would succeed and end in a prediction, not pass
  // for a refusal by accident.
  Outside.WriteSetup(QuietSetup);
  Outside.WriteAmdSetup(QuietAmdA);
  std::string Efivars = Tree.Root() + "/sys/firmware/efi/efivars";
  pid_t Child =
      inspect_test::StartUntil({"--root", Tree.Root(), "--json"}, [](pid_t Stopped, const user_regs_struct &Call) {
        // The first open whose path contains this text is where the child is held. The kernel has
        // not looked the path up yet, so a change made now is what the call will meet.
        return inspect_test::OpenedPath(Stopped, Call).find("Setup-") != std::string::npos;
      });
  // Must be fatal: with -1 as the process, the waitpid calls below would wait for any child.
  ASSERT_GT(Child, 0) << "ptrace could not stop the inspector";
  // The child is stopped during both steps, so it cannot see the moment when efivars is missing.
  std::filesystem::rename(Efivars, Efivars + ".moved");
  std::filesystem::create_directory_symlink(Outside.Root() + "/sys/firmware/efi/efivars", Efivars);
  // Put back as soon as the open returns, so that only this one read could
  // have gone outside and every later one finds the tree as it was.
  int Raw = 0;
  // Resumes the child only as far as the exit of the same call; the waitpid after it returns at
  // that stop.
  ptrace(PTRACE_SYSCALL, Child, nullptr, nullptr);
  ASSERT_EQ(waitpid(Child, &Raw, 0), Child);
  // Removes the link itself and leaves the other tree's directory alone. The rename needs the name
  // to be free.
  std::filesystem::remove(Efivars);
  std::filesystem::rename(Efivars + ".moved", Efivars);
  // From here the inspector runs untraced to its end, and the next waitpid collects its exit
  // status.
  ptrace(PTRACE_DETACH, Child, nullptr, nullptr);
  ASSERT_EQ(waitpid(Child, &Raw, 0), Child);
  ASSERT_TRUE(WIFEXITED(Raw));
  EXPECT_EQ(WEXITSTATUS(Raw), inspect::EXIT_MALFORMED);
}
#endif

// Where openat2 is not to be had (an older kernel, or a system call filter
// that does not know it, as the service's does), the tree is walked one
// component at a time to the same effect: the same predictions and the same
// refusals as with openat2.
void WithoutOpenAt2() {
  // Loads the system call number and compares it. For openat2 the jump skips nothing and the call
  // fails with ENOSYS, the answer of a kernel that lacks it; for any other number it skips one
  // instruction and the call is allowed.
  struct sock_filter Filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog Program = {sizeof(Filter) / sizeof(Filter[0]), Filter};
  // Without this the kernel refuses a filter from a process lacking privileges, so it comes first.
  // Both settings last across execv and so reach the inspector, while the test process, on the
  // other side of the fork, keeps its own calls.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program);
}

// sysfs's layout: each device a relative link into sys/devices.
void LinkedDevices(TempTree &Tree) {
  GoodTree(Tree);
  CardBehind011(Tree);
  std::string Devices = Tree.Root() + "/sys/bus/pci/devices";
  std::filesystem::create_directories(Tree.Root() + "/sys/devices/pci0000:00");
  for (const char *Name : {"0000:00:01.1", "0000:01:00.0"}) {
    std::filesystem::rename(Devices + "/" + Name, Tree.Root() + "/sys/devices/pci0000:00/" + Name);
    // The link lies in sys/bus/pci/devices, so three ".." steps lead to sys, and the rest goes
    // down into devices/pci0000:00. This gives the walk ".." steps that stay inside the root.
    std::filesystem::create_directory_symlink(std::string("../../../devices/pci0000:00/") + Name, Devices + "/" + Name);
  }
}

// The Setup record moved beside its place, and a link to it by Target.
void LinkToSetupCopy(TempTree &Tree, const std::string &Target) {
  GoodTree(Tree);
  std::string Setup = Tree.Root() + "/" + SetupFile;
  // The copy stays in the same directory, so a Target of just "Setup.copy" finds it.
  std::filesystem::rename(Setup, std::filesystem::path(Setup).parent_path() / "Setup.copy");
  // Target is stored in the link as written, with its trailing slash or dots, which are what the
  // rows using this function vary.
  std::filesystem::create_symlink(Target, Setup);
}

// Like BadInput, but with no arguments of its own. Says is searched for on standard error whatever
// the status, so rows that predict leave it empty.
struct WalkCase {
  const char *Name;
  std::function<void(TempTree &)> Lay;
  int Status;
  const char *Says;
};

// Each row is run twice on one tree, with and without openat2, and both runs must give the row's
// status.
const WalkCase WalkCases[] = {
    {"Tree", GoodTree, inspect::EXIT_PREDICTED, ""},
    {"DevicesBehindLinks", LinkedDevices, inspect::EXIT_PREDICTED, ""},
    {"AbsoluteLinkOut",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/" + SetupFile);
       // An absolute target is not read as starting from the tree's root; it counts as leading
       // out.
       std::filesystem::create_symlink("/etc/hostname", Tree.Root() + "/" + SetupFile);
     },
     inspect::EXIT_MALFORMED, "a symbolic link leads out of the root"},
    {"RelativeLinkAboveTheRoot",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/" + SetupFile);
       // Six ".." steps from a directory four levels deep: the fourth reaches the root and the
       // fifth would leave it.
       std::filesystem::create_symlink("../../../../../../etc/hostname", Tree.Root() + "/" + SetupFile);
     },
     inspect::EXIT_MALFORMED, "a symbolic link leads out of the root"},
    {"LinksThatLoop",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove(Tree.Root() + "/" + SetupFile);
       // This link names "loop" and "loop" names this link, both within one directory, so
       // following them never reaches a file.
       std::filesystem::create_symlink("loop", Tree.Root() + "/" + SetupFile);
       std::filesystem::create_symlink(std::filesystem::path(SetupFile).filename().string(),
                                       Tree.Root() + "/sys/firmware/efi/efivars/loop");
     },
     inspect::EXIT_MALFORMED, "its symbolic links loop"},
    // The kernel lets a trailing slash or a "." follow only a directory.
    {"LinkWithATrailingSlashToARecord", [](TempTree &Tree) { LinkToSetupCopy(Tree, "Setup.copy/"); },
     inspect::EXIT_PREDICTED, ""},
    {"LinkWithADotAfterARecord", [](TempTree &Tree) { LinkToSetupCopy(Tree, "Setup.copy/."); }, inspect::EXIT_PREDICTED,
     ""},
    {"LinkThroughDotsToARecord", [](TempTree &Tree) { LinkToSetupCopy(Tree, "./././Setup.copy"); },
     inspect::EXIT_PREDICTED, ""},
    {"DeviceLinkWithATrailingSlash",
     [](TempTree &Tree) {
       LinkedDevices(Tree);
       std::string Link = Tree.Root() + "/sys/bus/pci/devices/0000:00:01.1";
       std::filesystem::remove(Link);
       // The target is a directory, so the trailing slash is allowed here, unlike after a record,
       // and the device must still be found.
       std::filesystem::create_directory_symlink("../../../devices/pci0000:00/0000:00:01.1/", Link);
     },
     inspect::EXIT_PREDICTED, ""},
    {"NotStartedByUefi",
     [](TempTree &Tree) {
       GoodTree(Tree);
       std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
     },
     inspect::EXIT_NOT_APPLICABLE, "not started by UEFI"},
};

// Carries only the row; the tree and both runs belong to the test body.
class InspectWithoutOpenAt2 : public ::testing::TestWithParam<WalkCase> {};

TEST_P(InspectWithoutOpenAt2, WalksToTheSameEffect) {
  const WalkCase &Case = GetParam();
  TempTree Tree;
  Case.Lay(Tree);
  Finished With = Spawn({"--root", Tree.Root(), "--json"});
  // The filter is installed in the child just before exec; -1 keeps standard output captured as in
  // the first run.
  Finished Without = Spawn({"--root", Tree.Root(), "--json"}, -1, WithoutOpenAt2);
  EXPECT_EQ(With.Status, Case.Status) << With.Err;
  EXPECT_EQ(Without.Status, Case.Status) << Without.Err;
  // Both runs use one tree, so even paths in the messages agree and the outputs can be compared
  // whole. Where the kernel itself lacks openat2, the two runs take the same way and this
  // comparison tells little.
  EXPECT_EQ(Without.Out, With.Out);
  EXPECT_EQ(Without.Err, With.Err);
  EXPECT_THAT(Without.Err, HasSubstr(Case.Says));
}

// Names each test after its row, so a failure shows which tree was walked differently.
INSTANTIATE_TEST_SUITE_P(Trees, InspectWithoutOpenAt2, ::testing::ValuesIn(WalkCases),
                         [](const ::testing::TestParamInfo<WalkCase> &Info) { return Info.param.Name; });

// The kernel answers openat2 with EAGAIN when a rename anywhere on the
// system races one of its ".." steps, and sysfs's device links are made of
// them: another process renaming its own files must not fail a run.
TEST(InspectUnderRenames, EveryRunPredicts) {
  TempTree Tree;
  // The device links supply the ".." steps; a plain tree would not bring about the race.
  LinkedDevices(Tree);
  // The reference run, made before any renaming starts.
  Finished Quiet = Spawn({"--root", Tree.Root(), "--json"});
  TempTree Elsewhere;
  std::string First = Elsewhere.Root() + "/a", Second = Elsewhere.Root() + "/b";
  // The file must exist before the fork, or the first rename would find nothing to move.
  Elsewhere.WriteText("a", "");
  pid_t Renamer = fork();
  // Fatal, because a failed fork gives -1, and kill with -1 below would signal every process this
  // user may signal.
  ASSERT_GE(Renamer, 0);
  if (Renamer == 0) {
    // The child never leaves this loop, so it cannot return into the test framework and run tests
    // a second time; the parent's SIGKILL ends it.
    for (;;) {
      rename(First.c_str(), Second.c_str());
      rename(Second.c_str(), First.c_str());
    }
  }
  int Failed = 0;
  // Whether a rename meets a lookup is chance, so a single run would show little; many runs make a
  // meeting likely.
  for (int Run = 0; Run < 150; Run++) {
    Finished Busy = Spawn({"--root", Tree.Root(), "--json"});
    if (Busy.Status != Quiet.Status || Busy.Out != Quiet.Out) {
      Failed++;
      // Does not leave the test, so the loop goes on and the renaming child is still stopped
      // below.
      ADD_FAILURE() << "run " << Run << ": exit " << Busy.Status << ": " << Busy.Err;
    }
  }
  // Comes before the final checks, so the child is ended and reaped whatever they find.
  kill(Renamer, SIGKILL);
  waitpid(Renamer, nullptr, 0);
  // Needed beside the count: if the reference run had failed, runs failing in the same way would
  // all have matched it.
  EXPECT_EQ(Quiet.Status, inspect::EXIT_PREDICTED) << Quiet.Err;
  EXPECT_EQ(Failed, 0);
}

}  // namespace
