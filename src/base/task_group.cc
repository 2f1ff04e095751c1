#include "base/task_group.h"

#include "platform/thread_name.h"

namespace pellora {

void SetCurrentThreadName(const std::string& name) { platform::NameCurrentThread(name); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::list<Entry> ended;
  {
    std::lock_guard l(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), threads_, it);
      it = next;
    }
    ++running_;
    auto it = threads_.emplace(threads_.end());
    // The thread reaches its entry only under mu_, held here until the entry holds it. An entry
    // moved to Wait's list by a swap stays valid: list nodes do not move.
    it->thread = std::thread([this, it, name = std::move(name), fn = std::move(fn)]() mutable {
      SetCurrentThreadName(name);
      fn();
      fn = nullptr;  // what the task holds goes now, not in whoever joins it
      std::lock_guard l2(mu_);
      --running_;
      it->ended = true;
    });
  }
  // Past `ended`, a thread only returns: these joins do not wait for any work.
  for (auto& e : ended) e.thread.join();
}

void TaskGroup::Wait() {
  while (true) {
    std::list<Entry> ts;
    {
      std::lock_guard l(mu_);
      if (threads_.empty()) return;
      ts.swap(threads_);
    }
    for (auto& e : ts) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

size_t TaskGroup::Held() const {
  std::lock_guard l(mu_);
  return threads_.size();
}

}  // namespace pellora
