/*
 * Exercises HttpClient over loopback sockets, checking the bytes it sends, the response it hands
 * back and the error it gives when a limit, a cancellation or a bad peer ends the exchange.
 * Ordinary exchanges run against the project's own HTTP server, with Seen carrying what the
 * handler received back to the test body. Exchanges that need exact bytes, silence or odd timing
 * run against RawServer, whose callback plays the peer by hand on another thread. Do blocks the
 * test thread, so tests that cancel mid-request signal a second thread through a WakeQueue and
 * join it before checking the result.
 */
#include "base/http_client.h"
#include "base/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "base/task_group.h"

namespace pellora {
namespace {

// Runs during static initialization, before any test. Without it, a write to a socket whose peer
// has closed could raise SIGPIPE and kill the whole test process instead of returning an error.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Our own server on 127.0.0.1:0 for the duration of a test.
class TestServer {
 public:
  HttpServer srv;

  // ASSERT_TRUE returns from the function it stands in, so it needs a void function and could not
  // be used in a constructor. The port that Url puts in its result comes from the server, so the
  // tests call Url after Start.
  void Start() {
    ASSERT_TRUE(srv.Listen());
    ASSERT_TRUE(srv.Start());
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv.Port()) + path; }
};

// A raw TCP listener whose connections are handed to `on_conn` (for peers a real server cannot play).
class RawServer {
 public:
  // The address has port 0, so the kernel picks a free port and getsockname reads it back. The
  // thread starts last because it uses the listening socket; a client that connects before the
  // first accept waits in the backlog of 16.
  explicit RawServer(std::function<void(int fd)> on_conn) : on_conn_(std::move(on_conn)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections are served one at a time: the next is accepted once on_conn_ has returned and
    // the previous socket is closed. A callback that never returns would therefore block later
    // requests and also the destructor.
    tg_.Go("raw-server", [this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        on_conn_(c);
        ::close(c);
      }
    });
  }
  // The order matters. The shutdown makes the blocked accept4 fail, which ends the loop; Wait then
  // joins the thread; and the descriptor is closed last, so its number cannot be reused while the
  // thread still calls accept4 on it. A callback still running must finish by itself.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    tg_.Wait();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::function<void(int)> on_conn_;
  int fd_ = -1;
  int port_ = 0;
  TaskGroup tg_;
};

// A send may take part of the data, so the loop drops what was sent and goes on with the rest. It
// gives up silently on an error, since in several tests the client may already have closed the
// connection.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the peer closes (the client gave up); the connection never gets an answer.
void DrainUntilClosed(int fd) {
  // The bytes are thrown away; recv gives 0 when the peer closes and -1 on an error, and both end
  // the loop.
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Reads one byte at a time so that it stops exactly after the blank line and leaves any request
// body unread in the socket. If the peer closes early, the partial head is returned.
std::string ReadRequestHead(int fd) {
  std::string got;
  char ch;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) got.push_back(ch);
  return got;
}

