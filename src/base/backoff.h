#pragma once
// Retry delays that double from an initial value up to a ceiling.
#include <algorithm>
#include <optional>

#include "base/clock.h"

namespace pellora {

class Backoff {
 public:
  Backoff(Duration initial, Duration max) : initial_(initial), max_(max < initial ? initial : max), next_(initial) {}

  // The delay to wait now; the one after it is twice as long, up to the ceiling.
  Duration Next() {
    Duration d = next_;
    next_ = d >= max_ / 2 ? max_ : d * 2;
    return d;
  }
  // As Next, but a positive delay the server asked for (Retry-After) replaces it, held between
  // floor and the ceiling so a peer can neither make the caller hammer it nor park it for hours.
  Duration Next(std::optional<Duration> requested, Duration floor = Duration::zero()) {
    Duration d = Next();
    if (!requested || *requested <= Duration::zero()) return d;
    return std::clamp(*requested, std::min(floor, max_), max_);
  }
  // Back to the initial delay, after a success.
  void Reset() { next_ = initial_; }
  // What Next would return, without advancing.
  Duration Peek() const { return next_; }

 private:
  Duration initial_;
  Duration max_;
  Duration next_;
};

}  // namespace pellora
