// The console's sign-in stand-in: which visits complete a sign-in and where devcp posts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/url.h"
#include "tools/devcp/devcp.h"

namespace pellora::devcp {
namespace {

using ::testing::HasSubstr;

TEST(ConsoleSignIn, OnlyALoopbackTrayCallbackCompletesASignIn) {
  DevControlPlane cp;
  ASSERT_TRUE(cp.Start());
  auto get = [&](const std::string& path) {
    HttpRequest req;
    req.url = cp.BaseURL() + path;
    auto res = HttpClient(HttpClientOptions{.timeout = 10s}).Do(Context::Background(), req);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : HttpResponse{};
  };
  auto login = [](const std::string& redirect) { return "/login?redirect=" + QueryEscape(redirect); };
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/login", 200, "it has no sign-in"},  // no tray connect: the plain console page
      {login("/runs"), 200, "it has no sign-in"},
      {login("/runners?trayCallback=http%3A%2F%2F127.0.0.1%3A1%2Fcb"), 200, "it has no sign-in"},  // no trayConnect=1
      {login("/runners?trayCallback=https%3A%2F%2Fevil.example%2Fcb&trayConnect=1"), 400, "loopback"},
      {"/runners?trayCallback=http%3A%2F%2F10.0.0.1%2Fcb&trayConnect=1", 400, "loopback"},
      // A loopback callback nobody listens on: the page says what happened.
      {login("/runners?trayCallback=http%3A%2F%2F127.0.0.1%3A1%2Fcb&trayConnect=1"), 502, "The agent answered"},
  };
  for (const auto& c : cases) {
    auto res = get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_THAT(res.body, HasSubstr(c.body)) << c.path;
  }
  EXPECT_TRUE(cp.Shutdown(5s));
}

}  // namespace
}  // namespace pellora::devcp
