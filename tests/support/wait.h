#pragma once
// Polling and log inspection shared by tests that watch background threads.
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"

namespace pellora::testsupport {

// True as soon as cond holds; false if it still does not after `limit`.
inline bool Eventually(const std::function<bool()>& cond, Duration limit = 10s) {
  auto end = SteadyNow() + limit;
  while (SteadyNow() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The records written to `w` with message `msg`, in order.
inline std::vector<Json> LogRecords(const MemoryLogWriter& w, std::string_view msg) {
  std::vector<Json> out;
  for (const auto& l : w.Lines()) {
    auto j = ParseJson(l);
    if (j && JsonString(*j, "msg") == msg) out.push_back(*j);
  }
  return out;
}

}  // namespace pellora::testsupport
