/*
 * Runs functions on threads the group keeps and joins, with one mutex guarding the thread list and
 * the running count.
 */
#include "base/task_group.h"

#include "platform/thread_name.h"

namespace pellora {

void SetCurrentThreadName(const std::string& name) { platform::NameCurrentThread(name); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  std::lock_guard l(mu_);
  ++running_;
  threads_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    SetCurrentThreadName(name);
    fn();
    std::lock_guard l2(mu_);
    --running_;
  });
}

void TaskGroup::Wait() {
  while (true) {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu_);
      if (threads_.empty()) return;
      ts.swap(threads_);
    }
    // Joined without the lock, because a finishing task needs mu_ to lower running_ and a task may
    // call Go().
    for (auto& t : ts) {
      if (t.joinable()) t.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

}  // namespace pellora
