/*
 * Drives the subscriber against a raw HTTP server whose handler writes each response by hand, and
 * checks the splitter and the line reader on their own. Harness runs Run on a background task with
 * short backoffs and keeps its log in memory. A test sets cfg or opts, calls Start, waits with
 * Eventually until a counter or record shows the wanted state, and calls Stop before it reads the
 * result. Errors, log levels and backoff steps are checked through the log records, where the
 * subscriber reports them.
 */
#include "runner/signals/sse_subscriber.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "support/raw_http_server.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

using testsupport::Eventually;

using RawServer = testsupport::RawHTTPServer;

// There is no Content-Length, so the body lasts until the server closes the connection, and that
// close reads as a clean end of the stream.
constexpr const char* kOK = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

struct Logged {
  std::string level, msg;
  Json j;
};

std::vector<Logged> Lines(const MemoryLogWriter& w, std::string_view msg = "") {
  std::vector<Logged> out;
  for (const auto& l : w.Lines()) {
    auto j = ParseJson(l);
    if (!j) continue;
    Logged g{JsonString(*j, "level"), JsonString(*j, "msg"), *j};
    if (msg.empty() || g.msg == msg) out.push_back(std::move(g));
  }
  return out;
}

// Waits (bounded) until cond holds.
struct Harness {
  std::shared_ptr<MemoryLogWriter> w = std::make_shared<MemoryLogWriter>();
  Config cfg;
  SSESignalSubscriberOptions opts;
  std::unique_ptr<SSESignalSubscriber> sub;
  Context ctx = Context::Background();
  CancelFunc cancel;
  TaskGroup tg;
  // Written by the background task when Run returns; read it only after Stop has joined that task.
  std::optional<Status> result;

  // The added slash and the blanks around the runner id send each harness through the trimming in
  // buildURL. Backoffs run 10, 20, 40 and then 80 ms, and a connection under 2 s counts as
  // instant.
  explicit Harness(const std::string& url, std::string project = "") {
    cfg.ControlPlaneURL = url + "/";
    cfg.WorkSignalSSERunnerID = " runner-1 ";
    cfg.RunnerProjectID = std::move(project);
    opts.InitialBackoff = 10ms;
    opts.MaxBackoff = 80ms;
    opts.InstantThreshold = 2s;
    opts.logger = Logger(w, LogLevel::kDebug);
  }
  // The subscriber takes copies of cfg and opts, so changes to them must come before this.
  void Make(std::function<std::string()> tokens = nullptr) {
    sub = std::make_unique<SSESignalSubscriber>(cfg, std::move(tokens), opts);
  }
  // A subscriber already built by Make is kept, and tokens is then ignored.
  void Start(std::function<std::string()> tokens = nullptr) {
    if (!sub) Make(std::move(tokens));
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    tg.Go("sse-run", [this] { result = sub->Run(ctx); });
  }
  // Has to bear a second call, since the destructor repeats it, and a call without Start, when
  // cancel is still empty.
  void Stop() {
    if (cancel) cancel();
    tg.Wait();
  }
  // The task uses sub, ctx and result, so it has to end before the members are destroyed.
  ~Harness() { Stop(); }
};

// The stream arrives in pieces of any size: the lines must not depend on where they are cut.
TEST(SSELineSplitter, LinesDoNotDependOnChunkBoundaries) {
  // Mixes CRLF and LF endings, an empty line and a tail without LF, which only Finish delivers.
  const std::string stream = "event: work_available\r\ndata: {}\r\n\n: ping\ndata: tail";
  const std::vector<std::string> want = {"event: work_available", "data: {}", "", ": ping", "data: tail"};
  // With chunks of one byte the CR arrives before its LF and has to wait in the buffer to be
  // dropped.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
    SCOPED_TRACE(chunk);
    SSELineSplitter lines(64);
    std::vector<std::string> got;
    auto onLine = [&](std::string_view l) { got.emplace_back(l); };
    for (size_t off = 0; off < stream.size(); off += chunk) ASSERT_TRUE(lines.Feed(stream.substr(off, chunk), onLine));
    lines.Finish(onLine);
    EXPECT_EQ(got, want);
  }

  // A line that reaches the limit fails, whether it ended or not.
  auto ignore = [](std::string_view) {};
  // Eight bytes and the LF make nine, over the limit of 8; seven and the LF would pass.
  SSELineSplitter ended(8);
  auto st = ended.Feed("12345678\n", ignore);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "line too long");
  SSELineSplitter open(8);
  ASSERT_TRUE(open.Feed("1234", ignore));
  EXPECT_FALSE(open.Feed("5678", ignore));
}