HttpRequest Req(std::string url, std::string method = "GET", std::string body = "") {
  HttpRequest r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

// Lets a test state just the options it changes, with the others at their defaults.
HttpClient ClientWith(const std::function<void(HttpClientOptions&)>& set) {
  HttpClientOptions o;
  set(o);
  return HttpClient(o);
}

// Holds the last request a handler saw; a new Record overwrites the previous one. The handler runs
// on a server thread while the test thread sits in Do, hence the mutex around the copies.
struct Seen {
  std::mutex mu;
  std::string method, body;
  HttpHeaders headers;
  void Record(const ServerRequest& r) {
    std::lock_guard l(mu);
    method = r.method;
    body = r.body;
    headers = r.headers;
  }
  bool Has(const std::string& h) {
    std::lock_guard l(mu);
    return headers.Has(h);
  }
  std::string Get(const std::string& h) {
    std::lock_guard l(mu);
    return headers.Get(h);
  }
};

TEST(HttpHeaders, LookupIgnoresCase) {
  HttpHeaders h;
  h.Add("Content-Type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  // Add keeps both values under one name, and Get returns the first of them.
  EXPECT_EQ(h.Get("X-MULTI"), "1");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("X-MULTI", "3");
  EXPECT_EQ(h.Get("x-multi"), "3");
  // Set replaced both X-Multi values with one, so three entries became two: Content-Type and
  // X-Multi.
  EXPECT_EQ(h.All().size(), 2u);
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(HttpClient, RoundTripsMethodsHeadersAndBodies) {
  TestServer ts;
  Seen seen;
  // The empty method lets this one handler take all five methods in the cases below. Its 4 MiB
  // limit leaves room for the 2 MiB PUT body.
  ts.srv.Handle("", "/echo",
                [&](const ServerRequest& r, ServerResponse& res) {
                  seen.Record(r);
                  res.status = 201;
                  res.SetHeader("X-Reply", "yes");
                  // The length 6 is given because the text holds a NUL; building the string from
                  // the bare literal would stop after "got". The same goes for the 6-byte request
                  // body below.
                  res.SetContent(std::string("got\0it", 6), "application/octet-stream");
                },
                {.max_body_bytes = 4 << 20});
  ts.Start();

  struct Case {
    std::string method;
    std::string body;
    std::string content_length;  // "" when none must be sent
  };
  const std::string binary("a\0b\r\n\xff", 6);
  const std::string big(2 << 20, 'x');  // large enough for libcurl to want "Expect: 100-continue"
  // An empty POST must still announce a length of 0, while GET and DELETE with no body must send
  // no Content-Length at all.
  for (const auto& c : std::vector<Case>{{"GET", "", ""},
                                         {"POST", binary, "6"},
                                         {"POST", "", "0"},
                                         {"PUT", big, std::to_string(big.size())},
                                         {"PATCH", "{}", "2"},
                                         {"DELETE", "", ""}}) {
    SCOPED_TRACE(c.method + " " + c.content_length);
    HttpClient client = ClientWith([](auto& o) { o.timeout = 10s; });
    HttpRequest req;
    req.method = c.method;
    req.url = ts.Url("/echo");
    req.body = c.body;
    req.headers.Add("X-Token", "t1");
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->headers.Get("x-reply"), "yes");
    EXPECT_EQ(r->headers.Get("CONTENT-TYPE"), "application/octet-stream");
    EXPECT_EQ(r->body, std::string("got\0it", 6));
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Get("X-Token"), "t1");
    // Get gives "" for a missing header, which is how the "" cases check that none was sent.
    EXPECT_EQ(seen.Get("Content-Length"), c.content_length);
    // Nothing the caller did not ask for.
    EXPECT_FALSE(seen.Has("Accept"));
    EXPECT_FALSE(seen.Has("Expect"));
    EXPECT_FALSE(seen.Has("Content-Type"));
    EXPECT_FALSE(seen.Has("User-Agent"));
  }
}

TEST(HttpClient, SendsCallerContentTypeAndUserAgent) {
  TestServer ts;
  Seen seen;
  ts.srv.Handle("POST", "/x", [&](const ServerRequest& r, ServerResponse&) { seen.Record(r); });
  ts.Start();
  HttpClient client = ClientWith([](auto& o) { o.user_agent = "pellora-test/1"; });
  HttpRequest req = Req(ts.Url("/x"), "POST", "{}");
  // The name is set in lower case and looked up below in mixed case, which works because header
  // lookup ignores case.
  req.headers.Set("content-type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.Get("Accept"), "text/event-stream");
  EXPECT_EQ(seen.Get("User-Agent"), "pellora-test/1");
}

TEST(HttpClient, SendsEmptyHeaderValues) {
  std::string head;
  RawServer raw([&](int fd) {
    // The head is stored before the answer is written, so it is filled in by the time Do returns
    // with the 204.
    head = ReadRequestHead(fd);
    WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  HttpRequest req = Req(raw.Url("/"));
  // In libcurl's header list a plain "Name:" with no value means "remove this header", so an empty
  // value needs its own form to reach the wire.
  req.headers.Add("X-Empty", "");
  auto r = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 204);
  EXPECT_NE(head.find("\r\nX-Empty:"), std::string::npos) << head;
}

TEST(HttpClient, RefusesHeaderInjection) {
  HttpClient client;
  HttpRequest req = Req("http://127.0.0.1:9/");
  // Sent as it stands, the CR LF would end this header and start a second one named Injected. The
  // request must fail with an error about the value, not with one about connecting.
  req.headers.Add("X-Bad", "a\r\nInjected: 1");
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("invalid header field value"), std::string::npos) << r.error().Text();
}

TEST(HttpClient, StreamsRequestBodyFromReader) {
  TestServer ts;
  Seen seen;
  ts.srv.Handle("PUT", "/upload", [&](const ServerRequest& r, ServerResponse&) { seen.Record(r); },
                {.max_body_bytes = 64 << 20});
  ts.Start();

  std::string payload;
  // The bytes repeat every 256, since 7 is odd and i * 7 runs through all byte values. A lost or
  // repeated 1000-byte piece would shift the pattern, because 1000 is not a multiple of 256, and
  // so show up in the comparison.
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7));
  HttpClient client = ClientWith([](auto& o) { o.timeout = 60s; });

  {
    size_t pos = 0;
    HttpRequest req = Req(ts.Url("/upload"), "PUT");
    req.body_size = static_cast<int64_t>(payload.size());
    req.body_reader = [&](char* buf, size_t len) -> int64_t {
      // At most 1000 bytes a call, so the 300000 bytes need at least 300 calls. Once pos reaches
      // the end the minimum is 0, which tells the client the body is over.
      size_t n = std::min({len, payload.size() - pos, size_t{1000}});  // small pieces
      std::memcpy(buf, payload.data() + pos, n);
      pos += n;
      return static_cast<int64_t>(n);
    };
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen.body, payload);
    EXPECT_EQ(seen.Get("Content-Length"), std::to_string(payload.size()));
    EXPECT_FALSE(seen.Has("Transfer-Encoding"));
    EXPECT_FALSE(seen.Has("Expect"));
  }
  {
    // Without a size the body goes chunked.
    size_t pos = 0;
    // body_size stays at -1, so the 0 from the reader is the only sign of where the body ends.
    HttpRequest req = Req(ts.Url("/upload"), "PUT");
    req.body_reader = [&](char* buf, size_t len) -> int64_t {
      size_t n = std::min(len, payload.size() - pos);
      std::memcpy(buf, payload.data() + pos, n);
      pos += n;
      return static_cast<int64_t>(n);
    };
    auto r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(seen.body, payload);
    EXPECT_FALSE(seen.Has("Content-Length"));
  }
  {
    // A reader that ends before the promised size fails the request instead of hanging.
    HttpRequest req = Req(ts.Url("/upload"), "PUT");
    req.body_size = 100;
    // The first call yields 10 bytes and the next one 0, which gives the "10 of 100" in the error
    // text.
    int calls = 0;
    req.body_reader = [&](char* buf, size_t) -> int64_t {
      if (calls++ > 0) return 0;
      std::memcpy(buf, "0123456789", 10);
      return 10;
    };
    auto r = client.Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("body ended after 10 of 100 bytes"), std::string::npos) << r.error().Text();
  }
  {
    HttpRequest req = Req(ts.Url("/upload"), "PUT");
    req.body_size = 10;
    // Unlike 0, which means the end, -1 aborts the request and gets an error text of its own.
    req.body_reader = [](char*, size_t) -> int64_t { return -1; };
    auto r = client.Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("read request body: aborted"), std::string::npos) << r.error().Text();
  }
}

