#pragma once
// Time: the wall clock for timestamps, the steady clock for every interval and deadline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pellora {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

// Wall-clock source, injectable so tests can fix timestamps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  static const SystemClock& Instance() {
    static const SystemClock c;
    return c;
  }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime t = SysTime{}) : t_(t.time_since_epoch().count()) {}
  SysTime Now() const override { return SysTime(Duration(t_.load())); }
  void Set(SysTime t) { t_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { t_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> t_;
};

inline SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

// Whole seconds as a Duration; counts beyond what nanoseconds hold (about 292 years) saturate.
inline Duration SecondsClamped(int64_t n) {
  constexpr int64_t kMaxSeconds = Duration::max().count() / Duration::period::den;
  return std::chrono::seconds(std::clamp(n, -kMaxSeconds, kMaxSeconds));
}

}  // namespace pellora
