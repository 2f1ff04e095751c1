#include "runner/signals/agent_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/raw_client.h"

namespace pellora::runner {
namespace {

using testsupport::RawClient;

// The count is atomic because the server notifies from its own thread while the test thread reads
// it.
struct CountingNotifier : WorkSignalNotifier {
  std::atomic<int> n{0};
  void NotifyWorkAvailable() override { ++n; }
};

// A fake control plane answering fixed statuses per path, recording what it was asked.
class FakeControlPlane {
 public:
  FakeControlPlane(int healthz, int readyz) {
    // The handler captures this and runs on the server's side, so paths_ is written and read under
    // mu_. A path ending in neither suffix gets 404.
    http_.Handle("GET", "/*", [this, healthz, readyz](const ServerRequest& req, ServerResponse& res) {
      std::lock_guard l(mu_);
      paths_.push_back(req.path);
      res.status = req.path.ends_with("/healthz") ? healthz : req.path.ends_with("/readyz") ? readyz : 404;
    });
    EXPECT_TRUE(http_.Listen());
    EXPECT_TRUE(http_.Start());
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(http_.Port()); }
  // Returns a copy made under the lock, so the caller can compare it while the server is still
  // running.
  std::vector<std::string> Paths() {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  HttpServer http_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class AgentServerTest : public ::testing::Test {
 protected:
  void StartServer(Config cfg, std::shared_ptr<WorkSignalNotifier> n) {
    // Port 0 lets the system choose a free port, which Do() then reads back through Port();
    // parallel test runs do not collide.
    cfg.Port = 0;
    if (cfg.ReadinessTimeout == Duration::zero()) cfg.ReadinessTimeout = 2s;
    auto s = Server::NewServerWithNotifier(std::move(n), cfg, ServerOptions{.host = "127.0.0.1"},
                                           Logger(log_));
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Listen());
    server_->Start();
  }
  void TearDown() override {
    // server_ stays null when construction failed in StartServer, so there is nothing to shut
    // down.
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(5s));
    }
  }
  HttpResponse Do(std::string method, std::string path, HttpHeaders h = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    req.headers = std::move(h);
    auto r = HttpClient({.timeout = 10s}).Do(Context::Background(), req);
    // A transport failure is recorded as a test failure, and the empty response returned then
    // fails the caller's own checks too.
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(HttpResponse{});
  }

  std::shared_ptr<MemoryLogWriter> log_ = std::make_shared<MemoryLogWriter>();
  std::unique_ptr<Server> server_;
};

TEST_F(AgentServerTest, RoutesAndExactBodies) {
  StartServer(Config{}, nullptr);
  auto h = Do("GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(h.headers.Get("Content-Type"), "application/json");
  // Liveness answers other methods as well, not just GET.
  EXPECT_EQ(Do("DELETE", "/healthz").status, 200);

  // Unknown paths fall to a catch-all that answers 200. A GET on the webhook path lands there too,
  // since the webhook itself is reached by POST.
  for (auto [method, path] : {std::pair{"GET", "/anything/else"}, std::pair{"GET", "/signals/work-available"},
                              std::pair{"PUT", "/x"}, std::pair{"GET", "/"}}) {
    auto r = Do(method, path);
    EXPECT_EQ(r.status, 200) << method << " " << path;
    EXPECT_EQ(r.body, "{\n  \"ok\": true,\n  \"service\": \"pellora-runner\"\n}\n");
  }

  // Without a control-plane URL the agent is alive but not ready.
  auto ready = Do("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\n  \"error\": \"CONTROLPLANE_URL not set\",\n  \"ok\": false\n}\n");

  // The request log names method, path, remote, status, bytes and duration, in that order.
  auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  // The ordered parser keeps the keys as they were written; a sorting one would hide a change in
  // field order.
  auto j = ParseOrderedJson(lines.front()).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "method", "path", "remote", "status", "bytes",
                                            "dur_ms"}));
  EXPECT_EQ(j["path"], "/healthz");
  // The first logged request is the GET on /healthz, whose body of three lines is 2 + 13 + 2 = 17
  // bytes with its newlines.
  EXPECT_EQ(j["bytes"], 17);
}

TEST_F(AgentServerTest, WebhookChecksInOrder) {
  auto n = std::make_shared<CountingNotifier>();
  Config cfg;
  cfg.WorkSignalWebhookEnabled = false;
  cfg.WorkSignalToken = "tok";
  StartServer(cfg, n);
  HttpHeaders good;
  good.Set("X-Tarv-Signal-Token", "tok");
  // The token is right, yet the answer is 404: the disabled check comes before the token can
  // matter.
  auto off = Do("POST", "/signals/work-available", good);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "{\n  \"error\": \"work signal webhook is disabled\"\n}\n");
  EXPECT_EQ(n->n.load(), 0);
}