// A server that answers headers at once and then trickles a body for as long as the client reads.
void AddTrickle(TestServer& ts) {
  // The loop ends when a write fails or the sleep is cut short by the end of the context, so the
  // handler does not outlive its client for long.
  ts.srv.EventStream("/trickle", [](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
    while (w.Write("tick\n") && ctx.Sleep(20ms)) {
    }
  });
}

TEST(HttpClient, CancelFromAnotherThreadStopsATransferMidBody) {
  TestServer ts;
  AddTrickle(ts);
  ts.Start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  WakeQueue first_chunk;
  TaskGroup tg;
  // Waits for the first body chunk before cancelling, so the cancellation lands in the middle of
  // the body and not during connect or headers.
  tg.Go("canceller", [&, cancel = cancel] {
    first_chunk.Wait(Context::Background());
    cancel();
  });
  HttpClient client;
  HttpRequest req = Req(ts.Url("/trickle"));
  int status = 0;
  req.on_headers = [&](int s, const HttpHeaders&) { status = s; };
  // Returning true keeps the transfer going, so the endless stream can end only through the
  // cancelled context.
  req.on_body = [&](std::string_view) {
    first_chunk.Notify();
    return true;
  };
  auto r = client.Do(ctx, req);
  // Joins the canceller before the checks; it refers to first_chunk, which must outlive it.
  tg.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().Text();
  EXPECT_FALSE(IsDeadlineExceeded(r.error()));
  // Shows that the headers had arrived before the cancellation took effect.
  EXPECT_EQ(status, 200);
  EXPECT_NE(r.error().Text().find("context canceled"), std::string::npos);
}

