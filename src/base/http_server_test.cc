#include "base/http_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <map>
#include <thread>

#include "base/http_client.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "support/raw_client.h"
#include "support/wait.h"

namespace pellora {
namespace {

// Runs during static initialization, before the tests. On POSIX a write to a socket whose peer has
// closed raises SIGPIPE, which ends the process by default; once ignored, the write fails with an
// error instead. Several tests here have one side hang up while the other may still write.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using testsupport::Eventually;
using testsupport::RawClient;
using testsupport::RawHeaders;

// Starts from the defaults and lets `set` change just the fields a test cares about. The default
// argument makes an empty std::function, and calling one throws, hence the check.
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

// A started server with `routes` applied.
struct Served {
  // Routes are registered before Listen and Start, so no request can arrive ahead of its route.
  // The checks are EXPECT because ASSERT returns from the enclosing function in a way a
  // constructor does not allow; after a failed start the test therefore goes on.
  explicit Served(const std::function<void(HttpServer&)>& routes, HttpServerOptions o = {}) : srv(std::move(o)) {
    routes(srv);
    EXPECT_TRUE(srv.Listen());
    EXPECT_TRUE(srv.Start());
  }
  // Addr() already holds host and port, so `path` has to begin with a slash.
  std::string Url(const std::string& path) const { return "http://" + srv.Addr() + path; }
  // Each call makes its own HttpClient, and the background context adds no deadline. A test that
  // needs a bounded wait calls HttpClient with its own context instead.
  Result<HttpResponse> Do(HttpRequest r) { return HttpClient().Do(Context::Background(), r); }
  HttpServer srv;
};

void Text(ServerResponse& res, std::string body) { res.SetContent(std::move(body), "text/plain"); }

// The port is read back from the first server after Listen, so the second can ask for exactly the
// one that is taken.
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

TEST(HttpServer, RoutesRequestsAndAnswers) {
  Served s([](HttpServer& srv) {
    srv.Handle("GET", "/hello", [](const ServerRequest& req, ServerResponse& res) {
      Text(res, "hi " + req.Param("who") + " " + req.Header("x-MIXED") + " " + req.path + " " + req.query);
    });
    srv.Handle("POST", "/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.status = 202;
      res.SetHeader("X-Method", req.method);
      res.SetContent(req.body, "application/octet-stream");
    });
    srv.Handle("", "/any", [](const ServerRequest& req, ServerResponse& res) { Text(res, req.method); },
               {.inline_handler = true});
    srv.Handle("GET", "/files/*",
               [](const ServerRequest& req, ServerResponse& res) { Text(res, "prefix " + req.path); });
    srv.Handle("GET", "/files/exact", [](const ServerRequest&, ServerResponse& res) { Text(res, "exact"); });
    srv.Handle("GET", "/throw",
               [](const ServerRequest&, ServerResponse&) { throw std::runtime_error("secret detail"); });
  });
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  };
  const std::string bytes("x\0y\r\n", 5);
  std::vector<Case> cases = {
      {"GET", "/hello?who=you%21&x=1", "", 200, "hi you!  /hello who=you%21&x=1"},
      {"POST", "/echo", bytes, 202, bytes},
      {"POST", "/echo", "", 202, ""},
      {"DELETE", "/any", "", 200, "DELETE"},
      {"GET", "/files/a%20b", "", 200, "prefix /files/a b"},
      {"GET", "/files/exact", "", 200, "exact"},
      {"GET", "/throw", "", 500, "internal server error\n"},
      {"GET", "/nothing", "", 404, "404 page not found\n"},
      {"PUT", "/echo", "", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = s.Do(Req(s.Url(c.path), c.method, c.body));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
    for (const auto& [k, v] : r->headers.All()) EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  }
  auto r = s.Do(Req(s.Url("/hello"), "HEAD"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

// Raw bytes make sure the request has neither Content-Length nor Transfer-Encoding. The server has
// to take that as an empty body and call the handler, not wait for more or refuse.
TEST(HttpServer, PostWithoutBodyOrLengthIsAccepted) {
  Served s([](HttpServer& srv) {
    srv.Handle("POST", "/signal", [](const ServerRequest& req, ServerResponse& res) {
      res.status = 202;
      Text(res, "body=" + std::to_string(req.body.size()));
    });
  });
  RawClient c(s.srv.Port());
  c.Send("POST /signal HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("body=0")) << c.Got();
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 202")) << c.Got();
}

TEST(HttpServer, BodiesOverTheRouteCapGet413) {
  std::atomic<int> calls{0};
  Served s(
      [&](HttpServer& srv) {
        srv.Handle("POST", "/small", [&](const ServerRequest&, ServerResponse& res) {
          ++calls;
          Text(res, "ok");
        });
        srv.Handle("POST", "/large",
                   [&](const ServerRequest& req, ServerResponse& res) { Text(res, std::to_string(req.body.size())); },
                   {.max_body_bytes = 10000});
      },
      Opts([](auto& o) { o.max_request_body_bytes = 1000; }));

  struct Case {
    std::string path;
    size_t size;
    int status;
  };
  for (const auto& c :
       std::vector<Case>{{"/small", 1000, 200}, {"/small", 1001, 413}, {"/large", 5000, 200}, {"/large", 10001, 413}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    auto r = s.Do(Req(s.Url(c.path), "POST", std::string(c.size, 'b')));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
  }

  // A chunked body has no length to check up front: past the cap it is dropped as it comes.
  RawClient c(s.srv.Port());
  c.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  for (int i = 0; i < 128; ++i) c.Send(chunk);  // 8 MiB
  c.Send("0\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("request body too large\n"));
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 413")) << c.Got().substr(0, 200);
  EXPECT_EQ(calls.load(), 1);
}

// A route's admission check sees the head alone and answers a refused request at once: the
// client never has to send the body it announced, and its connection closes after the answer
// instead of reading that body. An admitted request goes on with what the check set.
TEST(HttpServer, AdmissionRefusesAtTheHeadBeforeAnyBody) {
  std::atomic<int> calls{0};
  Served s([&](HttpServer& srv) {
    srv.Handle("POST", "/in",
               [&](const ServerRequest& req, ServerResponse& res) {
                 ++calls;
                 Text(res, res.headers.Get("X-Checked") + " " + req.body);
               },
               {.max_body_bytes = 1000, .admit = [](const ServerRequest& req, ServerResponse& res) {
                  res.SetHeader("X-Checked", req.method + " " + req.path);
                  if (req.Header("X-Key") == "k") return true;
                  if (req.Header("X-Key") == "throw") throw std::runtime_error("boom");
                  res.status = 401;
                  Text(res, "refused\n");
                  return false;
                }});
  });
  struct Case {
    std::string name, head;
    std::string status_line, body;
  };
  const std::vector<Case> cases = {
      {"no key, 1 MiB announced", "Content-Length: 1048576\r\n", "HTTP/1.1 401", "refused\n"},
      {"no key, chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 401", "refused\n"},
      {"wrong key", "X-Key: x\r\nContent-Length: 10\r\n", "HTTP/1.1 401", "refused\n"},
      {"throwing check", "X-Key: throw\r\nContent-Length: 10\r\n", "HTTP/1.1 500", "internal server error\n"},
      {"admitted but too large", "X-Key: k\r\nContent-Length: 1001\r\n", "HTTP/1.1 413", "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(s.srv.Port());
    raw.Send("POST /in HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n");
    EXPECT_TRUE(raw.ReadUntil(c.body)) << raw.Got();
    EXPECT_TRUE(raw.Got().starts_with(c.status_line)) << raw.Got();
    raw.TrySend(std::string(4096, 'b'));
    EXPECT_TRUE(raw.ReadToEnd()) << "the connection waits for the body";
  }
  EXPECT_EQ(calls.load(), 0);

  HttpRequest ok = Req(s.Url("/in"), "POST", "abc");
  ok.headers.Set("X-Key", "k");
  auto r = s.Do(ok);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /in abc");
  EXPECT_EQ(r->headers.Get("X-Checked"), "POST /in");
  EXPECT_EQ(calls.load(), 1);
}

// With every connection busy (here: open streams) there is nobody to give way: a newcomer is
// closed at once, not left waiting.
TEST(HttpServer, ConnectionsPastTheCapAreClosedAtOnce) {
  Served s(
      [](HttpServer& srv) {
        srv.Handle("GET", "/", [](const ServerRequest&, ServerResponse& res) { Text(res, "ok"); });
        srv.EventStream("/hold", [](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
          w.Comment("ok");
          ctx.Wait();
        });
      },
      Opts([](auto& o) { o.max_connections = 3; }));
  EXPECT_EQ(s.srv.ConnectionCap(), 3u);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(s.srv.Port()));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.back()->ReadUntil("ok"));
  }
  RawClient extra(s.srv.Port());
  extra.TrySend("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(extra.ReadToEnd()) << "the refused connection is closed, not left waiting";
  EXPECT_EQ(extra.Got(), "");

  held.pop_back();
  EXPECT_TRUE(Eventually([&] {
    RawClient c(s.srv.Port());
    c.TrySend("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    c.ReadToEnd();
    return c.Got().find("ok") != std::string::npos;
  }));
}

// At the cap a newcomer takes the place of the oldest connection still waiting for a head, so
// a flood of slow heads cannot shut out a client that sends its request at once; connections
// busy with a request are never the ones to go.
TEST(HttpServer, AFloodOfSlowHeadsAtTheCapLetsNewRequestsThrough) {
  std::atomic<bool> flood_over{false};
  Served s(
      [&](HttpServer& srv) {
        srv.Handle("GET", "/", [](const ServerRequest&, ServerResponse& res) { Text(res, "ok"); },
                   {.inline_handler = true});
        srv.EventStream("/hold", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
          w.Comment("open");
          while (!flood_over.load() && ctx.Sleep(10ms)) {
          }
          w.Comment("after");
          ctx.Wait();
        });
      },
      Opts([](auto& o) {
        o.max_connections = 8;
        o.read_header_timeout = 30s;  // only the cap closes anything here
      }));
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawClient>(s.srv.Port()));
    streams.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(streams.back()->ReadUntil(": open\n\n"));
  }
  auto slow_head = [&] {
    auto c = std::make_unique<RawClient>(s.srv.Port());
    c->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    return c;
  };
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 6; ++i) flood.push_back(slow_head());
  ASSERT_TRUE(Eventually([&] { return s.srv.OpenConnections() == 8; }));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawClient c(s.srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.ReadToEnd());
    EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 200") && c.Got().ends_with("ok")) << c.Got();
    for (int i = 0; i < 20; ++i) flood.push_back(slow_head());
  }
  // The first slow heads went first; the streams are still served.
  EXPECT_TRUE(flood.front()->ReadToEnd());
  EXPECT_EQ(flood.front()->Got(), "");
  flood_over = true;
  for (auto& st : streams) EXPECT_TRUE(st->ReadUntil(": after\n\n")) << st->Got();
}

// A share of the descriptor limit, so that the agent's two servers at their caps still leave
// descriptors for its own work; never more than max_connections.
TEST(HttpServer, ConnectionCapFollowsTheDescriptorLimit) {
  for (uint64_t limit : {128u, 256u, 1024u, 10240u, 1u << 20}) {
    SCOPED_TRACE(limit);
    const size_t cap = ConnectionCapForFileLimit(limit);
    EXPECT_GE(cap, 8u);
    EXPECT_LE(2 * cap + 64, limit);
    EXPECT_GE(cap, ConnectionCapForFileLimit(limit / 2));
  }
  EXPECT_EQ(ConnectionCapForFileLimit(0), SIZE_MAX);  // unknown: no cap from it
  EXPECT_EQ(ConnectionCapForFileLimit(16), 8u);       // a floor, so a tiny limit still serves
  struct Case {
    uint64_t limit;
    size_t max_connections, want;
  } cases[] = {
      {256, 2000, ConnectionCapForFileLimit(256)},
      {256, 10, 10},
      {1u << 20, 2000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Served s([](HttpServer&) {}, Opts([&](auto& o) {
               o.open_file_limit = c.limit;
               o.max_connections = c.max_connections;
             }));
    EXPECT_EQ(s.srv.ConnectionCap(), c.want);
  }
}

// A head trickled in one byte at a time still has to be complete in time: the limit is a
// deadline from accept (or from the previous answer), not an idle timer that each byte resets.
TEST(HttpServer, ATrickledHeadIsClosedAtItsDeadline) {
  Served s(
      [](HttpServer& srv) {
        srv.Handle("GET", "/", [](const ServerRequest&, ServerResponse& res) { Text(res, "ok"); });
      },
      Opts([](auto& o) { o.read_header_timeout = 300ms; }));
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  // Sends one byte every 20 ms (a whole head takes over 4 s) until the server closes.
  auto trickle_until_closed = [&](RawClient& c) {
    for (char ch : head) {
      if (!c.TrySend(std::string_view(&ch, 1))) return true;
      pollfd p{c.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return c.ReadToEnd();
    }
    return false;
  };
  {
    SCOPED_TRACE("first head");
    RawClient c(s.srv.Port());
    EXPECT_TRUE(trickle_until_closed(c)) << "the whole head got through";
    EXPECT_EQ(c.Got(), "");
  }
  {
    SCOPED_TRACE("next head on a kept-alive connection");
    RawClient c(s.srv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("ok"));
    const std::string first = c.Got();
    EXPECT_TRUE(trickle_until_closed(c)) << "the whole head got through";
    EXPECT_EQ(c.Got(), first);
  }
}

// The deadline runs per head: a kept-alive client whose requests each arrive in time is served
// for longer than one deadline.
TEST(HttpServer, AKeptAliveClientIsServedPastOneDeadline) {
  std::atomic<int> served{0};
  Served s(
      [&](HttpServer& srv) {
        srv.Handle("GET", "/", [&](const ServerRequest&, ServerResponse& res) {
          Text(res, "answer-" + std::to_string(++served) + ";");
        });
      },
      Opts([](auto& o) { o.read_header_timeout = 2s; }));
  RawClient c(s.srv.Port());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    if (i > 1) std::this_thread::sleep_for(1200ms);  // 2.4 s in all: past one deadline from accept
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("answer-" + std::to_string(i) + ";")) << c.Got();
  }
}

// Forty clients stuck inside a header, 200 silent connections and one blocked handler are open
// together, and /healthz still has to answer. The options are the defaults, so their connection
// limit must leave room for all of these.
TEST(HttpServer, StalledClientsDoNotHoldUpOthers) {
  WakeQueue release;
  Served s([&](HttpServer& srv) {
    srv.Handle("GET", "/healthz", [](const ServerRequest&, ServerResponse& res) { Text(res, "ok"); },
               {.inline_handler = true});
    srv.Handle("GET", "/slow", [&](const ServerRequest& req, ServerResponse& res) {
      // Waits on the request's context as well, so the handler is not tied to Notify alone.
      release.Wait(req.ctx);
      Text(res, "slow");
    });
  });
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<RawClient>(s.srv.Port()));
    stalled.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Half: ");  // half a head
  }
  for (int i = 0; i < 200; ++i) stalled.push_back(std::make_unique<RawClient>(s.srv.Port()));  // idle
  // Declared after `s` and therefore destroyed before the server that its task uses.
  TaskGroup tg;
  tg.Go("slow-client", [&] { (void)s.Do(Req(s.Url("/slow"))); });  // a handler that blocks