TEST(SSELine, EventNamesCarryToTheirDataLine) {
  std::string event;
  EXPECT_FALSE(ReadSSELine("event: attempt_canceled", event).has_data);
  SSELine data = ReadSSELine(R"(data: {"attemptId":" a1 "})", event);
  EXPECT_TRUE(data.receipt);
  ASSERT_TRUE(data.has_data);
  EXPECT_EQ(data.event, "attempt_canceled");
  EXPECT_EQ(event, "");  // the next data line belongs to no event
  auto cancel = DecodeSSECancelEvent(data.data);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->attempt_id, "a1");
  EXPECT_FALSE(DecodeSSECancelEvent("[1]"));
  EXPECT_FALSE(DecodeSSECancelEvent(R"({"attemptId":7})"));
  EXPECT_TRUE(ReadSSELine(": keep-alive", event).receipt);
}

// Only a 200 opens the stream, so a 204 ends the attempt as a failed connect and Run goes on to
// reconnect.
TEST(SSESubscriber, RequestURLAndHeaders) {
  RawServer srv([](RawServer&, int fd, int) { RawServer::Send(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  {
    Harness h(srv.URL());
    h.cfg.ControlPlaneToken = " rt-123 ";
    h.Start([] { return " cp-token "; });
    // The reconnect count rises before the disconnect record is written, so the logs are read only
    // after Stop has joined the task.
    ASSERT_TRUE(Eventually([&] { return srv.Connections() >= 1 && h.sub->Health().ReconnectCount >= 1; }));
    h.Stop();
    ASSERT_TRUE(h.result && !*h.result && IsCanceled(h.result->error()));
    EXPECT_EQ(h.sub->buildURL(), srv.URL() + "/api/runners/runner-1/work-signals");
    auto logs = Lines(*h.w, "SSE signal subscriber disconnected, reconnecting");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(JsonString(logs[0].j, "error"), "SSE connect: unexpected status 204");
  }
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  std::string r = ToLower(reqs[0]);
  EXPECT_TRUE(HasPrefix(reqs[0], "GET /api/runners/runner-1/work-signals HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(r.find("accept: text/event-stream\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("cache-control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("Bearer cp-token\r\n"), std::string::npos);
  EXPECT_NE(r.find("x-tarv-runner-token: rt-123\r\n"), std::string::npos);

  // Without tokens neither header is sent.
  RawServer srv2([](RawServer&, int fd, int) { RawServer::Send(fd, "HTTP/1.1 503 Busy\r\n\r\n"); });
  {
    Harness h(srv2.URL());
    // A blank token is trimmed to nothing and must not produce an Authorization header with an
    // empty value.
    h.Start([] { return "  "; });
    ASSERT_TRUE(Eventually([&] { return srv2.Connections() >= 1 && h.sub->Health().ReconnectCount >= 1; }));
  }
  std::string r2 = ToLower(srv2.Requests().at(0));
  EXPECT_EQ(r2.find("authorization"), std::string::npos);
  EXPECT_EQ(r2.find("x-tarv-runner-token"), std::string::npos);
}

TEST(SSESubscriber, ConnectedRecordHidesThePassword) {
  RawServer srv([](RawServer& s, int fd, int) {
    RawServer::Send(fd, kOK);
    s.Hold(10s);
  });
  const std::string url = "http://ci:s3cret@" + srv.URL().substr(std::string("http://").size());
  Harness h(url);
  h.Start();
  ASSERT_TRUE(Eventually([&] { return !Lines(*h.w, "SSE signal subscriber connected").empty(); }));
  h.Stop();
  auto logs = Lines(*h.w, "SSE signal subscriber connected");
  EXPECT_EQ(JsonString(logs[0].j, "url"),
            "http://ci:xxxxx@" + srv.URL().substr(7) + "/api/runners/runner-1/work-signals");
  for (const auto& l : h.w->Lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// One stream per case; the server closes after writing it.
struct StreamCase {
  const char* name;
  std::string project;
  std::string stream;
  uint64_t work;            // accepted work signals
  bool read_error = false;  // the connection ends with "SSE stream read: line too long"
};

TEST(SSESubscriber, StreamParsingAndProjectFilter) {
  // On the two long lines: 70 * 1024 = 71680 bytes exceed the default limit of 65536, so the data
  // line after them is never read and work stays 0; 60 * 1024 = 61440 bytes pass.
  const std::vector<StreamCase> cases = {
      {"event then data wakes once; a second data line is ignored", "",
       "event: work_available\ndata: {}\ndata: {}\n\n", 1},
      {"ten signals while busy", "", [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "event: work_available\ndata: {}\n\n";
         return s;
       }(), 10},
      {"event: without the blank is not recognised", "", "event:work_available\ndata: {}\n\n", 0},
      {"data: without the blank is not recognised", "", "event: work_available\ndata:{}\n\n", 0},
      {"CRLF line ends", "", "event: work_available\r\ndata: {}\r\n\r\n", 1},
      {"empty line resets the event name", "", "event: work_available\n\ndata: {}\n", 0},
      {"id and retry fields are ignored", "", "event: work_available\nid: 7\nretry: 10\ndata: {}\n", 1},
      {"other events are ignored", "", "event: something_else\ndata: {}\n", 0},
      {"final line without a newline", "", "event: work_available\ndata: {}", 1},
      {"other project dropped", "p1", "event: work_available\ndata: {\"projectId\":\"p2\"}\n", 0},
      {"same project (trimmed) accepted", "p1", "event: work_available\ndata: {\"projectId\":\" p1 \"}\n", 1},
      {"project comparison is case-sensitive", "p1", "event: work_available\ndata: {\"projectId\":\"P1\"}\n", 0},
      {"blank projectId accepted", "p1", "event: work_available\ndata: {\"projectId\":\"  \"}\n", 1},
      {"data that is not JSON accepted", "p1", "event: work_available\ndata: not json\n", 1},
      {"star accepts every project", "*", "event: work_available\ndata: {\"projectId\":\"p2\"}\n", 1},
      {"line over 64 KiB ends the connection", "",
       "event: work_available\n: " + std::string(70 * 1024, 'x') + "\nevent: work_available\ndata: {}\n", 0, true},
      {"long line under the limit is fine", "",
       ": " + std::string(60 * 1024, 'x') + "\nevent: work_available\ndata: {}\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.stream;
    // The handler holds body by reference, so body is declared first and outlives the server. Only
    // the first connection gets the stream, so a reconnect cannot raise the work count.
    RawServer srv([&body](RawServer&, int fd, int index) {
      if (index == 0) {
        RawServer::Send(fd, kOK);
        RawServer::Send(fd, body);
      } else {
        RawServer::Send(fd, "HTTP/1.1 503 Busy\r\n\r\n");
      }
    });
    Harness h(srv.URL(), c.project);
    h.opts.InitialBackoff = 1s;  // one connection is enough
    h.Start();
    ASSERT_TRUE(Eventually([&] { return h.sub->Health().ReconnectCount >= 1; }));
    h.Stop();
    // Where 0 is expected, the wake-up consumed below comes from Run's own notify after the
    // disconnect.
    EXPECT_EQ(h.sub->WorkReceived(), c.work);
    // However many signals, exactly one wake-up is pending (the reconnect adds none beyond it).
    EXPECT_TRUE(h.sub->WorkAvailableCh().TryConsume());
    EXPECT_FALSE(h.sub->WorkAvailableCh().TryConsume());
    auto logs = Lines(*h.w, "SSE signal subscriber disconnected, reconnecting");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(JsonString(logs[0].j, "error"),
              c.read_error ? "SSE stream read: line too long" : "SSE stream closed by server");
    EXPECT_EQ(JsonInt(logs[0].j, "work_received"), int64_t(c.work));
  }
}

// Sends four cancels in one stream: for a watched attempt, for an unknown one, with data that is
// not JSON, and with a number as attemptId. Only the first may reach a queue.
TEST(SSESubscriber, CancelEvents) {
  RawServer srv([](RawServer& s, int fd, int) {
    RawServer::Send(fd, kOK);
    RawServer::Send(fd,
                    "event: attempt_canceled\ndata: {\"attemptId\":\" a1 \",\"reason\":\"user asked\"}\n\n"
                    "event: attempt_canceled\ndata: {\"attemptId\":\"not-here\",\"reason\":\"x\"}\n\n"
                    "event: attempt_canceled\ndata: {oops\n\n"
                    "event: attempt_canceled\ndata: {\"attemptId\":5}\n\n");
    // Held open so that no reconnect sends the events again and the exact counts below stay true.
    s.Hold(30s);
  });
  Harness h(srv.URL());
  // Built before Start so that the watches are in place when the first event arrives.
  h.Make();
  auto q = h.sub->WatchAttempt("a1");
  auto gone = h.sub->WatchAttempt("ended");
  h.sub->UnwatchAttempt("ended");
  h.Start();
  // The two invalid events come last and lines are handled in order, so the second warning shows
  // that the earlier events are done.
  ASSERT_TRUE(Eventually([&] { return Lines(*h.w, "SSE signal subscriber: invalid cancel event").size() >= 2; }));
  h.Stop();
  EXPECT_EQ(q->TryRecv(), std::optional<std::string>("CANCELED"));
  EXPECT_EQ(gone->Size(), 0u);
  EXPECT_EQ(h.sub->CancelReceived(), 1u);
  auto canceling = Lines(*h.w, "SSE signal subscriber: canceling attempt");
  ASSERT_EQ(canceling.size(), 1u);
  EXPECT_EQ(JsonString(canceling[0].j, "attempt_id"), "a1");
  EXPECT_EQ(JsonString(canceling[0].j, "reason"), "user asked");
  EXPECT_EQ(canceling[0].level, "INFO");
  EXPECT_EQ(Lines(*h.w, "cancel router: ignoring cancel for unwatched attempt").size(), 1u);
  EXPECT_EQ(h.sub->WorkReceived(), 0u);
}

TEST(SSESubscriber, KeepAliveAndConnectedWindow) {
  // Receipts and the connected window use this clock, while Run measures connection length with
  // the steady clock. It is declared before the harness because the subscriber keeps a pointer to
  // it.
  FakeClock clock(SysTime(std::chrono::seconds(1'800'000'000)));
  std::atomic<bool> sendPing{false};
  RawServer srv([&](RawServer& s, int fd, int) {
    RawServer::Send(fd, kOK);
    while (!s.Stopping()) {
      if (sendPing.exchange(false)) RawServer::Send(fd, ": keep-alive\n");
      std::this_thread::sleep_for(5ms);
    }
  });
  Harness h(srv.URL());
  h.opts.clock = &clock;
  h.Start();
  EXPECT_FALSE(h.sub->Health().Connected);
  EXPECT_EQ(h.sub->Health().LastReceivedAt, SysTime{});
  ASSERT_TRUE(Eventually([&] { return h.sub->Health().Connected; }));  // the 200 counts as a receipt
  EXPECT_EQ(h.sub->Health().Driver, "sse");

  clock.Advance(5s);
  sendPing.store(true);
  // The clock has moved 5 s since the 200, so only the new comment line can bring the receipt time
  // to now.
  ASSERT_TRUE(Eventually([&] { return h.sub->Health().LastReceivedAt == clock.Now(); }));
  clock.Advance(5s);
  EXPECT_TRUE(h.sub->Health().Connected);  // 5 s after the keep-alive
  // The keep-alive came at 5 s and the clock now goes to 15 s: an age of exactly 10 s is already
  // outside the window.
  clock.Advance(5s);
  EXPECT_FALSE(h.sub->Health().Connected);  // 10 s of silence, stream still open
  EXPECT_EQ(h.sub->Health().ReconnectCount, 0u);

  // Cancelling the context ends the open stream and Run at once.
  h.Stop();
  ASSERT_TRUE(h.result && !*h.result);
  EXPECT_TRUE(IsCanceled(h.result->error()));
  EXPECT_TRUE(Lines(*h.w, "SSE signal subscriber disconnected, reconnecting").empty());
}

TEST(SSESubscriber, ServiceUnavailableStormBackoffAndLogLevels) {
  RawServer srv([](RawServer&, int fd, int) { RawServer::Send(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"); });
  Harness h(srv.URL());
  h.Start();
  // Twenty waits precede the 21st failure: 10 + 20 + 40 + 17 * 80 = 1430 ms, well within the 30 s
  // bound. Going to 21 covers the info record at 20 and the return to debug.
  ASSERT_TRUE(Eventually([&] { return h.sub->Health().ReconnectCount >= 21; }, 30s));
  h.Stop();
  auto logs = Lines(*h.w, "SSE signal subscriber disconnected, reconnecting");
  ASSERT_GE(logs.size(), 21u);
  for (size_t i = 0; i < 21; ++i) {
    int64_t n = int64_t(i) + 1;
    SCOPED_TRACE(n);
    std::string want = n <= 3 ? "WARN" : n <= 10 ? "INFO" : n % 10 == 0 ? "INFO" : "DEBUG";
    EXPECT_EQ(logs[i].level, want);
    EXPECT_EQ(JsonInt(logs[i].j, "consecutive_instant"), n);
    EXPECT_EQ(JsonInt(logs[i].j, "reconnects"), n);
    const char* backoff[] = {"10ms", "20ms", "40ms", "80ms"};
    // The index stops at 3, since the waits from the fourth on are the 80 ms maximum.
    EXPECT_EQ(JsonString(logs[i].j, "backoff"), backoff[std::min<size_t>(i, 3)]);
    EXPECT_EQ(JsonString(logs[i].j, "error"), "SSE connect: unexpected status 503");
  }
  // Connected only logged while failures are few.
  EXPECT_TRUE(Lines(*h.w, "SSE signal subscriber connected").empty());
}

TEST(SSESubscriber, ConnectionThatHeldResetsTheBackoff) {
  // 503, 503, 503, a stream that holds past the threshold, 503.
  RawServer srv([](RawServer& s, int fd, int index) {
    // Index 3 is the fourth connection; its 150 ms hold exceeds the 100 ms threshold set below.
    if (index == 3) {
      RawServer::Send(fd, kOK);
      s.Hold(150ms);
      return;
    }
    RawServer::Send(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  });
  Harness h(srv.URL());
  h.opts.InstantThreshold = 100ms;
  h.Start();
  ASSERT_TRUE(Eventually([&] { return h.sub->Health().ReconnectCount >= 5; }));
  h.Stop();
  auto logs = Lines(*h.w, "SSE signal subscriber disconnected, reconnecting");
  ASSERT_GE(logs.size(), 5u);
  // Run resets the backoff before it logs, so the held connection's record already shows 10 ms;
  // that wait is then used up, and the next failure shows 20 ms with a count of 1.
  const char* backoff[] = {"10ms", "20ms", "40ms", "10ms", "20ms"};
  const int64_t instant[] = {1, 2, 3, 0, 1};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(JsonString(logs[i].j, "backoff"), backoff[i]);
    EXPECT_EQ(JsonInt(logs[i].j, "consecutive_instant"), instant[i]);
  }
  EXPECT_EQ(JsonString(logs[3].j, "error"), "SSE stream closed by server");
  EXPECT_EQ(logs[3].level, "WARN");
  // Not logged as connected: it came after three instant failures in a row.
  EXPECT_TRUE(Lines(*h.w, "SSE signal subscriber connected").empty());
}

TEST(SSESubscriber, ResponseHeaderLimitAndUnreachableServer) {
  // Accepts the connection but sends nothing, so the response header limit is what ends the
  // attempt.
  RawServer silent([](RawServer& s, int, int) { s.Hold(30s); });
  Harness h(silent.URL());
  h.opts.ResponseHeaderTimeout = 100ms;
  h.Start();
  ASSERT_TRUE(Eventually([&] { return h.sub->Health().ReconnectCount >= 1; }));
  h.Stop();
  auto logs = Lines(*h.w, "SSE signal subscriber disconnected, reconnecting");
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(HasPrefix(JsonString(logs[0].j, "error"), "SSE connect: ")) << logs[0].j.dump();
  EXPECT_NE(JsonString(logs[0].j, "error").find("timeout"), std::string::npos) << logs[0].j.dump();
  EXPECT_TRUE(h.sub->WorkAvailableCh().Pending());  // a reconnect asks the loop to poll

  // Relies on nothing listening on this local port: the connect fails, no status arrives and the
  // error is again a connect error.
  Harness bad("http://127.0.0.1:1");
  bad.Start();
  ASSERT_TRUE(Eventually([&] { return bad.sub->Health().ReconnectCount >= 2; }));
  bad.Stop();
  auto badLogs = Lines(*bad.w, "SSE signal subscriber disconnected, reconnecting");
  ASSERT_FALSE(badLogs.empty());
  EXPECT_TRUE(HasPrefix(JsonString(badLogs[0].j, "error"), "SSE connect: ")) << badLogs[0].j.dump();
}

TEST(SSESubscriber, CloseLogsCounters) {
  Harness h("http://127.0.0.1:1");
  h.Make();
  EXPECT_TRUE(h.sub->Close());
  auto logs = Lines(*h.w, "SSE signal subscriber closing");
  ASSERT_EQ(logs.size(), 1u);
  // The default of -1 tells a missing field from a logged 0.
  EXPECT_EQ(JsonInt(logs[0].j, "work_received", -1), 0);
  EXPECT_EQ(JsonInt(logs[0].j, "cancel_received", -1), 0);
  EXPECT_EQ(JsonInt(logs[0].j, "reconnects", -1), 0);
}

}  // namespace
}  // namespace pellora::runner
