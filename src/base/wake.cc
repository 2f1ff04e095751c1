/*
 * Keeps a locked list of callbacks to run on a change, and parks a thread on a flag until it is
 * set or a deadline passes.
 */
#include "base/wake.h"

#include <algorithm>

namespace pellora {

WakeSource::Id WakeSource::Subscribe(std::function<void()> fn) {
  std::lock_guard l(mu_);
  Id id = next_++;
  subs_.emplace_back(id, std::move(fn));
  return id;
}

void WakeSource::Unsubscribe(Id id) {
  std::lock_guard l(mu_);
  std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
}

void WakeSource::NotifySubscribers() {
  std::lock_guard l(mu_);
  for (auto& s : subs_) s.second();
}

void Waker::Wake() {
  {
    // Setting the flag under the lock keeps a waiter from missing it between its check and its
    // sleep.
    std::lock_guard l(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Waker::WaitUntil(std::optional<SteadyTime> deadline) {
  std::unique_lock l(mu_);
  if (deadline) {
    if (!cv_.wait_until(l, *deadline, [this] { return woken_; })) return false;
  } else {
    cv_.wait(l, [this] { return woken_; });
  }
  woken_ = false;
  return true;
}

}  // namespace pellora
