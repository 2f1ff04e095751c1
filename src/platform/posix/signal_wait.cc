#include "platform/signal_wait.h"

#include <thread>

#include <ctime>

namespace pellora::platform {

namespace {

// The first signal of `set` pending for this thread or the process, or 0.
int PendingOf(const sigset_t& set) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) == 1 && sigismember(&pending, sig) == 1) return sig;
  }
  return 0;
}

}  // namespace

// Without sigtimedwait: a blocked signal stays pending, so look, sleep, look again, and take a
// pending one with sigwait, which then returns at once.
int TakeBlockedSignal(const sigset_t& set, std::chrono::nanoseconds timeout) {
  if (PendingOf(set) == 0) {
    std::this_thread::sleep_for(timeout);
    if (PendingOf(set) == 0) return 0;
  }
  int sig = 0;
  return sigwait(&set, &sig) == 0 ? sig : 0;
}

int TakeBlockedSignal(const sigset_t& set) {
  int sig = 0;
  return sigwait(&set, &sig) == 0 ? sig : 0;
}

}  // namespace pellora::platform
