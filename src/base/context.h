#pragma once
// Cancellation and deadlines, passed as the first argument of every call that blocks.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/wake.h"

namespace pellora {

namespace detail {
struct ContextState;
}

// Unregisters an OnDone callback when destroyed.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::shared_ptr<detail::ContextState> s, WakeSource::Id id) : s_(std::move(s)), id_(id) {}
  DoneCallback(DoneCallback&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  DoneCallback& operator=(DoneCallback&& o) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::ContextState> s_;
  WakeSource::Id id_ = 0;
};

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // nullopt while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Calls fn once when the context ends (at once, on this thread, if it already has).
  // fn runs under an internal lock: keep it short (set a flag, kill a process, wake a poll).
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;
  // Waits d; returns false (and does not finish waiting) if the context ends first.
  bool Sleep(Duration d) const;

  WakeSource& Source() const;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or the parent ends. Calling cancel twice is harmless.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Cancels on scope exit: `auto [ctx, cancel] = WithTimeout(parent, 5s); CancelOnExit guard(cancel);`
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() {
    if (f_) f_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace pellora