  auto r = s.Do(Req(s.Url("/healthz")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
  // Lets the blocked handler answer, so that the client task can return.
  release.Notify();
}

TEST(HttpServer, AnswersAndStreamsOutliveTheIdleTimeout) {
  // Waiting on the server side is not idleness: a slow handler and a quiet stream still deliver.
  Served s(
      [](HttpServer& srv) {
        srv.Handle("GET", "/slow", [](const ServerRequest& req, ServerResponse& res) {
          req.ctx.Sleep(2500ms);
          Text(res, "slow");
        });
        srv.EventStream("/quiet", [](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
          w.Comment("open");
          ctx.Sleep(2500ms);
          w.Event("", "late");
        });
      },
      Opts([](auto& o) { o.read_header_timeout = 1s; }));
  auto r = s.Do(Req(s.Url("/slow")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "slow");
  RawClient c(s.srv.Port());
  c.Send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("data: late\n\n")) << c.Got();
}

TEST(HttpServer, IdleAndHalfOpenConnectionsAreClosedAfterTheTimeout) {
  Served s(
      [](HttpServer& srv) {
        srv.Handle("GET", "/", [](const ServerRequest&, ServerResponse& res) { Text(res, "ok"); });
      },
      Opts([](auto& o) { o.read_header_timeout = 1s; }));
  for (const std::string sent : {"", "G", "GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(sent);
    RawClient c(s.srv.Port());
    if (!sent.empty()) c.Send(sent);
    EXPECT_TRUE(c.ReadToEnd()) << "connection still open";
  }
}

TEST(HttpServer, AccessLogGetsEveryRequest) {
  std::mutex mu;
  std::vector<AccessRecord> log;
  Served s(
      [](HttpServer& srv) {
        srv.Handle("POST", "/in", [](const ServerRequest&, ServerResponse& res) { Text(res, "done"); });
      },
      Opts([&](auto& o) {
        o.access_log = [&](const AccessRecord& a) {
          std::lock_guard l(mu);
          log.push_back(a);
        };
      }));
  ASSERT_TRUE(s.Do(Req(s.Url("/in?q=1"), "POST", "abc")));
  ASSERT_TRUE(s.Do(Req(s.Url("/missing"))));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return log.size() == 2;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/in");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].bytes, 4);
  EXPECT_TRUE(log[0].remote.starts_with("127.0.0.1:")) << log[0].remote;
  EXPECT_EQ(log[1].status, 404);
}

// Handler and client take turns: the handler writes one event and waits, the client signals when
// it has that event, and only then does the handler write the rest. If the event were held back
// until the stream ends, the wait would run out after 10 s and saw_first_while_open would stay
// false.
TEST(HttpServer, LoopStreamDeliversEachEventWhileTheStreamStaysOpen) {
  WakeQueue client_saw_first;
  std::atomic<bool> saw_first_while_open{false};
  Served s([&](HttpServer& srv) {
    srv.EventStream("/events", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
      // A failed ASSERT in here returns from the handler lambda only; the test body still runs its
      // own checks.
      ASSERT_TRUE(w.Event("hello", "1"));
      // Nothing more is written until the client has the first event: only unbuffered
      // delivery gets past this wait.
      auto [wait_ctx, cancel] = WithTimeout(ctx, 10s);
      CancelOnExit guard(cancel);
      saw_first_while_open = client_saw_first.Wait(wait_ctx);
      w.Comment("keepalive");
      // An empty name gives no "event:" line, and the newline in the data splits it over two
      // "data:" lines, as the expected text at the end shows.
      w.Event("", "line1\nline2");
    });
  });
  std::string got;
  int status = 0;
  HttpHeaders headers;
  HttpRequest req = Req(s.Url("/events"));
  req.headers.Set("Accept-Encoding", "gzip, deflate, br");  // a compressed stream would sit in a buffer
  // Both hooks write to locals by reference; those are declared above and outlive the Do call that
  // runs the hooks.
  req.on_headers = [&](int st, const HttpHeaders& h) {
    status = st;
    headers = h;
  };
  req.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    // A blank line ends an event. The search covers everything received so far because an event
    // may arrive split over several chunks. Later chunks signal again, after the handler's one
    // wait is over.
    if (got.find("\n\n") != std::string::npos) client_saw_first.Notify();
    return true;
  };
  auto r = s.Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(saw_first_while_open.load());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(headers.Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(headers.Has("Content-Encoding"));
  EXPECT_EQ(got, "event: hello\ndata: 1\n\n: keepalive\n\ndata: line1\ndata: line2\n\n");
}

// One route decides for each request whether to answer plainly or to become a stream. Without the
// token it sends a JSON 401, with it an event stream that keeps the headers the route set.
TEST(HttpServer, StreamAfterARoutesOwnChecks) {
  Served s([](HttpServer& srv) {
    srv.Handle("", "/api/events", [](const ServerRequest& req, ServerResponse& res) {
      res.SetHeader("Cache-Control", "no-store");
      if (req.Header("X-Token") != "good") {
        res.status = 401;
        res.SetContent("{\"ok\":false}\n", "application/json");
        return;
      }
      res.StartEventStream([](const ServerRequest&, EventStreamWriter& w, const Context&) { w.Event("state", "{}"); });
      // Set after StartEventStream and still expected at the client, so that call may not send the
      // head by itself; headers go out once the handler has returned.
      res.SetHeader("X-Accel-Buffering", "no");
    });
  });
  auto denied = s.Do(Req(s.Url("/api/events")));
  ASSERT_TRUE(denied) << denied.error().Text();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->headers.Get("content-type"), "application/json");

  HttpRequest req = Req(s.Url("/api/events"), "POST");
  req.headers.Set("X-Token", "good");
  auto r = s.Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("content-type"), "text/event-stream");
  EXPECT_EQ(r->headers.Get("cache-control"), "no-store");  // the route's own rule wins
  EXPECT_EQ(r->headers.Get("x-accel-buffering"), "no");
  EXPECT_EQ(r->body, "event: state\ndata: {}\n\n");
}

