/*
 * Starts the inspector as a child process, hands back its exit status and output, and builds the
 * trees it reads. RunInspector goes through a shell command line, while Spawn and StartUntil fork
 * and exec directly with the argument vector and signal defaults prepared here. Captured output
 * passes through files in a scratch tree local to the call, so it is read back before the function
 * returns. StartUntil leaves its child stopped under ptrace, and OpenedPath then reads that
 * child's memory. The command for running as another user is worked out once and kept until the
 * test process exits.
 */
#include "tests/inspect/run.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace inspect_test {
namespace {

// The pointers borrow from Arguments, which must outlive the vector. {"--json"} gives the program
// path, "--json" and the null that execv needs at the end.
std::vector<char *> ArgumentVector(const std::vector<std::string> &Arguments) {
  std::vector<char *> Vector = {const_cast<char *>(INSPECTOR_PATH)};
  for (const std::string &Argument : Arguments) {
    Vector.push_back(const_cast<char *>(Argument.c_str()));
  }
  Vector.push_back(nullptr);
  return Vector;
}

// In the child: started as a shell starts a foreground command, whatever
// this test process ignores.
void DefaultSignals() {
  // An ignored signal stays ignored across exec, so without this the inspector would inherit it.
  for (int Signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
    std::signal(Signal, SIG_DFL);
  }
}

}  // namespace

void CardBehind011(TempTree &Tree) {
  // Offset 0x0B is the PCI base class, 0x06 for a bridge and 0x03 for a display controller. Offset
  // 0x19 is the bridge's secondary bus, 1, where the card at 1:0.0 sits.
  Tree.PlaceFunction(0, 1, 1, {{0x0B, 0x06}, {0x19, 1}});
  Tree.PlaceFunction(1, 0, 0, {{0x0B, 0x03}});
}

Bytes With(Bytes Data, std::map<size_t, uint8_t> Changes) {
  for (const auto &[Offset, Value] : Changes) {
    // Data is a copy, so the shared records stay as they are; an offset past the end throws
    // instead of growing it.
    Data.at(Offset) = Value;
  }
  return Data;
}

void GoodTree(TempTree &Tree) {
  Tree.WriteSignature(MAIN);
  Tree.WriteSetup(records::QuietSetup);
  Tree.WriteAmdSetup(records::QuietAmdA);
}

void RemoveFirmware(TempTree &Tree) {
  GoodTree(Tree);
  std::filesystem::remove_all(Tree.Root() + "/sys/firmware");
}

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  Text << In.rdbuf();
  return Text.str();
}

const Dropped &Unprivileged() {
  struct Holder {
    Dropped Value;
    std::string Directory;
    Holder() {
      if (geteuid() != 0) {
        Value.Program = INSPECTOR_PATH;
        return;
      }
      std::string Pattern = (std::filesystem::path(SHARED_TEMPORARY) / "inspect-nobody-XXXXXX").string();
      if (mkdtemp(Pattern.data()) == nullptr) {
        Value.Why = "cannot make a directory for the inspector's copy";
        return;
      }
      // Set only once the directory exists, since the destructor removes whatever this names.
      Directory = Pattern;
      std::string Copy = Directory + "/setupsync-inspect";
      std::filesystem::copy_file(INSPECTOR_PATH, Copy);
      // mkdtemp makes the directory with mode 0700, which would keep nobody out.
      std::filesystem::permissions(Directory, std::filesystem::perms(0755));
      std::filesystem::permissions(Copy, std::filesystem::perms(0755));
      for (const char *Drop : {"setpriv --reuid=nobody --regid=nogroup --clear-groups", "runuser -u nobody --"}) {
        std::string Program = std::string(Drop) + " " + Copy;
        // A trial run proves the whole chain: the tool exists, it may change user, and that user
        // can execute the copy.
        if (std::system((Program + " --version >/dev/null 2>&1").c_str()) == 0) {
          Value.Program = Program;
          return;
        }
      }
      Value.Why = "root, and neither setpriv nor runuser can run the inspector as nobody";
    }
    ~Holder() {
      if (!Directory.empty()) {
        // The overload taking an error code does not throw on a failed removal, which in a
        // destructor would end the process.
        std::error_code Ignored;
        std::filesystem::remove_all(Directory, Ignored);
      }
    }
  };
  static Holder Instance;
  return Instance.Value;
}

void OpenToOthers(const std::string &Root) {
  std::filesystem::permissions(Root, std::filesystem::perms(0755));
  for (const auto &Item : std::filesystem::recursive_directory_iterator(Root)) {
    // Setting permissions follows a link, so a link in the tree could change a file outside Root.
    if (!Item.is_symlink()) {
      std::filesystem::permissions(Item.path(), std::filesystem::perms(Item.is_directory() ? 0755 : 0644));
    }
  }
}

// Arguments is pasted into a shell command unquoted: spaces split it and shell characters act.
// Spawn takes arguments that must arrive unchanged.
Outcome RunInspector(const std::string &Arguments, const char *Stdout, As Who) {
  TempTree Scratch;
  std::string Out = Scratch.Root() + "/out";
  std::string Err = Scratch.Root() + "/err";
  std::string Program = Who == As::Self ? std::string(INSPECTOR_PATH) : Unprivileged().Program;
  if (Program.empty()) {
    throw std::runtime_error("no unprivileged user to run the inspector as: " + Unprivileged().Why);
  }
  // The shell opens both files before the user changes.
  std::string Command = Program + " " + Arguments + " >" + (Stdout != nullptr ? Stdout : Out) + " 2>" + Err;
  int Raw = std::system(Command.c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, Stdout != nullptr ? "" : Slurp(Out), Slurp(Err)};
}

