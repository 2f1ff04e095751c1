/*
 * Runs the real ps: the test process must find itself in the listing, and a context cancelled
 * beforehand must give an error.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/text.h"

namespace pellora::platform {
namespace {

TEST(ProcessesTest, ListingShowsThisProcess) {
  auto out = ListProcessCommands(Context::Background());
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  const std::string own = std::to_string(getpid());
  bool found = false;
  for (const auto& line : Split(*out, "\n")) {
    auto f = Fields(line);
    // The id has to be the first field, so the same digits inside another process's command line
    // do not count.
    if (f.size() >= 2 && f[0] == own) found = true;
  }
  EXPECT_TRUE(found) << *out;
}

TEST(ProcessesTest, EndedContextFailsTheListing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ListProcessCommands(ctx).has_value());
}

}  // namespace
}  // namespace pellora::platform
