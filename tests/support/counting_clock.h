#pragma once
// A fake wall clock that counts how often it is read, so a test can wait until a background
// loop has looked at the time it set, instead of sleeping and hoping it did.
#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace pellora::testsupport {

class CountingClock final : public Clock {
 public:
  explicit CountingClock(SysTime t) : t_(t.time_since_epoch().count()) {}
  // Counted before the time is read: every read counted after a Set or Advance sees its time.
  SysTime Now() const override {
    reads_.fetch_add(1);
    return SysTime(Duration(t_.load()));
  }
  void Set(SysTime t) { t_.store(t.time_since_epoch().count()); }
  void Advance(Duration d) { t_.fetch_add(d.count()); }
  uint64_t Reads() const { return reads_.load(); }

 private:
  std::atomic<int64_t> t_;
  mutable std::atomic<uint64_t> reads_{0};
};

}  // namespace pellora::testsupport
