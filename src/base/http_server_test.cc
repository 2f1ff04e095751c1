#include "base/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/http_client.h"
#include "base/sync.h"
#include "base/task_group.h"

namespace pellora {
namespace {

const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

HttpServerOptions Opts(const std::function<void(HttpServerOptions&)>& set = nullptr) {
  HttpServerOptions o;
  if (set) set(o);
  return o;
}

HttpRequest Req(std::string url, std::string method = "GET", std::string body = "") {
  HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

std::string Url(const HttpServer& s, const std::string& path) { return "http://" + s.Addr() + path; }

// A plain TCP client for what an HTTP client library would not do (stall, hang up early).
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A guard so that a broken server fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { Close(); }
  bool Connected() const { return connected_; }
  bool TrySend(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until `marker` has arrived; false on end of stream, error or the guard.
  bool ReadUntil(std::string_view marker) {
    char buf[4096];
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the end: true when the server closed the connection (not the guard firing).
  bool ReadToEnd() {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& Got() const { return got_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

TEST(HttpServer, ListenReportsPortConflictBeforeServing) {
  HttpServer first;
  ASSERT_TRUE(first.Listen());
  ASSERT_GT(first.Port(), 0);
  EXPECT_EQ(first.Addr(), "127.0.0.1:" + std::to_string(first.Port()));

  // The first server is bound but not serving yet: the conflict is already known.
  HttpServer second(Opts([&](auto& o) { o.port = first.Port(); }));
  auto st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
}

TEST(HttpServer, ServesRoutesOnAnyFreePort) {
  HttpServer srv;
  srv.Routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("hi " + req.get_param_value("who"), "text/plain");
  });
  srv.Routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 202;
    res.set_content(req.body, "application/octet-stream");
  });
  srv.Routes().Get("/throw", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("secret detail");
  });
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  HttpClient client;
  auto r = client.Do(Context::Background(), Req(Url(srv, "/hello?who=you")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi you");

  const std::string bytes("x\0y\r\n", 5);
  r = client.Do(Context::Background(), Req(Url(srv, "/echo"), "POST", bytes));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, bytes);

  r = client.Do(Context::Background(), Req(Url(srv, "/throw")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "internal server error\n");
  for (const auto& [k, v] : r->headers.All()) EXPECT_EQ(v.find("secret"), std::string::npos) << k;

  r = client.Do(Context::Background(), Req(Url(srv, "/nothing")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 404);

  EXPECT_TRUE(srv.Shutdown(5s));
}

TEST(HttpServer, RefusesRequestBodiesOverTheLimit) {
  HttpServer srv(Opts([](auto& o) { o.max_request_body_bytes = 1000; }));
  srv.Routes().Post("/in", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(srv.Listen());
  srv.Start();
  auto r = HttpClient().Do(Context::Background(), Req(Url(srv, "/in"), "POST", std::string(2000, 'b')));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 413);
  r = HttpClient().Do(Context::Background(), Req(Url(srv, "/in"), "POST", std::string(1000, 'b')));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, EventStreamDeliversEachEventWhileTheStreamStaysOpen) {
  Signal client_saw_first;
  std::atomic<bool> saw_first_while_open{false};
  HttpServer srv;
  srv.EventStream("/events", [&](const httplib::Request&, EventStreamWriter& w, const Context& ctx) {
    ASSERT_TRUE(w.Event("hello", "1"));
    // Nothing more is written until the client has the first event: only unbuffered
    // delivery gets past this wait.
    auto [wait_ctx, cancel] = WithTimeout(ctx, 10s);
    CancelOnExit guard(cancel);
    saw_first_while_open = client_saw_first.Wait(wait_ctx);
    w.Comment("keepalive");
    w.Event("", "line1\nline2");
  });
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  std::string got;
  int status = 0;
  HttpHeaders headers;
  HttpRequest req = Req(Url(srv, "/events"));
  req.on_headers = [&](int s, const HttpHeaders& h) {
    status = s;
    headers = h;
  };
  req.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    if (got.find("\n\n") != std::string::npos) client_saw_first.Notify();
    return true;
  };
  auto r = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(saw_first_while_open.load());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(got, "event: hello\ndata: 1\n\n: keepalive\n\ndata: line1\ndata: line2\n\n");
}

TEST(HttpServer, EventStreamIsNotCompressedForBrowsers) {
  // Browsers offer compression; a compressed stream would sit in the compressor's buffer.
  Signal release;
  HttpServer srv;
  srv.EventStream("/events", [&](const httplib::Request&, EventStreamWriter& w, const Context& ctx) {
    w.Event("state", "{\"a\":1}");
    auto [wait_ctx, cancel] = WithTimeout(ctx, 10s);
    CancelOnExit guard(cancel);
    release.Wait(wait_ctx);
  });
  ASSERT_TRUE(srv.Listen());
  srv.Start();
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("data: {\"a\":1}\n\n")) << c.Got();
  EXPECT_EQ(c.Got().find("Content-Encoding"), std::string::npos) << c.Got();
  release.Notify();
}

TEST(HttpServer, StartEventStreamAfterARoutesOwnChecks) {
  HttpServer srv;
  auto route = [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.get_header_value("X-Token") != "good") {
      res.status = 401;
      res.set_content("{\"ok\":false}\n", "application/json");
      return;
    }
    srv.StartEventStream(req, res, [](const httplib::Request&, EventStreamWriter& w, const Context&) {
      w.Event("state", "{}");
    });
    res.set_header("X-Accel-Buffering", "no");
  };
  srv.Routes().Get("/api/events", route);
  srv.Routes().Post("/api/events", route);
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  auto denied = HttpClient().Do(Context::Background(), Req(Url(srv, "/api/events")));
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->headers.Get("content-type"), "application/json");

