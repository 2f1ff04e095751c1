#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace pellora::platform {
namespace {

// The name the calling thread carries, read back the way debuggers read it.
std::string OwnName() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "?";
  return buf;
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToTheCommonLimit) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"worker", "worker"},
      {"a-very-long-thread-name", "a-very-long-thr"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::thread t([&] {
      const std::string before = OwnName();
      if (NameCurrentThread(c.name)) {
        EXPECT_EQ(OwnName(), c.want);
      } else {
        EXPECT_EQ(OwnName(), before);  // where threads have no names, nothing changes
      }
    });
    t.join();
  }
}

}  // namespace
}  // namespace pellora::platform