TEST(HttpClient, CancelWhileWaitingForHeaders) {
  WakeQueue accepted;
  // The peer signals once it has accepted and then never answers, so the cancellation arrives
  // while the client has a connection but no headers.
  RawServer raw([&](int fd) {
    accepted.Notify();
    DrainUntilClosed(fd);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tg;
  tg.Go("canceller", [&, cancel = cancel] {
    accepted.Wait(Context::Background());
    cancel();
  });
  auto r = HttpClient().Do(ctx, Req(raw.Url("/")));
  tg.Wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().Text();
}

TEST(HttpClient, AlreadyEndedContextFailsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = HttpClient().Do(ctx, Req("http://127.0.0.1:9/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error()));
}

TEST(HttpClient, ContextDeadlineIsDeadlineExceeded) {
  RawServer raw([](int fd) { DrainUntilClosed(fd); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  CancelOnExit guard(cancel);
  // The client's own limit is an hour, so the 100ms context deadline is what fires. The two kinds
  // must stay apart: this one is a context end and not an HTTP timeout.
  auto r = ClientWith([](auto& o) { o.timeout = 1h; }).Do(ctx, Req(raw.Url("/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().Text();
  EXPECT_FALSE(IsHttpTimeout(r.error()));
}

TEST(HttpClient, SmallerOfClientAndRequestTimeoutApplies) {
  RawServer raw([](int fd) { DrainUntilClosed(fd); });
  struct Case {
    std::optional<Duration> client, request;
    std::string text;
  };
  // With both limits set the smaller wins, whichever side it comes from: 1h and 150ms give 150ms
  // in either order. With one set, that one applies.
  for (const auto& c : std::vector<Case>{{100ms, std::nullopt, "timeout after 100ms"},
                                         {std::nullopt, 100ms, "timeout after 100ms"},
                                         {1h, 150ms, "timeout after 150ms"},
                                         {150ms, 1h, "timeout after 150ms"}}) {
    SCOPED_TRACE(c.text);
    HttpRequest req = Req(raw.Url("/x?secret=1"));
    req.timeout = c.request;
    auto r = ClientWith([&](auto& o) { o.timeout = c.client; }).Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsHttpTimeout(r.error()));
    EXPECT_FALSE(IsContextError(r.error()));
    // The exact match also proves that the query is missing from the text and that the method is
    // written as "Get".
    EXPECT_EQ(r.error().Text(), "Get \"" + raw.Url("/x") + "\": " + c.text);
  }
}

TEST(HttpClient, ResponseHeaderTimeoutFiresOnlyBeforeHeaders) {
  {
    RawServer silent([](int fd) { DrainUntilClosed(fd); });
    auto r =
        ClientWith([](auto& o) { o.response_header_timeout = 100ms; }).Do(Context::Background(), Req(silent.Url("/")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsHttpTimeout(r.error()));
    EXPECT_TRUE(r.error().As<HttpTimeoutError>()->awaiting_headers);
    EXPECT_NE(r.error().Text().find("timeout awaiting response headers after 100ms"), std::string::npos)
        << r.error().Text();
  }
  {
    // Headers at once, then a body that lasts several header limits: the stream is not cut.
    RawServer streamer([](int fd) {
      ReadRequestHead(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      // Eight events 50ms apart make the body last about 400ms, four times the 100ms header limit.
      // Receiving the last event, "data: 7", shows that the limit stopped counting once the
      // headers were in.
      for (int i = 0; i < 8; ++i) {
        WriteAll(fd, "data: " + std::to_string(i) + "\n\n");
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string got;
    HttpRequest req = Req(streamer.Url("/events"));
    req.on_body = [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    };
    auto r = ClientWith([](auto& o) { o.response_header_timeout = 100ms; }).Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_NE(got.find("data: 7\n\n"), std::string::npos) << got;
  }
}

TEST(HttpClient, StallLimitEndsOnlyATransferThatStopsMoving) {
  {
    // The answer trickles in over many stall limits: each byte is progress.
    RawServer trickle([](int fd) {
      ReadRequestHead(fd);
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
      // Ten bytes 40ms apart take about 400ms, well over the 150ms limit, yet no single gap comes
      // near it.
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(40ms);
        WriteAll(fd, "x");
      }
    });
    auto r = ClientWith([](auto& o) { o.stall_timeout = 150ms; }).Do(Context::Background(), Req(trickle.Url("/")));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "xxxxxxxxxx");
  }
  // Large, so that a peer that stops reading can fill the socket buffers and block the upload.
  // Even if the buffers took it all, no answer would follow and the same limit would fire.
  const std::string payload(4 << 20, 'p');
  struct Case {
    const char* name;
    bool read_body;  // false: the peer takes the head and then nothing
  };
  for (const Case& c : {Case{"a peer that stops reading", false}, Case{"an answer that never comes", true}}) {
    SCOPED_TRACE(c.name);
    // Keeps the peer's connection open while the client waits. Had the callback returned, the
    // socket would be closed and the client would see a broken connection instead of a stall.
    auto [released, release] = WithCancel(Context::Background());
    RawServer stuck([released = released, &c, n = payload.size()](int fd) {
      ReadRequestHead(fd);
      if (c.read_body) {
        std::string body(n, '\0');
        // Takes the whole upload, so the client has nothing left to send and the stall falls in
        // the wait for the answer.
        for (size_t got = 0; got < n;) {
          ssize_t r = ::recv(fd, body.data() + got, n - got, 0);
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
      }
      released.Wait();  // until the client has given up
    });
    HttpRequest req = Req(stuck.Url("/up?sig=secret"), "PUT");
    size_t off = 0;
    req.body_reader = [&](char* buf, size_t len) -> int64_t {
      size_t n = std::min(len, payload.size() - off);
      std::memcpy(buf, payload.data() + off, n);
      off += n;
      return static_cast<int64_t>(n);
    };
    req.body_size = static_cast<int64_t>(payload.size());
    auto r = ClientWith([](auto& o) { o.stall_timeout = 150ms; }).Do(Context::Background(), req);
    // Must come before the assertions: a failed ASSERT leaves the scope, and the destructor of
    // stuck would then wait forever for a callback still blocked on released.
    release();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsHttpTimeout(r.error()));
    EXPECT_TRUE(r.error().As<HttpTimeoutError>()->stalled);
    // Stays false even in the case where the client was waiting for headers, because the flag
    // belongs to the response-header limit and here the stall limit fired.
    EXPECT_FALSE(r.error().As<HttpTimeoutError>()->awaiting_headers);
    EXPECT_EQ(r.error().Text(), "Put \"" + stuck.Url("/up") + "\": timeout: no progress for 150ms");
  }
}

TEST(HttpClient, OnBodyGetsEachChunkWhenItIsFlushed) {
  // The server sends the second chunk only after the client confirmed the first one, so a
  // client that buffered would leave the server waiting until its fallback.
  WakeQueue client_saw_first;
  std::atomic<bool> confirmed{false};
  RawServer raw([&](int fd) {
    ReadRequestHead(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size counts the newline: "first\n" is 6 bytes and "second\n" is 7. The zero-sized
    // chunk ends the body.
    WriteAll(fd, "6\r\nfirst\n\r\n");
    // With a client that buffers, this wait runs out after 5 seconds and the rest is sent anyway,
    // so the test fails on confirmed instead of hanging.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    CancelOnExit guard(cancel);
    confirmed = client_saw_first.Wait(ctx);
    WriteAll(fd, "7\r\nsecond\n\r\n0\r\n\r\n");
  });
  std::vector<std::string> chunks;
  bool headers_first = false;
  HttpRequest req = Req(raw.Url("/"));
  req.on_headers = [&](int status, const HttpHeaders& h) {
    // True only if no chunk had been delivered when the headers arrived.
    headers_first = chunks.empty() && status == 200 && h.Get("transfer-encoding") == "chunked";
  };
  req.on_body = [&](std::string_view c) {
    chunks.emplace_back(c);
    if (chunks.size() == 1) client_saw_first.Notify();
    return true;
  };
  auto r = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(confirmed.load());
  EXPECT_TRUE(headers_first);
  // At least two, not exactly two, since the second part may be delivered in pieces.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "first\n");
}

TEST(HttpClient, BodyLimitsAndAbort) {
  TestServer ts;
  ts.srv.Handle("GET", "/big", [](const ServerRequest&, ServerResponse& res) {
    res.SetContent(std::string(5000, 'z'), "text/plain");
  });
  ts.Start();
  {
    // The body has 5000 bytes, so it passes the 4096 limit and the request fails; no shortened
    // body is returned.
    auto r = ClientWith([](auto& o) { o.max_body_bytes = 4096; }).Do(Context::Background(), Req(ts.Url("/big")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("response body exceeds 4096 bytes"), std::string::npos) << r.error().Text();
  }
  {
    HttpRequest req = Req(ts.Url("/big"));
    req.on_body = [](std::string_view) { return false; };
    auto r = HttpClient().Do(Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("response body aborted"), std::string::npos) << r.error().Text();
  }
  {
    // A streamed body is not subject to the collection limit.
    size_t total = 0;
    HttpRequest req = Req(ts.Url("/big"));
    req.on_body = [&](std::string_view c) {
      total += c.size();
      return true;
    };
    // The limit of 10 is far below the 5000 bytes, yet the whole body arrives because nothing is
    // collected.
    auto r = ClientWith([](auto& o) { o.max_body_bytes = 10; }).Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(total, 5000u);
  }
}

TEST(HttpClient, HeaderLimit) {
  RawServer raw([](int fd) {
    ReadRequestHead(fd);
    // The 3000-byte value alone exceeds the 1024 limit, and the length of 0 keeps the body out of
    // the picture.
    WriteAll(fd, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(3000, 'h') + "\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = ClientWith([](auto& o) { o.max_response_header_bytes = 1024; }).Do(Context::Background(), Req(raw.Url("/")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("response headers exceed 1024 bytes"), std::string::npos) << r.error().Text();
}

TEST(HttpClient, KeepsOnlyTheFinalResponsesHeaders) {
  // An interim 100 answer and a followed redirect both come before the final response.
  RawServer raw([](int fd) {
    std::string head = ReadRequestHead(fd);
    // Each connection carries one request, as RawServer closes it when the callback returns. The
    // followed redirect therefore comes in on a new connection, asks for /final and takes the
    // other branch.
    if (head.starts_with("GET /start")) {
      WriteAll(fd,
               "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
               "HTTP/1.1 302 Found\r\nLocation: /final\r\nX-Redirect: 1\r\nContent-Length: 5\r\n\r\nmoved");
    } else {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
    }
  });
  int on_headers_calls = 0;
  HttpRequest req = Req(raw.Url("/start"));
  req.on_headers = [&](int status, const HttpHeaders& h) {
    ++on_headers_calls;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(h.Has("X-Final"));
  };
  auto r = ClientWith([](auto& o) { o.follow_redirects = true; }).Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // The redirect's own body, "moved", must not be put in front of the final one.
  EXPECT_EQ(r->body, "done");
  EXPECT_TRUE(r->headers.Has("x-final"));
  EXPECT_FALSE(r->headers.Has("X-Interim"));
  EXPECT_FALSE(r->headers.Has("X-Redirect"));
  // Three header blocks arrived, 100, 302 and 200, but the callback ran just for the last.
  EXPECT_EQ(on_headers_calls, 1);

  // Without following, the redirect is the answer.
  auto r2 = HttpClient().Do(Context::Background(), Req(raw.Url("/start")));
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_EQ(r2->status, 302);
  EXPECT_EQ(r2->headers.Get("location"), "/final");
  EXPECT_EQ(r2->body, "moved");
  // The interim answer is dropped even when redirects are not followed, since a 100 is never the
  // final response.
  EXPECT_FALSE(r2->headers.Has("X-Interim"));
}

TEST(HttpClient, ConnectionRefusedTextNamesAddressWithoutQuery) {
  // Binding to port 0 reserves a port that was free a moment ago. Once the socket is closed, a
  // connection to it is refused at once, with no need to guess an unused port number.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);  // bound but never listening: nothing accepts there

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/x";
  auto r = HttpClient().Do(Context::Background(), Req(base + "?sig=SECRET", "POST"));
  ASSERT_FALSE(r);
  // Compared in full, so the text must name the dialled address and port and must leave out the
  // query passed above.
  EXPECT_EQ(r.error().Text(),
            "Post \"" + base + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_FALSE(IsContextError(r.error()));
}

}  // namespace
}  // namespace pellora
