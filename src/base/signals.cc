#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "base/task_group.h"
#include "platform/signal_wait.h"

namespace pellora {

namespace {
sigset_t TerminatingSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}
}  // namespace

void BlockProcessSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t s = TerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

SignalContext::SignalContext(std::pair<Context, CancelFunc> c)
    : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {
  thread_ = std::thread([this] {
    SetCurrentThreadName("signals");
    sigset_t s = TerminatingSignals();
    // A short wait lets Release() stop the thread without a signal of its own.
    while (!stop_.load()) {
      if (int sig = platform::TakeBlockedSignal(s, 100ms); sig > 0) {
        received_.store(sig);
        cancel_();
        return;
      }
    }
  });
}

void SignalContext::Release() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  sigset_t s = TerminatingSignals();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}  // namespace pellora
