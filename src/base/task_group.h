#pragma once
// Owned threads: every thread started here is joined; nothing is detached.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellora {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread named `name` (the first 15 bytes show in ps/top).
  void Go(std::string name, std::function<void()> fn);
  // Joins every thread started so far, including ones started while waiting.
  void Wait();
  size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
};

void SetCurrentThreadName(const std::string& name);

}  // namespace pellora
