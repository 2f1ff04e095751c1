#pragma once
// The one wake-up mechanism under Context, Signal, Chan and WaitFirst.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace pellora {

// Something that can be waited on: subscribers are called on every change.
// Callbacks run with the source's lock held: they must be quick and must not
// call back into the same source.
class WakeSource {
 public:
  using Id = uint64_t;
  WakeSource() = default;
  WakeSource(const WakeSource&) = delete;
  WakeSource& operator=(const WakeSource&) = delete;

  Id Subscribe(std::function<void()> fn);
  void Unsubscribe(Id id);

 protected:
  void NotifySubscribers();

 private:
  std::mutex mu_;
  Id next_ = 1;
  std::vector<std::pair<Id, std::function<void()>>> subs_;
};

// A one-thread parking spot: Wake() may come from any thread, before or during the wait.
class Waker {
 public:
  void Wake();
  // Returns true if woken, false when the deadline passed first. Clears the wake flag.
  bool WaitUntil(std::optional<SteadyTime> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace pellora
