#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "base/task_group.h"
#include "platform/signal_wait.h"

namespace pellora {

namespace {
sigset_t TakenSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGQUIT);
  return s;
}
}  // namespace

void BlockProcessSignals() {
  signal(SIGPIPE, SIG_IGN);
  // A shell starts background commands with SIGQUIT ignored, and an ignored signal is dropped
  // instead of waiting in the mask: `kill -QUIT` would never drain and `kill` never stop.
  for (int sig : {SIGTERM, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
  }
  sigset_t s = TakenSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

SignalContext::SignalContext(std::pair<Context, CancelFunc> c, SignalContextOptions opts)
    : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {
  thread_ = std::thread([this, opts] {
    SetCurrentThreadName("signals");
    sigset_t s = TakenSignals();
    bool drain_asked = false;
    bool cancelled = false;
    // No timer, so an idle agent is not woken ten times a second: Release() ends the wait with
    // a signal sent to this thread alone.
    while (true) {
      const int sig = platform::TakeBlockedSignal(s);
      if (stop_.load()) return;
      if (sig <= 0) continue;
      if (cancelled) {
        // Left pending, it would end the process with its default action once the mask goes.
        absorbed_.fetch_add(1);
        continue;
      }
      received_.store(sig);
      const bool drains = (sig == SIGQUIT && opts.drain_on_quit) || (sig == SIGTERM && opts.drain_on_term);
      if (drains && !drain_asked) {
        drain_asked = true;
        drain_.Notify();
        continue;
      }
      cancel_();
      cancelled = true;
    }
  });
}

void SignalContext::Release() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  // Taken by the waiting thread itself (every thread blocks it), never by the process.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  // What came meanwhile is taken here; the mask stays, so nothing later ends the process.
  const sigset_t s = TakenSignals();
  while (platform::TakeBlockedSignal(s, std::chrono::nanoseconds(0)) > 0) {
    if (ctx_.Done()) absorbed_.fetch_add(1);
  }
}

}  // namespace pellora
