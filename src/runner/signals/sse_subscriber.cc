/*
 * Keeps an HTTP event stream open to the control plane and turns its lines into wake-ups for the
 * work loop and cancels for single attempts. Run repeats ConnectAndReceive with a backoff; body
 * bytes pass from there through SSELineSplitter to HandleLine, where ReadSSELine pairs a data line
 * with the event name before it. The atomic counters and the last receipt time feed Health, Close
 * and the disconnect record. An attempt has to be watched before its cancel arrives, or the cancel
 * is dropped.
 */
#include "runner/signals/sse_subscriber.h"

#include "base/backoff.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace pellora::runner {

// cancelRouter_ takes its logger from opts_, since the parameter has been moved from by then; this
// needs opts_ declared before cancelRouter_ in the class.
SSESignalSubscriber::SSESignalSubscriber(Config cfg, std::function<std::string()> tokenProvider,
                                         SSESignalSubscriberOptions opts)
    : cfg_(std::move(cfg)),
      tokenProvider_(std::move(tokenProvider)),
      opts_(std::move(opts)),
      cancelRouter_(opts_.logger) {
  if (!opts_.clock) opts_.clock = &SystemClock::Instance();
  if (opts_.MaxLineBytes < 2) opts_.MaxLineBytes = 2;
}

std::string SSESignalSubscriber::buildURL() const {
  // Blanks go first, as one after a trailing slash would stop the loop below: a base ending in "//
  // " loses the blank and then both slashes.
  std::string base(TrimSpace(cfg_.ControlPlaneURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/runners/" + PathEscape(TrimSpace(cfg_.WorkSignalSSERunnerID)) + "/work-signals";
}

// Drops a signal only when it clearly names another project: with project "p1", a projectId of "
// p1 " is accepted and "P1" or "p2" dropped, while data that is no JSON object or has a blank
// projectId passes.
bool SSESignalSubscriber::shouldAcceptWorkSignal(std::string_view data) const {
  std::string_view project = TrimSpace(cfg_.RunnerProjectID);
  if (project.empty() || project == "*") return true;
  auto j = ParseJson(data);
  if (!j || !j->is_object()) return true;  // not a document we can filter on
  // raw must outlive signalProject, which is a view into it.
  const std::string raw = JsonString(*j, "projectId");
  std::string_view signalProject = TrimSpace(raw);
  if (signalProject.empty()) return true;
  return signalProject == project;
}

// Lines before an overlong one have already been passed on when this fails. A failure inside the
// loop also leaves them in buf_, so a splitter that has failed must not be fed again.
Status SSELineSplitter::Feed(std::string_view chunk, const std::function<void(std::string_view)>& onLine) {
  buf_.append(chunk);
  size_t start = 0;
  while (true) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    if (nl - start + 1 > max_line_bytes_) return Fail("line too long");
    std::string_view line(buf_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    start = nl + 1;
  }
  // Erased only after the loop, because the views given to onLine point into buf_.
  buf_.erase(0, start);
  // The LF still to come counts too: with a limit of 8, eight pending bytes can only become a line
  // of nine. This also bounds buf_ between calls when no LF arrives.
  if (buf_.size() >= max_line_bytes_) return Fail("line too long");
  return {};
}

void SSELineSplitter::Finish(const std::function<void(std::string_view)>& onLine) {
  if (buf_.empty()) return;
  std::string rest = std::move(buf_);
  buf_.clear();
  std::string_view line(rest);
  if (line.back() == '\r') line.remove_suffix(1);
  onLine(line);
}

SSELine ReadSSELine(std::string_view line, std::string& event) {
  SSELine out;
  if (line.empty()) {
    event.clear();
  } else if (line.front() == ':') {
    out.receipt = true;
  } else if (HasPrefix(line, "event: ")) {
    event = std::string(line.substr(7));
  } else if (HasPrefix(line, "data: ")) {
    out.receipt = true;
    out.has_data = true;
    out.event = std::move(event);
    out.data = line.substr(6);
    event.clear();
  }
  return out;
}

Result<SSECancelEvent> DecodeSSECancelEvent(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("not a JSON object");
  auto id = JsonOptString(*j, "attemptId");
  if (!id) return Fail(id.error());
  auto reason = JsonOptString(*j, "reason");
  if (!reason) return Fail(reason.error());
  return SSECancelEvent{std::string(TrimSpace(id->value_or(""))), reason->value_or("")};
}

void SSESignalSubscriber::HandleCancelEvent(std::string_view data) {
  auto cancel = DecodeSSECancelEvent(data);
  if (!cancel) {
    opts_.logger.Warn("SSE signal subscriber: invalid cancel event", {{"error", cancel.error()}});
    return;
  }
  if (!cancelRouter_.routeCancel(cancel->attempt_id)) return;
  cancelReceived_.fetch_add(1);
  opts_.logger.Info("SSE signal subscriber: canceling attempt",
                    {{"attempt_id", cancel->attempt_id}, {"reason", cancel->reason}});
}

// The receipt is marked before any filtering, so signals for other projects and unknown events
// still keep Health connected.
void SSESignalSubscriber::HandleLine(std::string_view line, std::string& event) {
  SSELine l = ReadSSELine(line, event);
  if (l.receipt) MarkReceipt();
  if (!l.has_data) return;
  if (l.event == "work_available") {
    if (shouldAcceptWorkSignal(l.data)) {
      workReceived_.fetch_add(1);
      workCh_.Notify();
    }
  } else if (l.event == "attempt_canceled") {
    HandleCancelEvent(l.data);
  }
}

Error SSESignalSubscriber::ConnectAndReceive(const Context& ctx) {
  const std::string url = buildURL();
  auto parsed = ParseURL(url);
  if (!parsed) return Wrap(parsed.error(), "build SSE request");
  if (parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Wrap(Errorf("unsupported URL {}", Quote(RedactedURL(url))), "build SSE request");
  }

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Cache-Control", "no-cache");
  std::string bearer = tokenProvider_ ? std::string(TrimSpace(tokenProvider_())) : std::string();
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  std::string runnerToken(TrimSpace(cfg_.ControlPlaneToken));
  if (!runnerToken.empty()) req.headers.Set("x-tarv-runner-token", runnerToken);

  int status = 0;
  // Splitter and event name live for one connection: half a line or a name without its data is not
  // carried into the next stream.
  SSELineSplitter lines(opts_.MaxLineBytes);
  std::string event;  // current event name
  std::optional<Error> readErr;
  auto onLine = [&](std::string_view line) { HandleLine(line, event); };

  req.on_headers = [&](int s, const HttpHeaders&) {
    status = s;
    if (s != 200) return;
    MarkReceipt();
    if (consecutiveInstant_.load() < 3) opts_.logger.Info("SSE signal subscriber connected", {{"url", RedactedURL(url)}});
  };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200 || ctx.Done()) return false;
    if (auto st = lines.Feed(chunk, onLine); !st) {
      readErr = st.error();
      return false;
    }
    return true;
  };

  // A fresh client per connection; the stream itself has no time limit.
  HttpClient client(HttpClientOptions{.response_header_timeout = opts_.ResponseHeaderTimeout});
  auto r = client.Do(ctx, req);
  // The order decides which error is reported: a cancelled context first, then a missing or wrong
  // status, then the splitter's failure ahead of the client's own result.
  if (auto e = ctx.Err()) return *e;
  if (status == 0 && r) status = r->status;
  if (status == 0) return Wrap(r ? Error("no response") : r.error(), "SSE connect");
  if (status != 200) return Errorf("SSE connect: unexpected status {}", status);
  if (readErr) return Wrap(*readErr, "SSE stream read");
  if (!r) return Wrap(r.error(), "SSE stream read");
  // Reached only after a clean end, so an unterminated last line is not used when the read failed.
  lines.Finish(onLine);
  return Error("SSE stream closed by server");
}

