/*
 * Checks on fixed numbers the arithmetic that picks a soft descriptor limit, then lowers and
 * raises the real limit of the test process and puts it back. The second test takes its expected
 * value from the function the first one pins down, so it suits hosts with different limits.
 */
#include "platform/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace pellora::platform {
namespace {

TEST(OpenFileLimit, TargetIsTheLowerBoundNeverBelowTheSoftLimit) {
  struct Case {
    const char* name;
    uint64_t soft, hard, ceiling, want;
  } cases[] = {
      {"hard limit only", 256, 4096, kNoFileLimit, 4096},
      {"unlimited hard, OS ceiling", 256, kNoFileLimit, 10240, 10240},
      {"hard below the ceiling", 256, 1024, 10240, 1024},
      {"ceiling below the hard limit", 256, 1 << 20, 24576, 24576},
      {"already at the bound", 4096, 4096, kNoFileLimit, 4096},
      {"soft above the ceiling stays", 12000, kNoFileLimit, 10240, 12000},
      {"no finite bound: left alone", 256, kNoFileLimit, kNoFileLimit, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenFileLimitTarget(c.soft, c.hard, c.ceiling), c.want);
  }
}

// A soft limit lowered as a shell's "ulimit -Sn 256" would is raised back to what the process
// may have.
TEST(OpenFileLimit, RaisesALoweredSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a finite hard limit of 256 or less, lowering to 256 would either fail or leave nothing to
  // raise to.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(OpenFileLimit(), 256u);

  // RLIM_INFINITY need not have the same value as kNoFileLimit, so it is mapped before the target
  // is computed.
  const uint64_t hard = saved.rlim_max == RLIM_INFINITY ? kNoFileLimit : saved.rlim_max;
  const uint64_t want = OpenFileLimitTarget(256, hard, OpenFileCeiling());
  EXPECT_EQ(RaiseOpenFileLimit(), want);
  EXPECT_EQ(OpenFileLimit(), want);
  EXPECT_GT(want, 256u);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace pellora::platform