// `set` runs after the two default headers are in place, so a caller can add options or change
// those headers.
HttpServerOptions WithDefaultHeaders(const std::function<void(HttpServerOptions&)>& set = nullptr) {
  return Opts([&](HttpServerOptions& o) {
    o.default_headers.Set("X-Frame-Options", "DENY");
    o.default_headers.Set("Cache-Control", "no-store");
    if (set) set(o);
  });
}

// Answers of the handlers and the server's own refusals alike carry the default headers; a
// header the route set itself keeps its value, and a route can leave them off.
TEST(HttpServer, DefaultHeadersOnEveryAnswer) {
  Served s(
      [](HttpServer& srv) {
        srv.Handle("", "/plain", [](const ServerRequest&, ServerResponse& res) { Text(res, "plain"); },
                   {.max_body_bytes = 10});
        srv.Handle("GET", "/get-only", [](const ServerRequest&, ServerResponse& res) { Text(res, "get"); });
        srv.Handle("GET", "/own", [](const ServerRequest&, ServerResponse& res) {
          // Header names compare without regard to case, so this has to replace the default
          // "Cache-Control" and not stand next to it. The count at the end of the test checks
          // that.
          res.SetHeader("cache-control", "max-age=60");
          Text(res, "own");
        });
        srv.Handle("GET", "/bare",
                   [](const ServerRequest&, ServerResponse& res) {
                     // The choice is made on the response, so it holds for this one answer and not
                     // for the server.
                     res.default_headers = false;
                     Text(res, "bare");
                   },
                   {.inline_handler = true});
        srv.Handle("GET", "/throw", [](const ServerRequest&, ServerResponse& res) {
          res.SetHeader("cache-control", "max-age=60");  // dropped with the rest of the failed answer
          throw std::runtime_error("boom");
        });
        srv.EventStream("/stream",
                        [](const ServerRequest&, EventStreamWriter& w, const Context&) { w.Event("", "x"); });
        srv.Handle("GET", "/own-stream", [](const ServerRequest&, ServerResponse& res) {
          // The same value a stream usually gets, but set by the route. It must beat the no-store
          // default, while the usual value on /stream must lose to it, so the server has to tell
          // the two apart.
          res.SetHeader("Cache-Control", "no-cache");
          res.StartEventStream([](const ServerRequest&, EventStreamWriter& w, const Context&) { w.Event("", "x"); });
        });
      },
      WithDefaultHeaders());
  // An empty string in the last two fields means that the header must be missing, as for /bare.
  // The 11-byte body on /plain is one over that route's cap of 10 and draws the 413.
  struct Case {
    std::string method, path, body;
    int status;
    std::string frame_options, cache_control;
  };
  const std::vector<Case> cases = {
      {"GET", "/plain", "", 200, "DENY", "no-store"},
      {"GET", "/own", "", 200, "DENY", "max-age=60"},
      {"GET", "/bare", "", 200, "", ""},
      {"GET", "/nothing", "", 404, "DENY", "no-store"},
      {"POST", "/get-only", "", 405, "DENY", "no-store"},
      {"POST", "/plain", std::string(11, 'b'), 413, "DENY", "no-store"},
      {"GET", "/throw", "", 500, "DENY", "no-store"},
      {"GET", "/stream", "", 200, "DENY", "no-store"},  // the server's rule over the stream's usual no-cache
      {"GET", "/own-stream", "", 200, "DENY", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = s.Do(Req(s.Url(c.path), c.method, c.body));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Get("x-frame-options"), c.frame_options);
    EXPECT_EQ(r->headers.Get("cache-control"), c.cache_control);
  }
  // Nothing set twice.
  auto r = s.Do(Req(s.Url("/own")));
  ASSERT_TRUE(r) << r.error().Text();
  // Get gives a single value, so a header sent twice would go unseen in the table above. Counting
  // over the full list, ignoring case, finds it.
  size_t cache_rules = 0;
  for (const auto& [k, v] : r->headers.All()) cache_rules += EqualFold(k, "cache-control") ? 1 : 0;
  EXPECT_EQ(cache_rules, 1u);
}