void Shell(const std::string &Command) {
  if (std::system(Command.c_str()) != 0) {
    throw std::runtime_error("failed: " + Command);
  }
}

Finished Spawn(const std::vector<std::string> &Arguments, int Stdout, const std::function<void()> &InChild) {
  TempTree Scratch;
  std::string Out = Scratch.Root() + "/out";
  std::string Err = Scratch.Root() + "/err";
  std::vector<char *> Vector = ArgumentVector(Arguments);
  pid_t Child = fork();
  if (Child == 0) {
    // Both files are opened before InChild runs, so a limit or filter it sets does not hinder this
    // setup.
    int OutFile = Stdout >= 0 ? Stdout : open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int ErrFile = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(OutFile, 1);
    dup2(ErrFile, 2);
    DefaultSignals();
    if (InChild) {
      InChild();
    }
    execv(INSPECTOR_PATH, Vector.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  int Raw = 0;
  waitpid(Child, &Raw, 0);
  Finished Result;
  // An exit with 3 gives Status 3 and Signal 0; death by SIGKILL gives Status -1 and Signal 9.
  Result.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  Result.Signal = WIFSIGNALED(Raw) ? WTERMSIG(Raw) : 0;
  Result.Out = Stdout >= 0 ? "" : Slurp(Out);
  Result.Err = Slurp(Err);
  return Result;
}

size_t RawControls(const std::string &Text) {
  size_t Found = 0;
  for (size_t At = 0; At < Text.size(); At++) {
    unsigned char Byte = Text[At];
    unsigned char Before = At == 0 ? 0 : Text[At - 1];
    // The byte before tells a C1 control from the inside of a longer UTF-8 character: C2 9B counts
    // once, while E2 80 94, a dash, counts nothing.
    bool C1 = Byte >= 0x80 && Byte <= 0x9F && (Before < 0x80 || Before == 0xC2);
    Found += ((Byte < 0x20 && Byte != '\n') || Byte == 0x7F || C1) ? 1 : 0;
  }
  return Found;
}

std::vector<std::string> Entries(const std::string &Directory) {
  std::vector<std::string> Names;
  for (const auto &Entry : std::filesystem::directory_iterator(Directory)) {
    Names.push_back(Entry.path().filename().string());
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

#if defined(__x86_64__)
// On success the child is still stopped and traced, and the caller must resume and reap it. A
// result of -1 means it ended before Stop picked a call.
pid_t StartUntil(const std::vector<std::string> &Arguments, const SyscallStop &Stop) {
  std::vector<char *> Vector = ArgumentVector(Arguments);
  pid_t Child = fork();
  if (Child == 0) {
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    dup2(Null, 2);
    DefaultSignals();
    // Makes the successful execv below stop the child with SIGTRAP, which the parent's first
    // waitpid expects.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(INSPECTOR_PATH, Vector.data());
    _exit(127);
  }
  int Raw = 0;
  // Stopped after exec.
  if (waitpid(Child, &Raw, 0) != Child || !WIFSTOPPED(Raw)) {
    return -1;
  }
  // TRACESYSGOOD adds 0x80 to the signal of a system call stop, telling it from a real SIGTRAP;
  // EXITKILL ends the child if the test process dies.
  ptrace(PTRACE_SETOPTIONS, Child, nullptr, (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  for (long Deliver = 0;;) {
    ptrace(PTRACE_SYSCALL, Child, nullptr, (void *)Deliver);
    Deliver = 0;
    if (waitpid(Child, &Raw, 0) != Child || !WIFSTOPPED(Raw)) {
      return -1;
    }
    if (WSTOPSIG(Raw) != (SIGTRAP | 0x80)) {
      // Any other stop is taken as a signal meant for the child, and is passed on at the next
      // resume so that it is not lost.
      Deliver = WSTOPSIG(Raw);
      continue;
    }
    user_regs_struct Registers;
    ptrace(PTRACE_GETREGS, Child, nullptr, &Registers);
    // On entry the kernel has not answered yet: rax holds -ENOSYS.
    if ((long long)Registers.rax == -ENOSYS && Stop(Child, Registers)) {
      return Child;
    }
  }
}

std::string OpenedPath(pid_t Child, const user_regs_struct &Call) {
  // The path is the first argument of open, but the second of openat and openat2, after the
  // directory descriptor. The call number is in orig_rax, as rax is already overwritten.
  unsigned long long Address = Call.orig_rax == SYS_open                                     ? Call.rdi
                               : Call.orig_rax == SYS_openat || Call.orig_rax == SYS_openat2 ? Call.rsi
                                                                                             : 0;
  std::string Path;
  // A path is at most PATH_MAX bytes; read a word at a time up to its NUL.
  for (size_t Offset = 0; Address != 0 && Offset < 4096; Offset += sizeof(long)) {
    // PEEKDATA returns the word itself, so -1 may be data; only errno tells a failure.
    errno = 0;
    long Word = ptrace(PTRACE_PEEKDATA, Child, (void *)(Address + Offset), nullptr);
    if (errno != 0) {
      break;
    }
    const char *Bytes = (const char *)&Word;
    for (size_t Index = 0; Index < sizeof(long); Index++) {
      if (Bytes[Index] == '\0') {
        return Path;
      }
      Path.push_back(Bytes[Index]);
    }
  }
  return Path;
}
#endif

}  // namespace inspect_test
