#include "platform/signal_wait.h"

#include <cerrno>
#include <ctime>

namespace pellora::platform {

int TakeBlockedSignal(const sigset_t& set, std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
  int sig = sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

int TakeBlockedSignal(const sigset_t& set) {
  while (true) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;
  }
}

}  // namespace pellora::platform
