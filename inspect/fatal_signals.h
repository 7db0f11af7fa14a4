// The signals after which no temporary file or directory of the tool may
// stay behind: their handler removes what is recorded, so the records and
// what they name change only while these signals wait.
#pragma once

#include <signal.h>

#include <cerrno>

namespace inspect {

inline constexpr int FATAL_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

class FatalSignalsHeld {
 public:
  FatalSignalsHeld() {
    sigset_t Held;
    sigemptyset(&Held);
    for (int Signal : FATAL_SIGNALS) {
      sigaddset(&Held, Signal);
    }
    sigprocmask(SIG_BLOCK, &Held, &Old);
  }
  // errno stays what the held code left in it.
  ~FatalSignalsHeld() {
    int Error = errno;
    sigprocmask(SIG_SETMASK, &Old, nullptr);
    errno = Error;
  }
  FatalSignalsHeld(const FatalSignalsHeld &) = delete;
  FatalSignalsHeld &operator=(const FatalSignalsHeld &) = delete;

 private:
  sigset_t Old;
};

}  // namespace inspect
