#include "agent/panel/panel_server.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include "agent/panel/panel_page.h"
#include "agent/panel/panel_requests.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/self.h"

namespace pellora::agent {

namespace {

constexpr char kTokenHeader[] = "x-pellora-panel-token";
constexpr char kStateTopic[] = "state";
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
constexpr char kLogPathError[] = "expected /api/logs/{attemptID}/stream";
// A reconnecting viewer names the last line it has; the stream goes on after it.
constexpr char kLastEventIDHeader[] = "Last-Event-ID";
// One read of a log backlog: a slow viewer holds at most this much of it besides its stream's
// queue.
constexpr size_t kLogSliceLines = 512;
constexpr size_t kLogSliceBytes = 256 << 10;
// Events are queued in pieces of about this size.
constexpr size_t kLogWriteBytes = 64 << 10;
constexpr char kDiscoveryDir[] = ".pellora";
constexpr char kPidFile[] = "agent.pid";
constexpr char kTokenFile[] = "panel_token";

// On every answer the server sends, its own refusals (413, 503 at shutdown, 500) included;
// a route that sets one of these itself keeps its own value.
HttpHeaders PanelResponseHeaders() {
  HttpHeaders h;
  h.Set("cache-control", "no-store");
  h.Set("pragma", "no-cache");
  h.Set("referrer-policy", "no-referrer");
  h.Set("x-content-type-options", "nosniff");
  h.Set("x-frame-options", "DENY");
  h.Set("content-security-policy", kContentSecurityPolicy);
  return h;
}

// JSON text with <, > and & escaped. Outside strings JSON never holds these characters, so
// replacing them byte by byte keeps the document valid.
std::string HtmlSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void WriteJSONText(ServerResponse& res, int status, std::string_view json) {
  res.status = status;
  std::string body = HtmlSafe(json);
  body += '\n';
  res.SetContent(std::move(body), "application/json");
}

void WriteJSON(ServerResponse& res, int status, const OrderedJson& v) { WriteJSONText(res, status, DumpJson(v)); }

void Refuse(ServerResponse& res, int status, std::string_view text) {
  OrderedJson v = OrderedJson::object();
  v["ok"] = false;
  v["error"] = std::string(text);
  WriteJSON(res, status, v);
}

void Succeed(ServerResponse& res) { WriteJSON(res, 200, OrderedJson{{"ok", true}}); }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The host of an origin without port, trimmed and lower-cased; nullopt when it does not parse.
std::optional<URL> ParseOrigin(std::string_view origin) {
  auto u = ParseURL(origin);
  if (!u) return std::nullopt;
  return *u;
}

std::string OriginHost(const URL& u) { return ToLower(TrimSpace(u.Hostname())); }

bool IsLoopbackHost(std::string_view host) { return host == "::1" || host == "127.0.0.1" || host == "localhost"; }

// The request target's path as sent (escapes kept) after `prefix`; nullopt when the raw path
// does not start with it (an escaped slash in the prefix, for one).
std::optional<std::string> RawRest(const ServerRequest& req, std::string_view prefix) {
  std::string_view raw = req.target;
  if (auto q = raw.find('?'); q != std::string_view::npos) raw = raw.substr(0, q);
  if (!raw.starts_with(prefix)) return std::nullopt;
  return std::string(raw.substr(prefix.size()));
}

// One decoded path segment that names an attempt or a run: no slash (an encoded one would
// otherwise pass) and no dot segment.
std::optional<std::string> PathSegmentID(std::string_view raw) {
  auto id = PathUnescape(raw);
  if (!id || id->empty() || *id == "." || *id == ".." || id->find('/') != std::string::npos) return std::nullopt;
  return *id;
}

// A stream answer's headers; the engine sets the content type, and "no-cache" unless the route
// set a cache rule of its own.
void SetStreamHeaders(ServerResponse& res) {
  res.SetHeader("Connection", "keep-alive");
  res.SetHeader("X-Accel-Buffering", "no");
}

// Fires every `interval` from its start, like a ticker: events in between do not delay it.
class KeepaliveTicker {
 public:
  explicit KeepaliveTicker(Duration interval)
      : interval_(std::max<Duration>(interval, 1ms)), next_(SteadyNow() + interval_) {}
  Duration Remaining() const { return std::max<Duration>(next_ - SteadyNow(), Duration::zero()); }
  bool Due() const { return SteadyNow() >= next_; }
  void Advance() {
    next_ += interval_;
    if (const auto now = SteadyNow(); next_ <= now) next_ = now + interval_;
  }

