#include "base/task_group.h"

#include <pthread.h>

namespace pellora {

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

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
