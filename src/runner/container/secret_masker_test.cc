/*
 * Checks SecretMasker against hand-written cases and against a slow reference that is easy to
 * verify by eye. The table covers the matching rules one at a time, a second test pins what Mask
 * does to its output argument, and the last compares Masked with NaiveMask on generated input.
 * NaiveMask neither splits values into lines nor drops short ones, so it may only be given secrets
 * that the masker uses whole.
 */
#include "runner/container/secret_masker.h"

#include <random>

#include <gtest/gtest.h>

namespace pellora::runner {
namespace {

// The plain reference: mark every byte of every occurrence, then fold marked runs into one mask.
std::string NaiveMask(const std::vector<std::string>& pieces, std::string_view line) {
  std::vector<bool> hit(line.size(), false);
  for (const auto& p : pieces) {
    // The search resumes one byte later, not after the match, so a secret overlapping itself is
    // fully marked: "aaaa" in "aaaaaa" matches at 0, 1 and 2 and marks all six bytes.
    for (size_t at = line.find(p); at != std::string_view::npos; at = line.find(p, at + 1)) {
      for (size_t i = at; i < at + p.size(); ++i) hit[i] = true;
    }
  }
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (!hit[i]) {
      out.push_back(line[i++]);
      continue;
    }
    while (i < line.size() && hit[i]) ++i;
    out.append("***");
  }
  return out;
}

TEST(SecretMaskerTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::string line;
    std::string want;
  };
  // In the overlapping case, "abcdef" covers bytes 2 to 7 and "defghi" bytes 5 to 10, so bytes 2
  // to 10 become one mask. In the multi-line case, "ab" and the empty piece after the last line
  // end are too short to count.
  const std::vector<Case> cases = {
      {"no secrets", {}, "token=hunter22", "token=hunter22"},
      {"middle", {"hunter22"}, "token=hunter22 ok", "token=*** ok"},
      {"line start and end", {"abcd"}, "abcd x abcd", "*** x ***"},
      {"whole line", {"abcd"}, "abcd", "***"},
      {"every occurrence", {"s3cr"}, "s3cr-s3cr s3cr", "***-*** ***"},
      {"short values stay", {"abc", "ab", ""}, "abc ab", "abc ab"},
      {"exactly four bytes", {"wxyz"}, "wxyz wxy", "*** wxy"},
      {"longest of nested", {"pass", "password123"}, "a password123 b pass", "a *** b ***"},
      {"overlapping secrets", {"abcdef", "defghi"}, "xxabcdefghixx", "xx***xx"},
      {"adjacent secrets", {"aaaa", "bbbb"}, "aaaabbbb", "***"},
      {"suffix of another", {"1234567", "4567"}, "4567 1234567", "*** ***"},
      {"partial prefix only", {"secretvalue"}, "secretval secretvalue", "secretval ***"},
      {"multi-line value: each line", {"first-line\nsecond-line\r\nab\n"}, "second-line then first-line and ab",
       "*** then *** and ab"},
      {"utf-8 bytes", {"pässwörd"}, "[pässwörd]", "[***]"},
      {"repeated chars", {"aaaa"}, "aaaaaa", "***"},
      {"no match", {"zzzz"}, "nothing here", "nothing here"},
  };
  for (const auto& c : cases) {
    SecretMasker m(c.secrets);
    EXPECT_EQ(m.Masked(c.line), c.want) << c.name;
  }
}

TEST(SecretMaskerTest, NoMatchLeavesOutputUntouched) {
  SecretMasker m({"hunter22"});
  std::string out = "previous";
  EXPECT_FALSE(m.Mask("clean line", out));
  EXPECT_EQ(out, "previous");
  EXPECT_TRUE(m.Mask("hunter22", out));
  EXPECT_EQ(out, "***");
  EXPECT_TRUE(SecretMasker().Empty());
  // "abc" has three bytes, one below the minimum, so only the other value becomes a pattern.
  EXPECT_EQ(SecretMasker::FromSecretEnv({{"A", "abc"}, {"B", "valuevalue"}}).Patterns(), 1u);
}

// Many secrets over a small alphabet make overlaps and shared prefixes common; the automaton must
// agree with marking every occurrence by hand.
TEST(SecretMaskerTest, ManySecretsAgreeWithNaiveMarking) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  auto word = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 3));
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> secrets;
    // Between 1 and 40 secrets of 4 to 9 bytes. None is below the minimum length, which NaiveMask
    // does not know about.
    for (int i = 0; i < 1 + round % 40; ++i) secrets.push_back(word(4 + rng() % 6));
    SecretMasker m(secrets);
    const std::string line = word(rng() % 200);
    ASSERT_EQ(m.Masked(line), NaiveMask(secrets, line)) << "round " << round;
  }
}

}  // namespace
}  // namespace pellora::runner