TEST_F(AgentServerTest, WebhookTokenAndNotifier) {
  auto n = std::make_shared<CountingNotifier>();
  Config cfg;
  cfg.WorkSignalWebhookEnabled = true;
  // Both the configured token and the header value are trimmed, so " tok " matches "  tok ". The
  // header name matches in any case.
  cfg.WorkSignalToken = " tok ";
  StartServer(cfg, n);
  HttpHeaders padded, wrong;
  padded.Set("x-tarv-signal-token", "  tok ");
  wrong.Set("x-tarv-signal-token", "tok2");
  EXPECT_EQ(Do("POST", "/signals/work-available").status, 401);
  auto w = Do("POST", "/signals/work-available", wrong);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\n  \"error\": \"invalid work signal token\"\n}\n");
  auto ok = Do("POST", "/signals/work-available", padded);
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body, "{\n  \"ok\": true\n}\n");
  // Only the accepted request reached the notifier; the missing and the wrong token added nothing.
  EXPECT_EQ(n->n.load(), 1);
}

TEST_F(AgentServerTest, WebhookWithoutNotifierOrToken) {
  Config cfg;
  cfg.WorkSignalWebhookEnabled = true;
  // The webhook is enabled and needs no token here, so the null notifier is what yields the 503.
  StartServer(cfg, nullptr);
  auto r = Do("POST", "/signals/work-available");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\n  \"error\": \"work loop notifier unavailable\"\n}\n");
}

TEST_F(AgentServerTest, WebhookOpenWithoutToken) {
  auto n = std::make_shared<CountingNotifier>();
  Config cfg;
  cfg.WorkSignalWebhookEnabled = true;
  StartServer(cfg, n);
  EXPECT_EQ(Do("POST", "/signals/work-available").status, 202);
  EXPECT_EQ(n->n.load(), 1);

  // curl -X POST sends neither a body nor a Content-Length.
  RawClient c(server_->Port());
  c.Send("POST /signals/work-available HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("\"ok\": true")) << c.Got();
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 202")) << c.Got();
  EXPECT_EQ(n->n.load(), 2);

  // Bodies are capped at 64 KiB, whatever the framing.
  RawClient big(server_->Port());
  big.Send("POST /signals/work-available HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Two chunks of 0x8000 bytes make 65536, exactly the cap; the one-byte chunk after them makes
  // 65537 and brings the 413.
  for (int i = 0; i < 2; ++i) big.Send("8000\r\n" + std::string(0x8000, 'x') + "\r\n");
  big.Send("1\r\nx\r\n0\r\n\r\n");
  EXPECT_TRUE(big.ReadUntil("too large")) << big.Got();
  EXPECT_TRUE(big.Got().starts_with("HTTP/1.1 413")) << big.Got();
  EXPECT_EQ(n->n.load(), 2);
}

TEST(AgentServerMetrics, ServesPrometheusTextWithoutToken) {
  Config cfg;
  cfg.Port = 0;
  cfg.WorkSignalToken = "tok";
  ServerOptions o;
  o.host = "127.0.0.1";
  o.metricsText = [] { return std::string("pellora_active_leases 1\n"); };
  auto s = Server::NewServerWithNotifier(nullptr, cfg, o).value();
  ASSERT_TRUE(s->Listen());
  s->Start();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(s->Port()) + "/metrics";
  auto r = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r->body, "pellora_active_leases 1\n");
  EXPECT_TRUE(s->Shutdown(5s));
}

TEST(ControlPlaneProbe, FallbackPrefixAndScheme) {
  struct Case {
    int healthz, readyz;
    std::string prefix;
    bool ready;
    std::string error;
    std::vector<std::string> paths;
  };
  // A 200 from healthz settles the probe, so the first row's failing readyz is never asked. A 404
  // moves on to readyz, whose status then decides. A 500 is final, even where readyz would answer
  // 200. The "/base/" row also shows that a trailing slash is not doubled.
  const Case cases[] = {
      {200, 500, "", true, "", {"/healthz"}},
      {404, 200, "/base/", true, "", {"/base/healthz", "/base/readyz"}},
      {404, 503, "", false, "control plane unhealthy: status=503", {"/healthz", "/readyz"}},
      {500, 200, "/p", false, "control plane unhealthy: status=500", {"/p/healthz"}},
  };
  // "localhost:port" reads as a URL with scheme "localhost"; it is still probed over plain HTTP.
  FakeControlPlane local(200, 200);
  Config lc;
  lc.ControlPlaneURL = "localhost:" + local.HostPort().substr(local.HostPort().find(':') + 1);
  EXPECT_TRUE(Server::NewServerWithNotifier(nullptr, lc).value()->PingControlPlane(Context::Background()));
  for (const auto& c : cases) {
    FakeControlPlane cp(c.healthz, c.readyz);
    Config cfg;
    cfg.ControlPlaneURL = cp.HostPort() + c.prefix;  // no scheme: plain HTTP
    // The server need not listen for this, since the probe is an outgoing request.
    auto s = Server::NewServerWithNotifier(nullptr, cfg).value();
    auto st = s->PingControlPlane(Context::Background());
    EXPECT_EQ(st.has_value(), c.ready) << c.prefix;
    if (!c.ready) {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(cp.Paths(), c.paths);
  }
}

TEST(ControlPlaneProbe, TransportFailureIsWrapped) {
  Config cfg;
  // Relies on nothing listening on port 1 of the loopback address, so the connection fails before
  // there is any HTTP status.
  cfg.ControlPlaneURL = "http://127.0.0.1:1";
  auto s = Server::NewServerWithNotifier(nullptr, cfg).value();
  auto st = s->PingControlPlane(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("control plane health request: ")) << st.error().Text();
}

}  // namespace
}  // namespace pellora::runner
