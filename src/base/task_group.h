#pragma once
// Owned threads: every thread started here is joined; nothing is detached.
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace pellora {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread named `name` (the first 15 bytes show in ps/top). Threads of the
  // group that have ended are joined first, so a long-lived group keeps no ended thread (and its
  // stack) for every task it ever ran.
  void Go(std::string name, std::function<void()> fn);
  // Joins every thread started so far, including ones started while waiting.
  void Wait();
  size_t Running() const;
  // Threads started and not yet joined: the running ones and those ended since the last Go.
  size_t Held() const;

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  mutable std::mutex mu_;
  std::list<Entry> threads_;
  size_t running_ = 0;
};

void SetCurrentThreadName(const std::string& name);

}  // namespace pellora
