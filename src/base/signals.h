#pragma once
// Process signals: one thread takes SIGINT, SIGTERM and SIGQUIT and cancels the process context,
// or, where the caller drains on SIGQUIT, tells it that a drain was asked for.
#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/sync.h"

namespace pellora {

// Call first thing in main, before any thread starts, so every thread inherits the mask:
// blocks SIGINT, SIGTERM and SIGQUIT, and ignores SIGPIPE.
void BlockProcessSignals();

struct SignalContextOptions {
  // The first SIGQUIT notifies DrainRequested() instead of cancelling; a second one cancels.
  bool drain_on_quit = false;
};

// Cancels a context on the first terminating signal. Release() (or destruction) stops listening
// and restores the default actions, so a second interrupt ends the process the usual way.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent, SignalContextOptions opts = {})
      : SignalContext(WithCancel(parent), opts) {}
  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal that cancelled ctx(), or the SIGQUIT that asked for a drain, or 0.
  int ReceivedSignal() const { return received_.load(); }
  // Notified once by the first SIGQUIT under drain_on_quit.
  WakeQueue& DrainRequested() { return drain_; }
  void Release();

 private:
  SignalContext(std::pair<Context, CancelFunc> c, SignalContextOptions opts);
  Context ctx_;
  CancelFunc cancel_;
  WakeQueue drain_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace pellora