Status SSESignalSubscriber::Run(const Context& ctx) {
  Backoff backoff(opts_.InitialBackoff, opts_.MaxBackoff);
  while (true) {
    if (auto e = ctx.Err()) return Fail(*e);
    SteadyTime started = SteadyNow();
    Error err = ConnectAndReceive(ctx);
    // Checked before counting, so a shutdown is not recorded as a reconnect.
    if (auto e = ctx.Err()) return Fail(*e);

    uint64_t reconnects = reconnects_.fetch_add(1) + 1;
    int64_t instant;
    if (SteadyNow() - started >= opts_.InstantThreshold) {
      consecutiveInstant_.store(0);
      instant = 0;
      backoff.Reset();
    } else {
      instant = consecutiveInstant_.fetch_add(1) + 1;
    }
    LogLevel level = LogLevel::kWarn;
    // Instant failures 1 to 3 in a row warn and 4 to 10 are info; after that 20, 30 and so on are
    // info and the rest debug. A connection that held gives 0 and warns.
    if (instant > 10) {
      level = instant % 10 == 0 ? LogLevel::kInfo : LogLevel::kDebug;
    } else if (instant > 3) {
      level = LogLevel::kInfo;
    }
    opts_.logger.Log(level, "SSE signal subscriber disconnected, reconnecting",
                     {{"error", err},
                      {"reconnects", reconnects},
                      {"consecutive_instant", instant},
                      {"work_received", workReceived_.load()},
                      {"cancel_received", cancelReceived_.load()},
                      {"backoff", backoff.Peek()}});
    workCh_.Notify();  // poll once after any gap in which signals could have been missed
    if (!ctx.Sleep(backoff.Next())) return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

// Connected means a recent receipt, not an open socket: a silent stream turns false after the
// window, and a dropped one may read true until then.
SignalHealth SSESignalSubscriber::Health() const {
  SignalHealth h;
  h.Driver = "sse";
  h.ReconnectCount = reconnects_.load();
  h.LastReceivedAt = lastReceivedAt_.Last();
  h.Connected = lastReceivedAt_.Within(opts_.clock->Now(), opts_.ConnectedWindow);
  return h;
}

Status SSESignalSubscriber::Close() {
  opts_.logger.Info("SSE signal subscriber closing", {{"work_received", workReceived_.load()},
                                                      {"cancel_received", cancelReceived_.load()},
                                                      {"reconnects", reconnects_.load()}});
  return {};
}

void SSESignalSubscriber::UnwatchAttempt(const std::string& attemptID) { cancelRouter_.unwatchAttempt(attemptID); }

CancelQueue SSESignalSubscriber::WatchAttempt(const std::string& attemptID) {
  return cancelRouter_.watchAttempt(attemptID);
}

}  // namespace pellora::runner