 private:
  Duration interval_;
  SteadyTime next_;
};

}  // namespace

// ---- event hub

PanelSubscription::PanelSubscription(PanelSubscription&& o) noexcept
    : hub_(std::exchange(o.hub_, nullptr)), topic_(std::move(o.topic_)), queue_(std::move(o.queue_)) {}

PanelSubscription& PanelSubscription::operator=(PanelSubscription&& o) noexcept {
  if (this != &o) {
    Unsubscribe();
    hub_ = std::exchange(o.hub_, nullptr);
    topic_ = std::move(o.topic_);
    queue_ = std::move(o.queue_);
  }
  return *this;
}

void PanelSubscription::Unsubscribe() {
  if (hub_ != nullptr) hub_->Remove(topic_, queue_);
  hub_ = nullptr;
}

PanelSubscription PanelEventHub::Subscribe(const std::string& topic) {
  PanelSubscription s;
  s.hub_ = this;
  s.topic_ = topic;
  std::lock_guard l(mu_);
  topics_[topic].insert(s.queue_);
  return s;
}

void PanelEventHub::Notify(const std::string& topic) {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  for (const auto& q : it->second) q->Notify();
}

size_t PanelEventHub::Subscribers(const std::string& topic) const {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  return it == topics_.end() ? 0 : it->second.size();
}

void PanelEventHub::Remove(const std::string& topic, const std::shared_ptr<WakeQueue>& q) {
  std::lock_guard l(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  it->second.erase(q);
  if (it->second.empty()) topics_.erase(it);
}

// ---- helpers

Result<std::string> NewRandomToken(size_t n) {
  auto t = RandomHex(n);
  if (!t) return Fail(Wrap(t.error(), "generate random token"));
  return t;
}

bool IsAllowedPanelOrigin(std::string_view origin) {
  origin = TrimSpace(origin);
  if (origin.empty()) return true;
  auto u = ParseOrigin(origin);
  return u && IsLoopbackHost(OriginHost(*u));
}

bool IsAllowedTrayConnectOrigin(std::string_view origin, std::string_view console_url, std::string_view web_domain) {
  auto u = ParseOrigin(TrimSpace(origin));
  if (!u) return false;
  const std::string host = OriginHost(*u);
  if (host.empty()) return false;
  if (IsLoopbackHost(host)) return true;
  if (u->scheme != "https") return false;
  if (auto c = ParseURL(TrimSpace(console_url)); c && !OriginHost(*c).empty() && host == OriginHost(*c)) return true;
  const std::string domain = ToLower(TrimSpace(web_domain));
  if (domain.empty()) return false;
  return host == domain || host.ends_with("." + domain);
}

// ---- server

class AgentPanelServer::StreamSlot {
 public:
  StreamSlot(std::atomic<size_t>* open, WakeQueue* ended) : open_(open), ended_(ended) {}
  ~StreamSlot() {
    open_->fetch_sub(1);
    ended_->Notify();
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  std::atomic<size_t>* open_;
  WakeQueue* ended_;
};

AgentPanelServer::AgentPanelServer(Logger logger, PanelCallbacks cb, PanelServerOptions o, std::string token)
    : logger_(std::move(logger)), cb_(std::move(cb)), o_(std::move(o)), session_token_(std::move(token)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  closing_ = ctx;
  close_ = cancel;
}

AgentPanelServer::~AgentPanelServer() {
  (void)Close(1s);  // an error is logged by Close
  http_.reset();    // joins every handler and stream before the members they use go
}

Result<std::unique_ptr<AgentPanelServer>> StartAgentPanelServer(const Logger* logger, PanelCallbacks cb,
                                                                PanelServerOptions o) {
  auto token = NewRandomToken(24);
  if (!token) return Fail(Wrap(token.error(), "generate panel session token"));
  std::unique_ptr<AgentPanelServer> s(
      new AgentPanelServer(logger != nullptr ? *logger : DefaultLogger(), std::move(cb), std::move(o), *token));
  HttpServerOptions ho;
  ho.host = "127.0.0.1";
  ho.port = 0;
  ho.read_header_timeout = 5s;
  ho.max_request_body_bytes = kMaxPanelBodyBytes;
  // A stream thread for every stream slot: the slots bound streams with the panel's own
  // refusal before the engine's would.
  ho.stream_threads = std::max<size_t>(1, s->o_.max_streams);
  ho.max_stream_buffer = s->o_.max_stream_buffer;
  ho.stream_stall_limit = s->o_.stream_stall_limit;
  ho.default_headers = PanelResponseHeaders();
  s->http_ = std::make_unique<HttpServer>(ho);
  s->RegisterRoutes();
  if (auto st = s->http_->Listen(); !st) return Fail(Wrap(st.error(), "listen panel server"));
  {
    std::unique_lock l(s->mu_);
    s->base_url_ = "http://" + s->http_->Addr();
  }
  if (auto st = s->http_->Start(); !st) return Fail(Wrap(st.error(), "serve panel server"));
  return s;
}

std::string AgentPanelServer::BaseURL() const {
  std::shared_lock l(mu_);
  return base_url_;
}

int AgentPanelServer::Port() const { return http_->Port(); }

std::string AgentPanelServer::PanelURL() const {
  std::shared_lock l(mu_);
  std::string base = Trimmed(base_url_);
  if (base.empty()) return "";
  while (base.ends_with('/')) base.pop_back();
  std::string url = base + "/panel";
  const std::string token = Trimmed(session_token_);
  if (!token.empty()) url += "#panelToken=" + QueryEscape(token);
  return url;
}

std::string AgentPanelServer::PanelSessionTokenValue() const {
  std::shared_lock l(mu_);
  return Trimmed(session_token_);
}

Status AgentPanelServer::Close(Duration limit) {
  std::lock_guard l(close_mu_);
  if (closed_) return {};
  closed_ = true;
  close_();  // every stream waits on this as well as on its client
  if (!http_) return {};
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  CancelOnExit guard(cancel);
  Status st = http_->Shutdown(limit);
  // The engine is done with the connections; the stream handlers see the close and return.
  while (st && open_streams_.load() > 0) {
    if (!stream_ended_.Wait(ctx) && open_streams_.load() > 0) st = Fail("streams still open: deadline exceeded");
  }
  if (!st) logger_.Warn("panel server shutdown failed", {{"error", st.error()}});
  return st;
}

void AgentPanelServer::NotifyStateChange() { hub_.Notify(kStateTopic); }

SteadyTime AgentPanelServer::Now() const { return o_.now ? o_.now() : SteadyNow(); }

Result<std::string> AgentPanelServer::IssueTrayConnectCallbackURL() {
  auto token = NewRandomToken(24);
  if (!token) return Fail(token.error());
  std::string base;
  {
    std::unique_lock l(mu_);
    const SteadyTime now = Now();
    std::erase_if(tray_connect_tokens_, [&](const auto& kv) { return kv.second < now; });
    tray_connect_tokens_[*token] = now + o_.tray_connect_ttl;
    base = Trimmed(base_url_);
  }
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return Fail("panel server base url is empty");
  return base + "/api/tray/connect?token=" + QueryEscape(*token);
}

bool AgentPanelServer::ConsumeTrayConnectToken(std::string_view token) {
  const std::string t = Trimmed(token);
  if (t.empty()) return false;
  std::unique_lock l(mu_);
  auto it = tray_connect_tokens_.find(t);
  if (it == tray_connect_tokens_.end()) return false;
  const SteadyTime expiry = it->second;
  tray_connect_tokens_.erase(it);  // spent, also when it turns out to be expired
  return Now() < expiry;
}

bool AgentPanelServer::TrayConnectTokenLive(const std::string& token) {
  std::unique_lock l(mu_);
  auto it = tray_connect_tokens_.find(token);
  if (it == tray_connect_tokens_.end()) return false;
  if (Now() < it->second) return true;
  tray_connect_tokens_.erase(it);  // expired: gone as if spent
  return false;
}

bool AgentPanelServer::AuthorizeSession(const ServerRequest& req, ServerResponse& res) const {
  if (!IsAllowedPanelOrigin(req.Header("origin"))) {
    Refuse(res, 403, "origin not allowed");
    return false;
  }
  const std::string token = Trimmed(req.Header(kTokenHeader));
  if (token.empty()) {
    Refuse(res, 401, "missing panel session token");
    return false;
  }
  if (!ConstantTimeEqual(token, PanelSessionTokenValue())) {
    Refuse(res, 401, "invalid panel session token");
    return false;
  }
  return true;
}

std::shared_ptr<AgentPanelServer::StreamSlot> AgentPanelServer::TakeStreamSlot() {
  size_t cur = open_streams_.load();
  do {
    if (cur >= o_.max_streams) return nullptr;
  } while (!open_streams_.compare_exchange_weak(cur, cur + 1));
  return std::make_shared<StreamSlot>(&open_streams_, &stream_ended_);
}

AgentPanelServer::StreamScope::StreamScope(const Context& stream_ctx, const Context& closing) {
  auto [c, cancel] = WithCancel(stream_ctx);
  ctx = c;
  cancel_ = cancel;
  on_close_ = closing.OnDone(cancel);
}

AgentPanelServer::StreamScope::~StreamScope() {
  on_close_.Reset();
  cancel_();
}

void AgentPanelServer::RegisterRoutes() {
  // The session check runs as soon as a request head is complete, so a refused client never
  // gets to send a body; the handlers check again, so no route depends on being registered
  // with it.
  const AdmissionCheck session = [this](const ServerRequest& req, ServerResponse& res) {
    return AuthorizeSession(req, res);
  };
  auto route = [this](std::string path, void (AgentPanelServer::*fn)(const ServerRequest&, ServerResponse&),
                      AdmissionCheck admit, size_t max_body = 0) {
    http_->Handle(
        "", std::move(path), [this, fn](const ServerRequest& req, ServerResponse& res) { (this->*fn)(req, res); },
        RouteOptions{.max_body_bytes = max_body, .admit = std::move(admit)});
  };
  auto page = [](const ServerRequest&, ServerResponse& res) {
    res.SetContent(std::string(PanelPageHTML()), "text/html; charset=utf-8");
  };
  http_->Handle("", "/", page, RouteOptions{.inline_handler = true});
  http_->Handle("", "/panel", page, RouteOptions{.inline_handler = true});
  http_->Handle(
      "", "/*",
      [](const ServerRequest&, ServerResponse& res) {
        res.status = 404;
        res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
      },
      RouteOptions{.inline_handler = true});
  http_->Handle(
      "", "/api/health",
      [this](const ServerRequest& req, ServerResponse& res) {
        if (!AuthorizeSession(req, res)) return;
        OrderedJson v = OrderedJson::object();
        v["ok"] = true;
        v["state"] = "running";
        WriteJSON(res, 200, v);
      },
      RouteOptions{.inline_handler = true, .admit = session});
  route("/api/state", &AgentPanelServer::ServeState, session);
  route("/api/config", &AgentPanelServer::ServeConfig, session);
  route("/api/action", &AgentPanelServer::ServeAction, session);
  route("/api/events", &AgentPanelServer::ServeEvents, session);
  route("/api/runs/*", &AgentPanelServer::ServeRunDetail, session);
  route("/api/logs/*", &AgentPanelServer::ServeLogs, session);
  route(
      "/api/tray/connect", &AgentPanelServer::ServeTrayConnect,
      [this](const ServerRequest& req, ServerResponse& res) { return AdmitTrayConnect(req, res); },
      kMaxTrayConnectBodyBytes);
}

void AgentPanelServer::ServeState(const ServerRequest& req, ServerResponse& res) {
  if (!AuthorizeSession(req, res)) return;
  if (!cb_.snapshot) return Refuse(res, 503, "panel snapshot unavailable");
  WriteJSONText(res, 200, cb_.snapshot());
}

void AgentPanelServer::ServeConfig(const ServerRequest& req, ServerResponse& res) {
  if (!AuthorizeSession(req, res)) return;
  if (req.method == "PATCH" || req.method == "PUT") {
    auto c = DecodePanelConfigRequest(req.body);
    if (!c) return Refuse(res, 400, c.error().Text());
    if (*c && cb_.set_concurrency) {
      if (auto st = cb_.set_concurrency(**c); !st) return Refuse(res, 400, st.error().Text());
    }
    return Succeed(res);
  }
  OrderedJson out = OrderedJson::object();
  if (cb_.snapshot) {
    auto state = ParseJson(cb_.snapshot());
    const Json empty = Json::object();
    const Json& s = state && state->is_object() ? *state : empty;
    out["activeWorkers"] = JsonInt(s, "activeWorkers");
    out["concurrency"] = JsonInt(s, "concurrency");
    out["concurrencyMax"] = JsonInt(s, "concurrencyMax");
    out["configMode"] = JsonString(s, "configMode");
    out["configPool"] = JsonString(s, "configPool");
  }
  WriteJSON(res, 200, out);
}

void AgentPanelServer::ServeAction(const ServerRequest& req, ServerResponse& res) {
  if (!AuthorizeSession(req, res)) return;
  if (req.method != "POST") return Refuse(res, 405, "method not allowed");
  auto action = DecodePanelActionRequest(req.body);
  if (!action) return Refuse(res, 400, action.error().Text());

  struct Entry {
    std::string_view name;
    const std::function<Status()>* fn;
    std::string_view unavailable;
  };
  const Entry table[] = {
      {"start", &cb_.start_agent, "start action unavailable"},
      {"stop", &cb_.stop_agent, "stop action unavailable"},
      {"restart", &cb_.restart_agent, "restart action unavailable"},
      {"open_dashboard", &cb_.open_dashboard, "open dashboard action unavailable"},
      {"open_runs", &cb_.open_runs, "open runs action unavailable"},
      {"cloud_login", &cb_.cloud_login, "cloud login action unavailable"},
      {"open_logs", &cb_.open_logs, "open logs action unavailable"},
      {"copy_diagnostics", &cb_.copy_diag, "copy diagnostics action unavailable"},
  };
  const std::string name = ToLower(TrimSpace(action->action));
  Status st;
  if (name == "switch_target") {
    if (!cb_.switch_target) return Refuse(res, 500, "switch target action unavailable");
    st = cb_.switch_target(ToLower(TrimSpace(action->target)));
  } else {
    auto it = std::find_if(std::begin(table), std::end(table), [&](const Entry& e) { return e.name == name; });
    if (it == std::end(table)) return Refuse(res, 400, "unknown action");
    if (!*it->fn) return Refuse(res, 500, it->unavailable);
    st = (*it->fn)();
  }
  if (!st) return Refuse(res, 500, st.error().Text());
  Succeed(res);
}

void AgentPanelServer::ServeRunDetail(const ServerRequest& req, ServerResponse& res) {
  if (!AuthorizeSession(req, res)) return;
  if (req.method != "GET") return Refuse(res, 405, "method not allowed");
  if (!cb_.fetch_run_detail) return Refuse(res, 503, "run detail unavailable");
  auto rest = RawRest(req, "/api/runs/");
  if (!rest) return Refuse(res, 400, "invalid run id");
  while (rest->ends_with('/')) rest->pop_back();
  if (rest->empty()) return Refuse(res, 400, "missing run id");
  auto id = PathSegmentID(*rest);
  if (!id) return Refuse(res, 400, "invalid run id");
  auto detail = cb_.fetch_run_detail(*id);
  if (!detail) {
    OrderedJson v = OrderedJson::object();
    v["detail"] = detail.error().Text();
    v["error"] = "failed to fetch run detail";
    return WriteJSON(res, 502, v);
  }
  WriteJSONText(res, 200, *detail);
}

void AgentPanelServer::ServeEvents(const ServerRequest& req, ServerResponse& res) {
  if (!AuthorizeSession(req, res)) return;
  if (!cb_.snapshot) return Refuse(res, 503, "panel snapshot unavailable");
  auto slot = TakeStreamSlot();
  if (!slot) return Refuse(res, 503, "too many open streams");
  SetStreamHeaders(res);
  res.SetHeader("cache-control", "no-cache");  // unlike the log stream
  res.StartEventStream(
      [this, slot](const ServerRequest&, EventStreamWriter& w, const Context& ctx) { StateStream(w, ctx); });
}

void AgentPanelServer::StateStream(EventStreamWriter& w, const Context& stream_ctx) {
  StreamScope scope(stream_ctx, closing_);
  const Context& ctx = scope.ctx;
  // Subscribed before the first state is built, so a change made meanwhile is not missed.
  PanelSubscription sub = hub_.Subscribe(kStateTopic);
  if (!w.Event("state", HtmlSafe(cb_.snapshot()))) return;
  KeepaliveTicker ticker(o_.keepalive_interval);
  while (true) {
    const int r = WaitFirst(ctx, {&sub.Queue()}, ticker.Remaining());
    if (r == kWaitDone) return;
    if (r == kWaitTimeout) {
      ticker.Advance();
      if (!w.Comment("keepalive")) return;
      continue;
    }
    if (!w.Event("state", HtmlSafe(cb_.snapshot()))) return;
  }
}

void AgentPanelServer::ServeLogs(const ServerRequest& req, ServerResponse& res) {
  if (!AuthorizeSession(req, res)) return;
  if (req.method != "GET") return Refuse(res, 405, "method not allowed");
  auto rest = RawRest(req, "/api/logs/");
  if (!rest) return Refuse(res, 400, kLogPathError);
  std::string_view id_raw = *rest, tail;
  bool has_tail = false;
  if (auto slash = id_raw.find('/'); slash != std::string_view::npos) {
    tail = id_raw.substr(slash + 1);
    id_raw = id_raw.substr(0, slash);
    has_tail = true;
  }
  auto id = PathSegmentID(id_raw);
  if (!id || (has_tail && tail != "stream")) return Refuse(res, 400, kLogPathError);
  if (!cb_.log_registry) return Refuse(res, 503, "log streaming unavailable");
  auto buf = cb_.log_registry->Get(*id);
  if (!buf) return Refuse(res, 404, "no active log buffer for attempt");
  uint64_t from = 0;
  if (const std::string last = Trimmed(req.Header(kLastEventIDHeader)); !last.empty()) {
    auto n = ParseInt64(last);
    if (!n || *n < 0) return Refuse(res, 400, "invalid last event id");
    from = static_cast<uint64_t>(*n) + 1;
  }
  auto slot = TakeStreamSlot();
  if (!slot) return Refuse(res, 503, "too many open streams");
  SetStreamHeaders(res);
  res.SetHeader("cache-control", "no-store");  // unlike the state stream
  res.StartEventStream([this, slot, buf, from](const ServerRequest&, EventStreamWriter& w, const Context& ctx) {
    LogStream(buf, from, w, ctx);
  });
}

void AgentPanelServer::LogStream(const std::shared_ptr<runner::LogBuffer>& buf, uint64_t from, EventStreamWriter& w,
                                 const Context& stream_ctx) {
  StreamScope scope(stream_ctx, closing_);
  const Context& ctx = scope.ctx;
  KeepaliveTicker ticker(o_.keepalive_interval);
  uint64_t offset = from;
  std::string out;
  // Every write waits for the client to take enough of what is queued, so a backlog of any size
  // reaches a slow viewer whole.
  auto flush = [&] {
    const bool ok = w.WriteWait(ctx, out);
    out.clear();
    return ok;
  };
  while (!ctx.Done()) {
    // Waits in keep-alive slices: a slice that brings no line is the time for a keep-alive.
    runner::LogSubscription got = buf->Subscribe(ctx, offset, ticker.Remaining(), kLogSliceLines, kLogSliceBytes);
    // Each line's event id is its sequence number in the buffer, where a reconnecting viewer
    // resumes.
    uint64_t seq = got.next - got.lines.size();
    for (const auto& line : got.lines) {
      out += EventText("log", DumpJson(runner::LogLineJson(line), {.html_safe = true}), std::to_string(seq++));
      if (out.size() >= kLogWriteBytes && !flush()) return;
    }
    offset = got.next;
    if (got.done) {
      out += EventText("done", "{}");
      (void)flush();  // the stream ends either way
      return;
    }
    if (!out.empty() && !flush()) return;
    if (ticker.Due()) {
      ticker.Advance();
      out = CommentText("keepalive");
      if (!flush()) return;
    }
  }
}

bool AgentPanelServer::SetTrayConnectCORSHeaders(const ServerRequest& req, ServerResponse& res) const {
  const std::string origin = Trimmed(req.Header("origin"));
  if (origin.empty()) return true;
  if (!IsAllowedTrayConnectOrigin(origin, o_.console_url, o_.web_domain)) return false;
  res.SetHeader("access-control-allow-origin", origin);
  if (ToLower(TrimSpace(req.Header("access-control-request-private-network"))) == "true") {
    res.SetHeader("access-control-allow-private-network", "true");
    res.SetHeader("vary", "Origin, Access-Control-Request-Private-Network");
  } else {
    res.SetHeader("vary", "Origin");
  }
  res.SetHeader("access-control-allow-methods", "POST, OPTIONS");
  res.SetHeader("access-control-allow-headers", "content-type");
  return true;
}

bool AgentPanelServer::AdmitTrayConnect(const ServerRequest& req, ServerResponse& res) {
  auto refuse = [&](int status, std::string_view text) {
    Refuse(res, status, text);
    return false;
  };
  if (!SetTrayConnectCORSHeaders(req, res)) return refuse(403, "origin not allowed");
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.default_headers = false;  // a preflight answer carries the CORS headers only
    res.SetContent("", "");
    return false;
  }
  if (req.method != "POST") return refuse(405, "method not allowed");
  if (!cb_.apply_join) return refuse(503, "join bootstrap unavailable");
  const std::string token = Trimmed(req.Param("token"));
  if (token.empty()) return refuse(401, "missing tray connect token");
  if (!TrayConnectTokenLive(token)) return refuse(401, "invalid or expired tray connect token");
  return true;
}

// Admitted by AdmitTrayConnect, whose CORS headers `res` carries.
void AgentPanelServer::ServeTrayConnect(const ServerRequest& req, ServerResponse& res) {
  if (!ConsumeTrayConnectToken(req.Param("token"))) return Refuse(res, 401, "invalid or expired tray connect token");
  auto bootstrap = DecodeTrayConnectRequest(req.body);
  if (!bootstrap) return Refuse(res, 400, "invalid join bootstrap payload");
  if (auto st = cb_.apply_join(*bootstrap); !st) return Refuse(res, 500, st.error().Text());
  Succeed(res);
}

// ---- discovery files

namespace {

std::string DiscoveryDir(const std::string& home) { return (std::filesystem::path(home) / kDiscoveryDir).string(); }

}  // namespace

Status WritePanelDiscovery(const AgentPanelServer& server) {
  return WritePanelDiscoveryIn(platform::HomeDir(), server, static_cast<int>(::getpid()));
}

Status WritePanelDiscoveryIn(const std::string& home, const AgentPanelServer& server, int pid, SysTime now) {
  if (Trimmed(home).empty()) return Fail(Wrap(Error("home directory not found"), "resolve home dir"));
  const std::string dir = DiscoveryDir(home);
  if (auto st = MakeDirs(dir, 0755); !st) return Fail(Wrap(st.error(), "create config dir"));

  const std::string base = server.BaseURL();
  auto u = ParseURL(base);
  if (!u) return Fail(Wrap(u.error(), "parse panel base URL"));
  if (u->Port().empty()) return Fail(Errorf("panel base URL has no port: {}", base));
  auto port = ParseInt64(u->Port());
  if (!port) return Fail(Wrap(Errorf("invalid port {}", Quote(u->Port())), "parse port number"));

  // The token first: a reader that finds agent.pid finds the matching token beside it. Each file
  // is a fresh owner-only file renamed into place, so a reader never sees half of one and an old
  // file's looser mode never carries over.
  if (auto st = pellora::WriteFileAtomic((std::filesystem::path(dir) / kTokenFile).string(),
                                         server.PanelSessionTokenValue() + "\n", 0600);
      !st) {
    return Fail(Wrap(st.error(), "write panel_token"));
  }
  OrderedJson pidDoc = OrderedJson::object();
  pidDoc["panel_port"] = *port;
  pidDoc["pid"] = pid;
  pidDoc["started_at"] = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now));
  if (auto st = pellora::WriteFileAtomic((std::filesystem::path(dir) / kPidFile).string(),
                                         DumpJson(pidDoc, {.indent = 2}), 0600);
      !st) {
    return Fail(Wrap(st.error(), "write agent.pid"));
  }
  return {};
}

void RemovePanelDiscovery() {
  const std::string home = platform::HomeDir();
  if (Trimmed(home).empty()) return;
  RemovePanelDiscoveryIn(home, static_cast<int>(::getpid()));
}

void RemovePanelDiscoveryIn(const std::string& home, int pid) {
  const std::filesystem::path dir = DiscoveryDir(home);
  auto text = ReadRegularFile((dir / kPidFile).string(), 64 << 10);
  if (!text) return;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return;
  auto owner = JsonOptInt(*doc, "pid");
  // Another instance's files (a newer agent that started meanwhile) are left alone.
  if (!owner || !*owner || **owner != pid) return;
  std::error_code ec;
  std::filesystem::remove(dir / kTokenFile, ec);
  std::filesystem::remove(dir / kPidFile, ec);
}

}  // namespace pellora::agent
