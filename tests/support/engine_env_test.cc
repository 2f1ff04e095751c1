/*
 * Checks that generated names are valid and distinct, and that a scratch directory goes away with
 * its contents.
 */
#include "support/engine_env.h"

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace pellora::testsupport {
namespace {

TEST(UniqueName, IsAValidEngineNameAndNeverRepeats) {
  // Container and volume names: [a-zA-Z0-9][a-zA-Z0-9_.-]*
  const std::regex valid("pxtest-[a-z0-9][a-z0-9_.-]*");
  // Shared by all hints, so the 200 names must differ across hints as well as within one.
  std::set<std::string> seen;
  for (std::string_view hint : {"", "exec", "Cache Vol/1", "x"}) {
    for (int i = 0; i < 50; i++) {
      std::string n = UniqueName(hint);
      EXPECT_TRUE(std::regex_match(n, valid)) << n;
      EXPECT_TRUE(seen.insert(n).second) << "repeated " << n;
    }
  }
  // Searching backwards from position 0 can only match at the start, making this a prefix check.
  EXPECT_EQ(UniqueName("Cache Vol/1").rfind("pxtest-cache-vol-1-", 0), 0u);
}

TEST(TempDir, IsRemovedWithItsContents) {
  // Declared outside the block so the path outlives the directory's owner.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::filesystem::create_directories(dir / "a/b");
    std::ofstream(dir / "a/b/file.txt") << "data";
    TempDir other;
    EXPECT_NE(other.path(), dir.path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace pellora::testsupport
