#pragma once
// Wake-up queues, bounded channels and waiting for the first of several of them.
#include <atomic>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/wake.h"

namespace pellora {

// One case of WaitFirst: consumes its event if it is ready.
class WaitCase {
 public:
  virtual ~WaitCase() = default;
  virtual bool TryConsume() = 0;
  virtual WakeSource& Source() = 0;
};

inline constexpr int kWaitTimeout = -1;  // the timeout passed first
inline constexpr int kWaitDone = -2;     // the context ended first

// Waits for the first ready case and returns its index (consuming it), or kWaitDone
// when ctx ends, or kWaitTimeout when timeout passes. A context that has ended wins
// over ready cases; ready cases are taken in the given order.
int WaitFirst(const Context& ctx, std::initializer_list<WaitCase*> cases,
              std::optional<Duration> timeout = std::nullopt);

// Capacity-1 coalescing wake-up queue: any number of Notify() calls while one is
// pending collapse into that one. Never blocks the sender.
class WakeQueue final : public WaitCase, public WakeSource {
 public:
  void Notify();
  // Takes the pending wake-up, if any.
  bool TryConsume() override;
  bool Pending() const { return pending_.load(); }
  WakeSource& Source() override { return *this; }
  // Waits for a wake-up; false when ctx ended first.
  bool Wait(const Context& ctx);

 private:
  std::atomic<bool> pending_{false};
};

// Bounded multi-producer multi-consumer queue.
template <class T>
class Chan final : public WakeSource {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    NotifySubscribers();
    return true;
  }
  // Blocks while full; false when ctx ends or the channel is closed.
  bool Send(const Context& ctx, T v) {
    while (true) {
      Waker w;
      auto id = Subscribe([&w] { w.Wake(); });
      auto done = ctx.OnDone([&w] { w.Wake(); });
      {
        std::lock_guard l(mu_);
        if (closed_) {
          Unsubscribe(id);
          return false;
        }
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          Unsubscribe(id);
          break;
        }
      }
      if (ctx.Done()) {
        Unsubscribe(id);
        return false;
      }
      w.WaitUntil(std::nullopt);
      Unsubscribe(id);
    }
    NotifySubscribers();
    return true;
  }
  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard l(mu_);
      if (q_.empty()) return std::nullopt;
      out = std::move(q_.front());
      q_.pop_front();
    }
    NotifySubscribers();  // room for a blocked sender
    return out;
  }
  // Blocks until a value arrives; nullopt when ctx ends, or when closed and drained.
  std::optional<T> Recv(const Context& ctx) {
    Waker w;
    auto id = Subscribe([&w] { w.Wake(); });
    auto done = ctx.OnDone([&w] { w.Wake(); });
    std::optional<T> out;
    while (true) {
      out = TryRecv();
      if (out || ctx.Done() || Closed()) break;
      w.WaitUntil(std::nullopt);
    }
    Unsubscribe(id);
    return out;
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    NotifySubscribers();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

  // A WaitFirst case that receives into *out.
  class RecvCase final : public WaitCase {
   public:
    RecvCase(Chan* c, T* out) : c_(c), out_(out) {}
    bool TryConsume() override {
      auto v = c_->TryRecv();
      if (!v) return false;
      *out_ = std::move(*v);
      return true;
    }
    WakeSource& Source() override { return *c_; }

   private:
    Chan* c_;
    T* out_;
  };

 private:
  mutable std::mutex mu_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace pellora
