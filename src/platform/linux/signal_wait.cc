/*
 * Takes one signal from a set the caller has already blocked, either within a time limit through
 * signalfd and poll or with no limit through sigwaitinfo. Both forms return 0 when they took no
 * signal.
 */
#include "platform/signal_wait.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace pellora::platform {

int TakeBlockedSignal(const sigset_t& set, std::chrono::nanoseconds timeout) {
  // A descriptor for the (blocked) set lets poll bound the wait; reading it takes the signal.
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return 0;
  // Rounding up keeps a wait of 0.3 ms from becoming no wait; a negative timeout becomes 0, a
  // single check.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(
      std::chrono::ceil<std::chrono::milliseconds>(timeout).count(), 0, INT_MAX);
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int sig = 0;
  if (poll(&p, 1, static_cast<int>(ms)) == 1) {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) sig = static_cast<int>(info.ssi_signo);
  }
  close(fd);
  return sig;
}

int TakeBlockedSignal(const sigset_t& set) {
  while (true) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
    // EINTR means a handler ran for some other signal, so the wait resumes.
    if (errno != EINTR) return 0;
  }
}

}  // namespace pellora::platform
