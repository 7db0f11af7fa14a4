// Running setupsync-inspect from its tests, and the trees and records the
// tests of more than one part of it lay.
#pragma once

#include <sys/types.h>
#if defined(__x86_64__)
#include <sys/user.h>
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/inspect/trees.h"

namespace inspect_test {

// The agreeing records, made once, under the names the tables give them:
// a namespace of their own, as QuietSetup also names the function.
namespace records {
inline const Bytes QuietSetup = inspect_test::QuietSetup();
inline const Bytes QuietAmdA = inspect_test::QuietAmdSetup(LAYOUT_A_SIZE);
inline const Bytes QuietAmdB = inspect_test::QuietAmdSetup(LAYOUT_B_SIZE);
}  // namespace records

constexpr uint32_t MAIN = MAIN_SIGNATURE;
constexpr uint32_t ALT = ALT_SIGNATURE;

inline const std::string SetupFile = "sys/firmware/efi/efivars/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

// A display card behind the bridge at 0:1.1.
void CardBehind011(TempTree &Tree);
Bytes With(Bytes Data, std::map<size_t, uint8_t> Changes);
// The main processor with both records quiet.
void GoodTree(TempTree &Tree);
// A good tree on a machine not started by UEFI.
void RemoveFirmware(TempTree &Tree);

struct Outcome {
  int Status;
  std::string Out;
  std::string Err;
};

std::string Slurp(const std::string &Path);

// Who runs the inspector. Root reads and writes whatever the modes say, so
// a refusal by mode is seen only as another user: as Unprivileged, a test
// run by root (as CI's is) runs the inspector as nobody.
enum class As { Self, Unprivileged };

struct Dropped {
  // Empty when the tests are root and cannot become nobody.
  std::string Program;
  std::string Why;
};

// A copy of the inspector nobody can run, wherever the build tree lies, and
// the command that runs it as nobody; the tests' own inspector when they are
// not root.
const Dropped &Unprivileged();

// The system's temporary directory every user may enter, for what another
// user must reach.
constexpr const char *SHARED_TEMPORARY = "/tmp";

// Everything under Root readable by any user, as a live system's efivarfs
// and sysfs are; a test then takes away what it means to.
void OpenToOthers(const std::string &Root);

// Standard output goes to a file, or to Stdout when one is named.
Outcome RunInspector(const std::string &Arguments, const char *Stdout = nullptr, As Who = As::Self);

void Shell(const std::string &Command);

// Whether the inspector under test is built with a sanitizer, whose
// runtime takes descriptors and address space of its own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define INSPECT_TEST_SANITIZED
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define INSPECT_TEST_SANITIZED
#endif
#if defined(INSPECT_TEST_SANITIZED)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

struct Finished {
  // The exit status, or -1 when a signal ended it.
  int Status = -1;
  int Signal = 0;
  std::string Out;
  std::string Err;
};

// The inspector with no shell between: arguments of any bytes and any
// length reach it whole. Standard output goes to the descriptor Stdout when
// given, else to a file read back.
// InChild runs in the child just before the inspector starts (limits,
// environment).
Finished Spawn(const std::vector<std::string> &Arguments, int Stdout = -1,
               const std::function<void()> &InChild = nullptr);

// Bytes a terminal would act on: C0 controls but the line feed, DEL, and C1
// controls raw or encoded as UTF-8.
size_t RawControls(const std::string &Text);

// The names in Directory, sorted.
std::vector<std::string> Entries(const std::string &Directory);

#if defined(__x86_64__)
// A system call's entry, as the stopped inspector Child is about to make it.
using SyscallStop = std::function<bool(pid_t Child, const user_regs_struct &Call)>;

// Runs the inspector under ptrace up to the entry of the first system call
// Stop picks. ptrace, since nothing else stops it at such a point every
// time without a hook in the program.
pid_t StartUntil(const std::vector<std::string> &Arguments, const SyscallStop &Stop);

// The path an open, openat or openat2 call at its entry names; empty for
// any other call.
std::string OpenedPath(pid_t Child, const user_regs_struct &Call);
#endif

}  // namespace inspect_test
