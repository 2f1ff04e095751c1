#pragma once
// Process signals: one thread takes SIGINT and SIGTERM and cancels the process context; SIGQUIT
// keeps its default action.
#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"

namespace pellora {

// Call first thing in main, before any thread starts, so every thread inherits the mask:
// blocks SIGINT and SIGTERM, and ignores SIGPIPE.
void BlockProcessSignals();

// Cancels a context on the first terminating signal. Release() (or destruction) stops listening
// and restores the default actions, so a second interrupt ends the process the usual way.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent) : SignalContext(WithCancel(parent)) {}
  ~SignalContext() { Release(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }
  int ReceivedSignal() const { return received_.load(); }
  void Release();

 private:
  explicit SignalContext(std::pair<Context, CancelFunc> c);
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace pellora