  HttpRequest req = Req(Url(srv, "/api/events"), "POST");
  req.headers.Set("X-Token", "good");
  auto r = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("content-type"), "text/event-stream");
  EXPECT_EQ(r->headers.Get("cache-control"), "no-cache");
  EXPECT_EQ(r->headers.Get("x-accel-buffering"), "no");
  EXPECT_EQ(r->body, "event: state\ndata: {}\n\n");
}

TEST(HttpServer, ClientDisconnectEndsTheStreamContext) {
  Signal ended;
  std::atomic<bool> canceled{false};
  std::atomic<bool> server_ctx_alive{false};
  HttpServer srv;
  srv.EventStream("/events", [&](const httplib::Request&, EventStreamWriter& w, const Context& ctx) {
    w.Event("hello", "1");
    ctx.Wait();  // only the client's hang-up can end this
    canceled = ctx.Err() && IsCanceled(*ctx.Err());
    server_ctx_alive = !srv.ServerContext().Done();
    ended.Notify();
  });
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  RawClient c(srv.Port());
  ASSERT_TRUE(c.Connected());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("data: 1\n\n")) << c.Got();
  EXPECT_NE(c.Got().find("Content-Type: text/event-stream"), std::string::npos) << c.Got();
  c.Close();

  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  ASSERT_TRUE(ended.Wait(wait_ctx)) << "handler still running after the client left";
  EXPECT_TRUE(canceled.load());
  EXPECT_TRUE(server_ctx_alive.load());
  EXPECT_TRUE(srv.Shutdown(5s));
}

