// The panel page in headless Chromium against a small fake panel API that serves the page built
// into the agent, canned states that follow the page's actions, and a live attempt log. The
// browser side (panel_page.mjs) checks what a user sees and that every request stays on the
// page's origin with the token; this side checks what reached the server.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/panel/panel_page.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "browser/browser_env.h"

namespace pellora::testsupport {
namespace {

// Serves the panel page to a real browser, then compares what the server recorded with the
// expected user actions. FakePanelAPI answers the page's calls from a few flags (running, cloud,
// concurrency) and appends actions, changes, refusals and unrouted requests to vectors, which the
// test reads once the Node driver has exited. Handlers, log streams and accessors share this state
// under mu_, which is not recursive, so code holding it must not call Record, Copy or State. New
// log lines go into log_ and wake the open streams, each of which keeps its own position.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kAttemptID[] = "att-1";

void ApplyPanelHeaders(ServerResponse& resp) {
  resp.SetHeader("cache-control", "no-store");
  resp.SetHeader("pragma", "no-cache");
  resp.SetHeader("referrer-policy", "no-referrer");
  resp.SetHeader("x-content-type-options", "nosniff");
  resp.SetHeader("x-frame-options", "DENY");
  // connect-src 'self' makes the browser itself block fetches and event streams to other origins,
  // while inline script and styles stay allowed.
  resp.SetHeader("content-security-policy",
                 "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' "
                 "'unsafe-inline'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

// Takes no lock, so handlers may call it, and Refuse, while they hold mu_.
void WriteJSON(ServerResponse& resp, int status, const OrderedJson& body) {
  ApplyPanelHeaders(resp);
  resp.status = status;
  resp.SetContent(DumpJson(body) + "\n", "application/json");
}

void Refuse(ServerResponse& resp, int status, const std::string& text) {
  WriteJSON(resp, status, OrderedJson{{"ok", false}, {"error", text}});
}

// The panel API as far as the page uses it, with just enough state to follow its actions.
class FakePanelAPI {
 public:
  FakePanelAPI() {
    // Gives the log a line with index 0, so lines added through /_test/log start at index 1.
    log_.push_back(LogLineJSON("stdout", "starting build"));
    auto page = [](const ServerRequest&, ServerResponse& resp) {
      ApplyPanelHeaders(resp);
      resp.SetContent(std::string(agent::PanelPageHTML()), "text/html; charset=utf-8");
    };
    server_.Handle("", "/", page);
    server_.Handle("", "/panel", page);
    // Registered ahead of the API routes it overlaps, so this depends on the server preferring the
    // more specific pattern; if the first match won, API calls would end here as 404s. Anything
    // that lands here also fails the test, which expects Unrouted() to be empty.
    server_.Handle("", "/*", [this](const ServerRequest& req, ServerResponse& resp) {
      Record(unrouted_, req.method + " " + req.path);
      ApplyPanelHeaders(resp);
      resp.status = 404;
      resp.SetContent("404 page not found\n", "text/plain; charset=utf-8");
    });
    server_.Handle("", "/api/state", [this](const ServerRequest& req, ServerResponse& resp) {
      if (Authorized(req, resp)) WriteJSON(resp, 200, State());
    });
    server_.Handle("POST", "/api/action", [this](const ServerRequest& req, ServerResponse& resp) {
      if (Authorized(req, resp)) Action(req, resp);
    });
    server_.Handle("PATCH", "/api/config", [this](const ServerRequest& req, ServerResponse& resp) {
      if (!Authorized(req, resp)) return;
      auto body = ParseJson(req.body);
      // The body must parse, the field must be readable as an integer and it must be present
      // before the range 1 to 8 is tested. A missing field, 0 or 9 gets a 400 and leaves no trace
      // in concurrency_changes_.
      auto value = body ? JsonOptInt(*body, "concurrency") : Result<std::optional<int64_t>>(std::nullopt);
      if (!body || !value || !*value || **value < 1 || **value > 8) return Refuse(resp, 400, "invalid concurrency");
      std::lock_guard l(mu_);
      concurrency_changes_.push_back(**value);
      concurrency_ = static_cast<int>(**value);
      WriteJSON(resp, 200, OrderedJson{{"ok", true}});
    });
    server_.Handle("GET", "/api/logs/*", [this](const ServerRequest& req, ServerResponse& resp) {
      if (!Authorized(req, resp)) return;
      if (req.path != std::string("/api/logs/") + kAttemptID + "/stream") {
        return Refuse(resp, 404, "no active log buffer for attempt");
      }
      // After the line the viewer names, as the agent does.
      size_t from = 0;
      if (std::string last(TrimSpace(req.Header("Last-Event-ID"))); !last.empty()) {
        auto n = ParseInt64(last);
        if (!n || *n < 0) return Refuse(resp, 400, "invalid last event id");
        // The header holds the index of the last line received, so reading resumes one further: 4
        // gives from = 5. Without the header from stays 0 and the held log is replayed from its
        // start.
        from = static_cast<size_t>(*n) + 1;
      }
      ApplyPanelHeaders(resp);
      resp.StartEventStream(
          [this, from](const ServerRequest&, EventStreamWriter& w, const Context& ctx) { StreamLog(w, ctx, from); });
    });
    // Test controls, called by the driver script (never by the page).
    server_.Handle("POST", "/_test/log", [this](const ServerRequest& req, ServerResponse& resp) {
      AppendLog(LogLineJSON(req.Param("stream").empty() ? "stdout" : req.Param("stream"), req.Param("text")), false);
      resp.SetContent("ok", "text/plain");
    });
    server_.Handle("POST", "/_test/runs-error", [this](const ServerRequest&, ServerResponse& resp) {
      std::lock_guard l(mu_);
      // Stays set for the rest of the run: from here on State() sends null for recentRuns along
      // with this text.
      runs_error_ = "fetch recent runs: status 500";
      resp.SetContent("ok", "text/plain");
    });
    // From now on every log stream is broken off after `lines` lines, halfway through the next
    // one; the open ones are cut at once. lines=0 ends the cutting (open streams stay).
    server_.Handle("POST", "/_test/log-cut", [this](const ServerRequest& req, ServerResponse& resp) {
      {
        std::lock_guard l(mu_);
        // Missing, unreadable and negative counts all become 0, the value that ends the cutting.
        cut_after_ = static_cast<size_t>(std::max<int64_t>(0, ParseInt64(req.Param("lines")).value_or(0)));
        // Streams compare this number with the one they saw on opening, so raising it cuts those
        // already open.
        if (cut_after_ != 0) ++cut_round_;
        // Wakes streams idling in WaitFirst, which would otherwise notice the cut only after their
        // 15 s wait.
        for (auto* v : viewers_) v->Notify();
      }
      resp.SetContent("ok", "text/plain");
    });
    server_.Handle("POST", "/_test/log-done", [this](const ServerRequest&, ServerResponse& resp) {
      AppendLog("", true);
      resp.SetContent("ok", "text/plain");
    });
  }

  Status Start() {
    if (auto st = server_.Listen(); !st) return st;
    return server_.Start();
  }
  // Authorized compares the Origin header with this string exactly, so another spelling of the
  // same host is refused.
  std::string BaseURL() const { return "http://" + server_.Addr(); }

  std::vector<std::string> Actions() { return Copy(actions_); }
  std::vector<int64_t> ConcurrencyChanges() {
    std::lock_guard l(mu_);
    return concurrency_changes_;
  }
  std::vector<std::string> Unrouted() { return Copy(unrouted_); }
  std::vector<std::string> Refusals() { return Copy(refusals_); }

 private:
  void Record(std::vector<std::string>& into, std::string what) {
    std::lock_guard l(mu_);
    into.push_back(std::move(what));
  }
  // The reference names a member whose contents are read only once the lock is held, so the result
  // is a consistent snapshot even while handlers append.
  std::vector<std::string> Copy(const std::vector<std::string>& from) {
    std::lock_guard l(mu_);
    return from;
  }

  bool Authorized(const ServerRequest& req, ServerResponse& resp) {
    std::string origin = std::string(TrimSpace(req.Header("origin")));
    // Browsers leave Origin off plain same-origin GETs, so an empty value passes and the token
    // check below decides alone.
    if (!origin.empty() && origin != BaseURL()) {
      Record(refusals_, "origin " + origin);
      Refuse(resp, 403, "origin not allowed");
      return false;
    }
    if (TrimSpace(req.Header("x-pellora-panel-token")) != kToken) {
      Record(refusals_, "token on " + req.method + " " + req.path);
      Refuse(resp, 401, "invalid panel session token");
      return false;
    }
    return true;
  }

  void Action(const ServerRequest& req, ServerResponse& resp) {
    auto body = ParseJson(req.body);
    if (!body || !body->is_object()) return Refuse(resp, 400, "invalid action payload");
    std::string action = JsonString(*body, "action");
    std::string target = JsonString(*body, "target");
    // Comes ahead of the lock below because Record takes mu_ itself. An action is noted even if it
    // is then refused, which is why open_logs is in the expected list although it gets a 500.
    Record(actions_, target.empty() ? action : action + " " + target);
    std::lock_guard l(mu_);
    if (action == "stop") {
      running_ = false;
    } else if (action == "start") {
      running_ = true;
    } else if (action == "switch_target" && (target == "local" || target == "cloud")) {
      cloud_ = target == "cloud";
    } else if (action == "open_logs") {
      return Refuse(resp, 500, "open logs action unavailable");
    }
    // Actions without a branch above, such as cloud_login, change no state and still succeed.
    WriteJSON(resp, 200, OrderedJson{{"ok", true}});
  }

  static std::string LogLineJSON(const std::string& stream, const std::string& text) {
    return DumpJson(
        OrderedJson{{"time", FormatRFC3339Nano(std::chrono::system_clock::now())}, {"stream", stream}, {"text", text}});
  }

  // With done set the line is ignored and the log is closed for good; nothing sets log_done_ back.
  void AppendLog(std::string line, bool done) {
    std::vector<WakeQueue*> viewers;
    {
      std::lock_guard l(mu_);
      if (done) {
        log_done_ = true;
      } else {
        log_.push_back(std::move(line));
      }
      viewers.assign(viewers_.begin(), viewers_.end());
      // Notified under mu_: StreamLog takes its queue, a local variable, out of viewers_ under the
      // same lock, so no pointer used here can outlive its queue.
      for (auto* v : viewers) v->Notify();
    }
  }

  // Every held line from `from` on, then live ones, then "done" once the log is closed; each line's
  // event id is its index.
  void StreamLog(EventStreamWriter& w, const Context& ctx, size_t from) {
    WakeQueue wake;
    int round;
    {
      std::lock_guard l(mu_);
      // Registered before the first read of log_, so a line appended between that read and the
      // wait still wakes this stream.
      viewers_.insert(&wake);
      round = cut_round_;
    }
    size_t next = from, sent = 0;
    while (true) {
      std::vector<std::string> lines;
      bool done = false, cut = false;
      size_t first;
      {
        std::lock_guard l(mu_);
        // A position past the end of the log is pulled back to the end, so the range stays valid
        // and only new lines follow.
        first = std::min(next, log_.size());
        lines.assign(log_.begin() + static_cast<std::ptrdiff_t>(first), log_.end());
        next = log_.size();
        done = log_done_;
        if (cut_round_ != round) {
          cut = true;  // armed after this stream opened: cut it now
        } else if (cut_after_ != 0 && sent + lines.size() > cut_after_) {
          cut = true;
          lines.resize(cut_after_ - sent + 1);
        }
      }
      bool ok = true;
      for (size_t i = 0; ok && i < lines.size(); ++i) {
        // first + i is the index in the whole log, not in this batch, so a reconnecting viewer can
        // name it in Last-Event-ID.
        std::string event = EventText("log", lines[i], std::to_string(first + i));
        // Half an event lacks the blank line that ends it, so an event stream reader discards it
        // and its last id stays at the line before. The reconnect then has to bring this line
        // whole.
        if (cut && i + 1 == lines.size()) {
          (void)w.Write(event.substr(0, event.size() / 2));
          ok = false;
        } else {
          ok = w.Write(event);
          ++sent;
        }
      }
      if (cut) break;
      // Sent only after the held lines have gone out, and not after a cut or a failed write, so a
      // broken stream does not look finished.
      if (ok && done) w.Event("done", "{}");
      if (!ok || done) break;
      int got = WaitFirst(ctx, {&wake}, 15s);
      if (got == kWaitDone) break;
      // The comment gives an idle connection some traffic, and a failed write shows that the
      // viewer has gone.
      if (got == kWaitTimeout && !w.Comment("keepalive")) break;
    }
    std::lock_guard l(mu_);
    // Has to happen before wake goes out of scope; the loop is left only by break, so each exit
    // passes here.
    viewers_.erase(&wake);
  }

  OrderedJson State() {
    std::lock_guard l(mu_);
    std::string now = FormatRFC3339Nano(std::chrono::system_clock::now());
    // The cloud target counts as not running whatever running_ says. running_ itself is kept, so
    // switching back to local brings the earlier state back.
    bool running = running_ && !cloud_;
    OrderedJson runs = OrderedJson::array();
    // This name has to appear as literal text: inserted as HTML, its onerror handler would run and
    // set window.__pwned.
    runs.push_back({{"id", "run-7"},
                    {"workflowName", "<img src=x onerror=\"window.__pwned=1\">deploy & <b>release</b>"},
                    {"status", "SUCCEEDED"},
                    {"updatedAt", now}});
    runs.push_back({{"id", "run-6"}, {"workflowName", "nightly-tests"}, {"status", "FAILED"}, {"updatedAt", now}});
    runs.push_back({{"id", "run-5"}, {"workflowName", "publish-docs"}, {"status", "RUNNING"}, {"updatedAt", now}});
    OrderedJson s;
    s["appName"] = "Pellora Agent";
    s["state"] = running ? "running" : "stopped";
    s["stateDetail"] = "retry 1/3";
    s["health"] = cloud_ ? "cloud health checks run on demand" : "healthy";
    s["runnerId"] = "3f6c2a1e-9b7d-4c55-8e21-0a9d4b7c6e12";
    s["lastRegistrationAt"] = now;
    s["target"] = cloud_ ? "Cloud" : "Local";
    s["targetStatus"] = cloud_ ? "login required" : "this machine";
    s["targetApiUrl"] = cloud_ ? "https://api.pellora.example" : "http://127.0.0.1:8080";
    s["targetConsoleUrl"] = cloud_ ? "https://console.pellora.example" : "http://127.0.0.1:8080";
    s["updatedAt"] = now;
    s["autoRestartAttempts"] = 1;
    s["autoRestartMax"] = 3;
    s["autoRestartExhausted"] = false;
    s["authRequired"] = cloud_;
    if (cloud_) s["authMessage"] = "status=401 unauthorized";
    s["hostCpuPercent"] = 23.4;
    s["hostMemoryPercent"] = 61.25;
    s["agentCpuPercent"] = 0.8;
    // 42 x 1048576 bytes, in step with the 42.0MiB text below and with the last agentRssTrend
    // sample.
    s["agentRssBytes"] = 44040192;
    s["memoryTotalBytes"] = 17179869184ULL;
    s["agentRssText"] = "42.0MiB";
    s["memoryTotalText"] = "16.0GiB";
    s["processGoroutines"] = 17;
    if (runs_error_.empty()) {
      s["recentRuns"] = runs;
    } else {
      s["recentRuns"] = nullptr;
      s["recentRunsError"] = runs_error_;
    }
    s["configSummary"] = "OK";
    s["configProject"] = "default";
    s["configPool"] = "default";
    s["configMode"] = "container";
    s["configCapabilities"] = "docker";
    s["hostCpuTrend"] = {0, 50, 100};
    s["hostMemoryTrend"] = {58.2, 59.0, 60.4, 61.1, 60.7, 61.25};
    // array() spells out that a single sample is still a list.
    s["agentCpuTrend"] = OrderedJson::array({0.8});
    s["agentRssTrend"] = {40894464.0, 42991616.0, 44040192.0};
    s["canStart"] = !running;
    s["canStop"] = running;
    s["agentStatus"] = cloud_ ? "sign in to cloud" : (running ? "connected as 3f6c2a1e" : "stopped");
    s["controlPlaneState"] = cloud_ ? "unauthorized" : (running ? "connected" : "reachable");
    s["controlPlaneConnected"] = running;
    s["controlPlaneCheckedAt"] = now;
    s["isCloudTarget"] = cloud_;
    s["localAvailable"] = true;
    s["containerRuntime"] = "podman";
    s["concurrency"] = concurrency_;
    s["concurrencyMax"] = concurrency_;
    s["activeWorkers"] = running ? 1 : 0;
    // The key is left out altogether when nothing runs, so the page has to cope without it.
    if (running) {
      s["activeTasks"] = OrderedJson::array({{{"attemptId", kAttemptID},
                                              {"runId", "run-5"},
                                              {"nodeId", "build-image"},
                                              {"image", "docker.io/library/busybox:latest"},
                                              {"startedAt", now},
                                              {"elapsedSecs", 75.9},
                                              {"cpuPercent", 0},
                                              {"memoryMb", 0},
                                              {"memoryLimitMb", 0}}});
    }
    return s;
  }

  HttpServer server_;
  std::mutex mu_;
  bool running_ = true;
  bool cloud_ = false;
  int concurrency_ = 2;
  std::vector<std::string> log_;  // JSON of each line
  bool log_done_ = false;
  std::string runs_error_;
  // Points at queues local to running StreamLog calls; the set does not own them.
  std::set<WakeQueue*> viewers_;
  size_t cut_after_ = 0;  // lines per log stream before it is cut; 0: never
  int cut_round_ = 0;
  std::vector<std::string> actions_;
  std::vector<int64_t> concurrency_changes_;
  std::vector<std::string> unrouted_;
  std::vector<std::string> refusals_;
};

TEST(PanelPageBrowser, DashboardActionsAndLiveLog) {
  PELLORA_REQUIRE_BROWSER();
  FakePanelAPI api;
  ASSERT_TRUE(api.Start());
  std::filesystem::create_directories(PELLORA_BROWSER_OUT);

  ProcessOptions o;
  o.argv = {"node", BrowserDir() + "/panel_page.mjs", api.BaseURL(), kToken, PELLORA_BROWSER_OUT};
  o.timeout = 180s;
  ProcessResult r = RunProcess(Context::Background(), o);
  // Printed before the check, so the driver's output is seen on success as well.
  std::cout << r.stdout_data << r.stderr_data;
  ASSERT_TRUE(r.ok()) << "the browser checks failed: " << r.error->Text() << "\n" << r.stderr_data;

  // Compared as a whole, order included, so a repeated or extra action fails too.
  EXPECT_EQ(api.Actions(), (std::vector<std::string>{"stop", "start", "switch_target cloud", "cloud_login",
                                                     "switch_target local", "open_logs"}));
  // The slider set by value, then dragged to another value and released there.
  auto changes = api.ConcurrencyChanges();
  // Exactly two: the drag has to send one change on release, not one for each value it passes.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], 5);
  EXPECT_NE(changes[1], 5);
  EXPECT_EQ(api.Unrouted(), std::vector<std::string>{}) << "the page asked for something it does not need";
  // Covers the origin and token checks only; other refusals, such as the 500 for open_logs, are
  // not recorded there.
  EXPECT_EQ(api.Refusals(), std::vector<std::string>{});
  std::cout << "screenshots in " << PELLORA_BROWSER_OUT << "\n";
}

}  // namespace
}  // namespace pellora::testsupport