// A loop stream needs a stream thread: with none free the answer is 503 at once, plain routes
// keep serving, and a thread that frees takes the next stream.
TEST(HttpServer, LoopStreamsPastTheThreadLimitGet503) {
  Served s(
      [](HttpServer& srv) {
        srv.Handle("GET", "/ping", [](const ServerRequest&, ServerResponse& res) { Text(res, "pong"); });
        srv.EventStream("/loop", [](const ServerRequest& req, EventStreamWriter& w, const Context& ctx) {
          w.Comment("open");
          // Without `hold` the handler returns at once and frees its thread; with it the thread
          // stays taken until the stream's context ends.
          if (req.HasParam("hold")) ctx.Wait();
        });
      },
      WithDefaultHeaders([](auto& o) { o.stream_threads = 2; }));
  auto open = [&](const std::string& target) {
    auto c = std::make_unique<RawClient>(s.srv.Port());
    c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  };
  // A stream that ends at once leaves an idle thread; the two held streams after it still get a
  // thread each, even when both arrive before the idle one wakes.
  auto quick = s.Do(Req(s.Url("/loop")));
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->body, ": open\n\n");
  auto held1 = open("/loop?hold");
  auto held2 = open("/loop?hold");
  // The opening comments show that both handlers are running, so the limit of 2 is used up before
  // the next streams are asked for.
  ASSERT_TRUE(held1->ReadUntil(": open\n\n")) << held1->Got();
  ASSERT_TRUE(held2->ReadUntil(": open\n\n")) << held2->Got();

  // Bounds the two refused attempts together. If the server queued a stream instead of refusing
  // it, the client would otherwise wait for as long as the held streams last.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  // The second attempt checks that a refusal leaves the limit as it was.
  for (int i = 0; i < 2; ++i) {
    auto r = HttpClient().Do(ctx, Req(s.Url("/loop?hold")));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "too many open streams\n");
    EXPECT_EQ(r->headers.Get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers.Get("x-frame-options"), "DENY");
  }
  auto ping = s.Do(Req(s.Url("/ping")));
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_EQ(ping->body, "pong");

  held1.reset();  // the client hangs up: its thread frees
  // Until the server has noticed the hang-up, attempts may still get 503, so they are repeated.
  // They leave out `hold`, so that a stream that does open ends by itself.
  EXPECT_TRUE(Eventually([&] {
    RawClient c(s.srv.Port());
    c.TrySend("GET /loop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    c.ReadToEnd();
    return c.Got().starts_with("HTTP/1.1 200") && c.Got().find(": open") != std::string::npos;
  }));
}