TEST(HttpServer, ShutdownEndsOpenStreamsAndIdleConnections) {
  Signal streaming;
  HttpServer srv;
  srv.EventStream("/events", [&](const httplib::Request&, EventStreamWriter& w, const Context& ctx) {
    w.Event("hello", "1");
    streaming.Notify();
    ctx.Wait();
  });
  srv.Routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  // An idle kept-alive connection must not hold shutdown up.
  RawClient idle(srv.Port());
  ASSERT_TRUE(idle.Connected());
  idle.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("pong"));

  TaskGroup tg;
  Result<HttpResponse> stream_result = Fail("not run");
  tg.Go("stream-client", [&] {
    HttpRequest req = Req(Url(srv, "/events"));
    req.on_body = [](std::string_view) { return true; };
    stream_result = HttpClient().Do(Context::Background(), req);
  });
  ASSERT_TRUE(streaming.Wait(Context::Background()));

  auto st = srv.Shutdown(5s);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(srv.ServerContext().Done());
  tg.Wait();
  // The stream ended cleanly with the server.
  ASSERT_TRUE(stream_result) << stream_result.error().Text();
  EXPECT_EQ(stream_result->status, 200);
  EXPECT_TRUE(idle.ReadToEnd());

  // Nothing listens any more.
  auto after = HttpClient().Do(Context::Background(), Req(Url(srv, "/ping")));
  EXPECT_FALSE(after);
}

TEST(HttpServer, ShutdownDeadlineWithAStuckHandler) {
  Signal entered, release;
  HttpServer srv;
  srv.Routes().Get("/stuck", [&](const httplib::Request&, httplib::Response& res) {
    entered.Notify();
    release.Wait(Context::Background());  // ignores the server's context on purpose
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  TaskGroup tg;
  tg.Go("stuck-client", [&] { (void)HttpClient().Do(Context::Background(), Req(Url(srv, "/stuck"))); });
  ASSERT_TRUE(entered.Wait(Context::Background()));

  auto st = srv.Shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "server shutdown: deadline exceeded");
  release.Notify();
  tg.Wait();  // the connection was cut, so the client is done too
  EXPECT_TRUE(srv.Shutdown(5s));  // the handler has finished now
}

TEST(HttpServer, SlowRequestHeadIsCutAfterTheHeaderLimit) {
  HttpServer srv(Opts([](auto& o) { o.read_header_timeout = 200ms; }));
  srv.Routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(srv.Listen());
  srv.Start();

  for (const std::string partial : {"GET / HTTP/1.1\r\nHost: x\r\n", "", "G"}) {
    SCOPED_TRACE(partial);
    RawClient c(srv.Port());
    ASSERT_TRUE(c.Connected());
    if (!partial.empty()) c.Send(partial);
    EXPECT_TRUE(c.ReadToEnd()) << "connection still open";
    EXPECT_EQ(c.Got().find("200 OK"), std::string::npos) << c.Got();
  }

  // A head that trickles in byte by byte is cut too: the limit covers the whole head.
  RawClient c(srv.Port());
  ASSERT_TRUE(c.Connected());
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40, 'a') + "\r\n\r\n";
  for (char ch : head) {
    if (!c.TrySend(std::string(1, ch))) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_EQ(c.Got().find("200 OK"), std::string::npos) << c.Got();
}

TEST(HttpServer, OversizedHeadsAndIdleConnectionsAreClosed) {
  HttpServer srv(Opts([](auto& o) {
    o.max_header_bytes = 4096;
    o.idle_timeout = 200ms;
  }));
  srv.Routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(srv.Listen());
  srv.Start();
  {
    RawClient c(srv.Port());
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 100; ++i) head += "X-H" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
    c.Send(head + "\r\n");
    EXPECT_TRUE(c.ReadToEnd());
    EXPECT_EQ(c.Got().find("200 OK"), std::string::npos) << c.Got();
  }
  {
    // Two requests on one connection, then silence: the idle limit closes it.
    RawClient c(srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ReadToEnd());
    size_t first = c.Got().find("200 OK");
    ASSERT_NE(first, std::string::npos) << c.Got();
    EXPECT_NE(c.Got().find("200 OK", first + 1), std::string::npos) << c.Got();
  }
}

}  // namespace
}  // namespace pellora
