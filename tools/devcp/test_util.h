/*
 * Lets a test call the control plane over HTTP and watch its event stream. Api sends one blocking
 * request at a time and hands back the response, which J parses, while Fault fills in a rule for a
 * test to use. StreamReader runs a single streaming GET on its own thread and passes the status
 * and the lines to the test thread through two channels, so reads there wait with a timeout.
 */
#pragma once
// Small HTTP helpers for the devcp tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "tools/devcp/devcp.h"

namespace pellora::devcp::testing {

inline HttpClientOptions ClientOptions(std::optional<Duration> timeout, std::optional<Duration> header_timeout) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.response_header_timeout = header_timeout;
  return o;
}

struct Api {
  explicit Api(std::string b = "", std::string t = "") : base(std::move(b)), token(std::move(t)) {}
  std::string base;
  std::string token;  // sent as x-tarv-runner-token when set
  HttpClient client{ClientOptions(10s, std::nullopt)};

  HttpResponse Do(std::string method, const std::string& path, std::string body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = base + path;
    r.body = std::move(body);
    if (!token.empty()) r.headers.Set("x-tarv-runner-token", token);
    if (!r.body.empty()) r.headers.Set("content-type", "application/json");
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    auto res = client.Do(Context::Background(), r);
    EXPECT_TRUE(res.has_value()) << r.method << " " << path << ": " << (res ? "" : res.error().Text());
    // EXPECT_TRUE does not stop the test, so a failed request still returns a default response for
    // the caller to look at.
    return res ? *res : HttpResponse{};
  }
  HttpResponse Post(const std::string& path, std::string body = "") const { return Do("POST", path, std::move(body)); }
  HttpResponse Get(const std::string& path) const { return Do("GET", path); }
};

inline Json J(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << "not JSON: " << text;
  return j ? *j : Json();
}
inline Json J(const HttpResponse& r) { return J(r.body); }

inline FaultRule Fault(std::string path, int status = 0, int times = 1) {
  FaultRule f;
  f.path = std::move(path);
  f.status = status;
  f.times = times;
  return f;
}

// Reads a work-signal stream on its own thread, line by line.
class StreamReader {
 public:
  StreamReader(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    tg_.Go("test-sse", [this, url, headers] {
      // No overall timeout, as a stream may stay open for the whole test; only the wait for
      // headers is limited, to 10s.
      HttpClient client(ClientOptions(std::nullopt, 10s));
      HttpRequest r;
      r.url = url;
      r.headers.Set("Accept", "text/event-stream");
      for (const auto& [k, v] : headers) r.headers.Set(k, v);
      r.on_headers = [this](int status, const HttpHeaders&) { status_.TrySend(status); };
      r.on_body = [this](std::string_view chunk) {
        buf_.append(chunk);
        size_t nl;
        // A chunk can end in mid-line. After "data: a\nda" the line "data: a" is sent and "da"
        // stays in buf_ until its newline arrives.
        while ((nl = buf_.find('\n')) != std::string::npos) {
          lines_.TrySend(buf_.substr(0, nl));
          buf_.erase(0, nl + 1);
        }
        return true;
      };
      auto res = client.Do(ctx_.first, r);
      if (res) status_.TrySend(res->status);
      // Closing marks the end of the stream, after a failed request too, and lets Ended tell it
      // from a timeout.
      lines_.Close();
    });
  }
  // The thread uses this object's members, so cancel the request first, then wait for the thread
  // before they are destroyed.
  ~StreamReader() {
    ctx_.second();
    tg_.Wait();
  }

  // Gives 0 when no status arrives in time.
  int Status(Duration timeout = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    CancelOnExit g(cancel);
    return status_.Recv(ctx).value_or(0);
  }
  // The next line; nullopt at the end of the stream or after the timeout.
  std::optional<std::string> Line(Duration timeout = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    CancelOnExit g(cancel);
    return lines_.Recv(ctx);
  }
  // The next event (name, data), skipping comments and blank lines.
  std::optional<std::pair<std::string, std::string>> Event(Duration timeout = 10s) {
    std::string name;
    // The timeout starts afresh for each line, so comments and blank lines lengthen the total
    // wait.
    while (auto l = Line(timeout)) {
      if (l->rfind("event: ", 0) == 0) name = l->substr(7);
      // "event: ping" followed by "data: {}" gives ("ping", "{}"); without an event line the name
      // is empty.
      if (l->rfind("data: ", 0) == 0) return std::make_pair(name, l->substr(6));
    }
    return std::nullopt;
  }
  // True when the server closed the stream.
  bool Ended(Duration timeout = 10s) {
    // Discards the lines still queued, so read any that matter first.
    while (Line(timeout)) {
    }
    return lines_.Closed();
  }

 private:
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  Chan<int> status_{4};
  Chan<std::string> lines_{100000};
  std::string buf_;
  TaskGroup tg_;
};

}  // namespace pellora::devcp::testing