// Push streams held by the test: opened by the route, written from the test's thread, found by
// the id their client put in the query (streams open in whatever order the workers finish).
struct PushStreams {
  // Guards `open`, which is filled from the server's side and read by the test.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<EventStream>> open;
  void Route(HttpServer& srv) {
    // The handlers capture `this`, so the PushStreams object must outlive the server; tests
    // declare it first.
    srv.Handle("GET", "/push", [this](const ServerRequest&, ServerResponse& res) {
      // The stream comes as a shared_ptr, so it can be kept and written to long after the handler
      // has returned.
      res.OpenEventStream([this](const ServerRequest& req, std::shared_ptr<EventStream> s) {
        s->Comment("open");
        std::lock_guard l(mu);
        // A request without an id lands under the empty key, which is also the default for At and
        // Release. A second stream with the same id would replace the first in the map.
        open[req.Param("id")] = std::move(s);
      });
    });
  }
  size_t Count() {
    std::lock_guard l(mu);
    return open.size();
  }
  // Gives null for an unknown id. The returned copy keeps the stream alive after the lock is gone,
  // even if the entry is released meanwhile.
  std::shared_ptr<EventStream> At(const std::string& id = "") {
    std::lock_guard l(mu);
    auto it = open.find(id);
    return it != open.end() ? it->second : nullptr;
  }
  // Drops the test's hold on the stream.
  std::weak_ptr<EventStream> Release(const std::string& id = "") {
    std::lock_guard l(mu);
    // `at` throws for an unknown id, where operator[] would add an empty entry. The weak pointer
    // is taken before the erase, so the caller can watch for the last owner letting go.
    std::weak_ptr<EventStream> w = open.at(id);
    open.erase(id);
    return w;
  }
};

