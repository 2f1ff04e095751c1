#include "agent/panel/redaction.h"

#include <gtest/gtest.h>

namespace pellora::agent {
namespace {

TEST(RedactionTest, URLUserInfoIsRemoved) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:s3cret@cp.example:8443/api?x=1", "https://cp.example:8443/api?x=1"},
      {"http://token@localhost:4444", "http://localhost:4444"},
      {"register: Post \"https://a:b@cp.example/api/runners\": refused",
       "register: Post \"https://cp.example/api/runners\": refused"},
      {"two https://a:b@x.example and http://c@y.example/p", "two https://x.example and http://y.example/p"},
      {"https://cp.example/path@not-userinfo", "https://cp.example/path@not-userinfo"},
      {"no url here: a@b", "no url here: a@b"},
      {"", ""},
      {"://@", "://"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutURLUserInfo(c.in), c.want) << c.in;
}

TEST(RedactionTest, SecretsOfTheConfigurationAreReplacedEverywhere) {
  runner::Config cfg;
  cfg.ControlPlaneToken = " tok-123456 ";
  cfg.RunnerJoinCode = "JOIN-ABCD";
  cfg.FirebaseRefreshToken = "abc";  // too short to look for
  auto secrets = ConfigSecrets(cfg);
  ASSERT_EQ(secrets.size(), 2u);

  OrderedJson j = {{"lastError", "join JOIN-ABCD failed with tok-123456"},
                   {"list", {"https://u:p@h.example/x", 5, nullptr}},
                   {"nested", {{"tok-123456", true}}},
                   {"abc", "abc"}};
  RedactJson(j, secrets);
  EXPECT_EQ(DumpJson(j),
            R"({"lastError":"join [redacted] failed with [redacted]","list":["https://h.example/x",5,null],)"
            R"("nested":{"[redacted]":true},"abc":"abc"})");
}

}  // namespace
}  // namespace pellora::agent
