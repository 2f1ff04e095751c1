#pragma once
// Process signals: one thread takes SIGINT, SIGTERM and SIGQUIT and cancels the process context,
// or, where the caller drains on SIGQUIT (or SIGTERM), tells it that a drain was asked for. Signals that come
// once the context is cancelled are taken too and end nothing: the process is shutting down
// already, and its exit status is the one its mode returns.
#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/sync.h"

namespace pellora {

// Call first thing in main, before any thread starts, so every thread inherits the mask:
// blocks SIGINT, SIGTERM and SIGQUIT (taking back an inherited "ignore" of the last two), and
// ignores SIGPIPE.
void BlockProcessSignals();

struct SignalContextOptions {
  // The first SIGQUIT notifies DrainRequested() instead of cancelling; a second one cancels.
  bool drain_on_quit = false;
  // The same for SIGTERM, the stop signal of most supervisors.
  bool drain_on_term = false;
};

// Cancels a context on the first terminating signal. Release() (or destruction) stops listening
// and takes what is still pending; the signals stay blocked, so one that comes later stays
// pending until the process exits and never kills it with its default action.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent, SignalContextOptions opts = {})
      : SignalContext(WithCancel(parent), opts) {}
  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal that cancelled ctx(), or the one that asked for a drain, or 0.
  int ReceivedSignal() const { return received_.load(); }
  // Signals taken after ctx() was cancelled.
  int AbsorbedSignals() const { return absorbed_.load(); }
  // Notified once by the first SIGQUIT under drain_on_quit or SIGTERM under drain_on_term.
  WakeQueue& DrainRequested() { return drain_; }
  void Release();

 private:
  SignalContext(std::pair<Context, CancelFunc> c, SignalContextOptions opts);
  Context ctx_;
  CancelFunc cancel_;
  WakeQueue drain_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<int> absorbed_{0};
  std::thread thread_;
};

}  // namespace pellora