// Holds 200 push streams and 20 loop streams open at once and expects each client to get its own
// event, with plain requests still served. Limits stay at their defaults, which must therefore
// allow 20 stream threads and 221 connections, the last being the ping's.
TEST(HttpServer, ManyPushStreamsAndPlainRequestsSideBySide) {
  constexpr size_t kStreams = 200;
  constexpr size_t kLoopStreams = 20;  // each holds a stream thread
  PushStreams ps;
  // One queue per loop stream, picked by the id in the query, so each handler waits for its own
  // signal.
  std::array<WakeQueue, kLoopStreams> go;
  Served s([&](HttpServer& srv) {
    ps.Route(srv);
    srv.Handle("GET", "/ping", [](const ServerRequest&, ServerResponse& res) { Text(res, "pong"); });
    srv.EventStream("/loop", [&](const ServerRequest& req, EventStreamWriter& w, const Context& ctx) {
      const std::string id = req.Param("id");
      w.Comment("open");
      if (go.at(std::stoul(id)).Wait(ctx)) w.Event("n", "loop-" + id);
    });
  });
  auto open = [&](const std::string& target) {
    auto c = std::make_unique<RawClient>(s.srv.Port());
    c->Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawClient>> clients, loops;
  for (size_t i = 0; i < kStreams; ++i) clients.push_back(open("/push?id=" + std::to_string(i)));
  for (size_t i = 0; i < kLoopStreams; ++i) loops.push_back(open("/loop?id=" + std::to_string(i)));
  for (auto& c : clients) ASSERT_TRUE(c->ReadUntil(": open\n\n")) << c->Got();
  for (auto& c : loops) ASSERT_TRUE(c->ReadUntil(": open\n\n")) << c->Got();
  ASSERT_EQ(ps.Count(), kStreams);

  // Every client's connection is idle (suspended) or about to be when its event is written.
  for (size_t i = 0; i < kStreams; ++i) EXPECT_TRUE(ps.At(std::to_string(i))->Event("n", std::to_string(i)));
  for (auto& g : go) g.Notify();
  // The blank line after the number makes the match exact: without it, client 1 would also accept
  // "data: 10".
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(clients[i]->ReadUntil("data: " + std::to_string(i) + "\n\n")) << clients[i]->Got();
  }
  for (size_t i = 0; i < kLoopStreams; ++i) {
    // The handler returned: its response ends after the event.
    EXPECT_TRUE(loops[i]->ReadUntil("data: loop-" + std::to_string(i) + "\n\n\r\n0\r\n\r\n")) << loops[i]->Got();
  }
  auto r = s.Do(Req(s.Url("/ping")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "pong");

  ps.At("0")->Close();  // the response ends; the connection stays usable
  EXPECT_TRUE(clients[0]->ReadUntil("0\r\n\r\n"));
  // Sent on the socket that carried the stream, so the answer shows that the connection went back
  // to plain requests.
  clients[0]->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(clients[0]->ReadUntil("pong"));
}

TEST(HttpServer, CloseRightAfterAWriteSendsItAllThenEndsTheResponse) {
  PushStreams ps;
  Served s([&](HttpServer& srv) { ps.Route(srv); });
  RawClient c(s.srv.Port());
  c.Send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil(": open\n\n"));
  // Many engine blocks: Close comes while most of them are still queued.
  const std::string big(512 << 10, 'x');
  ASSERT_TRUE(ps.At()->Write(big));
  ps.At()->Close();
  // Once closed, the stream must refuse the write, and the last check makes sure that its text did
  // not slip into the response either.
  EXPECT_FALSE(ps.At()->Write("after close"));
  // Prints only the size on failure, since the body is half a MiB.
  ASSERT_TRUE(c.ReadUntil("\r\n0\r\n\r\n")) << c.Got().size();
  // Starts behind the headers, where the "x" in "text/event-stream" would spoil the count.
  const std::string body = c.Got().substr(c.Got().find("\r\n\r\n"));  // chunk sizes are hex: no 'x'
  // The chunk framing sits between the data, so the bytes are counted, not compared: 512 << 10 is
  // 524288.
  EXPECT_EQ(std::count(body.begin(), body.end(), 'x'), static_cast<std::ptrdiff_t>(big.size()));
  EXPECT_EQ(body.find("after close"), std::string::npos);
}

