#pragma once
// Arithmetic on times read from peers, which reach the ends of what SysTime holds (nanoseconds
// since 1970: the years 1678 to 2262).
#include "base/clock.h"

namespace pellora {

// a - b, held at the ends of Duration instead of overflowing.
inline Duration TimeBetween(SysTime a, SysTime b) {
  Duration::rep d;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &d)) {
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(d);
}

}  // namespace pellora