TEST(HttpServer, StreamsNoticeTheClientHangingUp) {
  PushStreams ps;
  WakeQueue loop_ended;
  std::atomic<bool> server_ctx_alive{false};
  Served s([&](HttpServer& srv) {
    ps.Route(srv);
    srv.EventStream("/loop", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
      w.Comment("open");
      ctx.Wait();  // only the client's hang-up can end this
      // Taken at the moment the wait ends. A server context that is still alive shows that the
      // client's leaving ended the stream and not a shutdown.
      server_ctx_alive = !srv.ServerContext().Done();
      loop_ended.Notify();
    });
  });
  // Each client is destroyed at the end of its turn, and that is the hang-up the rest of the test
  // looks for.
  for (std::string path : {"/push", "/loop"}) {
    RawClient c(s.srv.Port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil(": open\n\n")) << c.Got();
  }
  ASSERT_EQ(ps.Count(), 1u);
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  EXPECT_TRUE(loop_ended.Wait(wait_ctx)) << "loop still running after the client left";
  EXPECT_TRUE(server_ctx_alive.load());
  // This wait has no deadline, so a hang-up the server missed would show as a test that never
  // ends.
  ps.At()->Ctx().Wait();
  EXPECT_FALSE(ps.At()->Write("late"));
  // The server lets go of the stream once its connection is gone.
  auto stream = ps.Release();
  // The test dropped its own reference above, so the pointer expires only when the server has let
  // go too.
  EXPECT_TRUE(Eventually([&] { return stream.expired(); }));
}

// A writer that waits for room gets far more than the buffer cap to a slow reader, whole and in
// order, a piece larger than the cap included; plain writes of as much would end the stream.
TEST(HttpServer, WriteWaitGivesASlowReaderEverything) {
  std::vector<std::string> pieces = {std::string(100 << 10, 'a')};  // over the cap: goes alone
  for (int i = 0; i < 400; ++i) pieces.push_back("piece " + std::to_string(i) + " " + std::string(5000, 'b') + "\n");
  std::atomic<bool> all_written{false};
  Served s(
      [&](HttpServer& srv) {
        srv.EventStream("/big", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
          bool ok = true;
          for (const auto& p : pieces) ok = ok && w.WriteWait(ctx, p);
          all_written = ok;
        });
      },
      Opts([](HttpServerOptions& o) { o.max_stream_buffer = 32 << 10; }));
  RawClient c(s.srv.Port());
  // Room for a few reads only, so the kernel cannot take it all off the server's hands.
  const int rcvbuf = 64 << 10;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntilSlowly("\r\n0\r\n\r\n", 8192, 1ms)) << c.Got().size();
  bool complete = false;
  const std::string body = testsupport::Dechunk(c.Got(), &complete);
  EXPECT_TRUE(complete);
  EXPECT_TRUE(body == Join(pieces, "")) << body.size() << " bytes arrived";
  EXPECT_TRUE(all_written.load());
}

// A writer that waits for a client that takes nothing gives up after the stall limit, which ends
// the stream; shutdown lets go of one that waits as well. The engine's idle limit is set far
// away, so nothing else ends these streams.
TEST(HttpServer, WriteWaitLetsGoOfAClientThatStopsReading) {
  struct Case {
    std::string name;
    Duration stall;
    bool shut_down;
  };
  for (const auto& tc : std::vector<Case>{{"stall", 100ms, false}, {"shutdown", 60s, true}}) {
    SCOPED_TRACE(tc.name);
    WakeQueue writer_done;
    std::atomic<bool> stream_ended{false};
    Served s(
        [&](HttpServer& srv) {
          srv.EventStream("/flood", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
            const std::string piece(16 << 10, 'x');
            while (w.WriteWait(ctx, piece)) {
            }
            stream_ended = ctx.Done();
            writer_done.Notify();
          });
        },
        Opts([&](HttpServerOptions& o) {
          o.max_stream_buffer = 32 << 10;
          o.stream_stall_limit = tc.stall;
          o.read_header_timeout = 60s;
        }));
    RawClient c(s.srv.Port());
    const int small = 4096;
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("HTTP/1.1 200")) << c.Got();  // and nothing more from here on
    if (tc.shut_down) {
      EXPECT_TRUE(s.srv.Shutdown(5s));
    }
    auto [wait_ctx, cancel] = WithTimeout(Context::Background(), 10s);
    CancelOnExit guard(cancel);
    EXPECT_TRUE(writer_done.Wait(wait_ctx)) << "the writer still waits";
    EXPECT_TRUE(stream_ended.load());
  }
}

// Shutdown meets three open connections: one idle after a plain request, one push stream held by
// the test, and one loop stream with its handler waiting. It has to end them all within its 5 s
// and report success.
TEST(HttpServer, ShutdownEndsStreamsAndIdleConnections) {
  PushStreams ps;
  WakeQueue streaming;
  Served s([&](HttpServer& srv) {
    ps.Route(srv);
    srv.EventStream("/loop", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
      w.Event("hello", "1");
      streaming.Notify();
      ctx.Wait();
    });
    srv.Handle("GET", "/ping", [](const ServerRequest&, ServerResponse& res) { Text(res, "pong"); });
  });
  RawClient idle(s.srv.Port());
  idle.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("pong"));
  RawClient push(s.srv.Port());
  push.Send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(push.ReadUntil(": open\n\n"));

  TaskGroup tg;
  // Starts as a failure, so a task that never ran cannot pass for a good answer.
  Result<HttpResponse> stream_result = Fail("not run");
  tg.Go("stream-client", [&] {
    HttpRequest req = Req(s.Url("/loop"));
    req.on_body = [](std::string_view) { return true; };
    stream_result = HttpClient().Do(Context::Background(), req);
  });
  // Makes sure the loop handler is running, so that shutdown meets an open stream and not a
  // request still on its way.
  ASSERT_TRUE(streaming.Wait(Context::Background()));

  auto st = s.srv.Shutdown(5s);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(s.srv.ServerContext().Done());
  // Joins the client task, after which stream_result can be read without a lock.
  tg.Wait();
  ASSERT_TRUE(stream_result) << stream_result.error().Text();  // ended cleanly with the server
  EXPECT_EQ(stream_result->status, 200);
  EXPECT_TRUE(idle.ReadToEnd());
  EXPECT_TRUE(push.ReadToEnd());
  EXPECT_FALSE(s.Do(Req(s.Url("/ping"))));  // nothing listens any more
}

// A request that comes on a kept-alive connection while shutdown waits for another is refused,
// with the default headers like every other answer.
TEST(HttpServer, RequestsDuringShutdownGet503) {
  WakeQueue entered, release;
  Served s(
      [&](HttpServer& srv) {
        srv.Handle("GET", "/ping", [](const ServerRequest&, ServerResponse& res) { Text(res, "pong"); });
        srv.Handle("GET", "/stuck", [&](const ServerRequest&, ServerResponse& res) {
          entered.Notify();
          // Waiting on the background context keeps shutdown from ending this handler, so Shutdown
          // stays pending until `release` is signalled.
          release.Wait(Context::Background());
          Text(res, "late");
        });
      },
      WithDefaultHeaders());
  RawClient kept(s.srv.Port());
  kept.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection has to be open and served once before shutdown begins, as the second request
  // must come in on it.
  ASSERT_TRUE(kept.ReadUntil("pong"));
  TaskGroup tg;
  tg.Go("stuck-client", [&] { (void)s.Do(Req(s.Url("/stuck"))); });
  ASSERT_TRUE(entered.Wait(Context::Background()));
  Status shutdown;
  tg.Go("shutdown", [&] { shutdown = s.srv.Shutdown(10s); });
  // The server's context ends once shutdown has begun. Sent before that, the second request could
  // still get an ordinary 200.
  ASSERT_TRUE(Eventually([&] { return s.srv.ServerContext().Done(); }));

  // Got() holds everything since the connection opened, so the second answer is what follows this
  // offset.
  const size_t first = kept.Got().size();
  kept.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(kept.ReadToEnd());
  const std::string answer = kept.Got().substr(first);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  // Including the blank line before the text pins the whole body, not just its end.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nserver shutting down\n")) << answer;
  const HttpHeaders h = RawHeaders(answer);
  EXPECT_EQ(h.Get("x-frame-options"), "DENY");
  EXPECT_EQ(h.Get("cache-control"), "no-store");
  // The refusal has been checked, so the stuck handler may go on and Shutdown can finish within
  // its 10 s.
  release.Notify();
  // Joins both tasks before `shutdown`, which one of them writes, is read.
  tg.Wait();
  EXPECT_TRUE(shutdown) << shutdown.error().Text();
}

// The handler outlasts the 100 ms deadline, so the first Shutdown fails. After the handler is
// released a second call must succeed, so a failed shutdown has to leave the server in a state
// that can be shut down again.
TEST(HttpServer, ShutdownDeadlineWithAStuckHandler) {
  WakeQueue entered, release;
  Served s([&](HttpServer& srv) {
    srv.Handle("GET", "/stuck", [&](const ServerRequest&, ServerResponse& res) {
      entered.Notify();
      release.Wait(Context::Background());  // ignores the server's context on purpose
      Text(res, "late");
    });
  });
  TaskGroup tg;
  tg.Go("stuck-client", [&] { (void)s.Do(Req(s.Url("/stuck"))); });
  // Without this the deadline could pass before the handler was entered, and there would be
  // nothing stuck to wait for.
  ASSERT_TRUE(entered.Wait(Context::Background()));

  auto st = s.srv.Shutdown(100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "server shutdown: deadline exceeded");
  release.Notify();
  EXPECT_TRUE(s.srv.Shutdown(5s));  // the handler has finished now
  tg.Wait();
}

// A stream handler that goes on after its client left (clean-up of its own) is still in flight:
// shutdown waits for it like for any other handler.
TEST(HttpServer, ShutdownWaitsForAStreamHandlerWhoseClientLeft) {
  WakeQueue client_gone, release;
  Served s([&](HttpServer& srv) {
    srv.EventStream("/loop", [&](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
      w.Comment("open");
      ctx.Wait();
      client_gone.Notify();
      release.Wait(Context::Background());
    });
  });
  {
    RawClient c(s.srv.Port());
    c.Send("GET /loop HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil(": open\n\n")) << c.Got();
  }
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  ASSERT_TRUE(client_gone.Wait(wait_ctx));

  auto st = s.srv.Shutdown(100ms);
  ASSERT_FALSE(st) << "returned while the stream handler still runs";
  EXPECT_EQ(st.error().Text(), "server shutdown: deadline exceeded");
  release.Notify();
  EXPECT_TRUE(s.srv.Shutdown(5s));
}

}  // namespace
}  // namespace pellora
