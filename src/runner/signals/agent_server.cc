#include "runner/signals/agent_server.h"

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"

namespace pellora::runner {

namespace {


// A repeated key keeps its last value, since later pairs overwrite earlier ones.
Json Obj(std::initializer_list<std::pair<const char*, Json>> kv) {
  Json j = Json::object();
  for (auto& [k, v] : kv) j[k] = v;
  return j;
}

}  // namespace

// The readiness route calls ControlPlane without testing it, so an empty function has to be
// refused at construction.
Status ReadinessChecks::validate() const {
  if (!ControlPlane) return Fail("readiness checks: ControlPlane is nil");
  return {};
}

void WriteJSON(ServerResponse& res, int status, const Json& body) {
  res.status = status;
  res.SetContent(DumpJson(body, {.indent = 2, .html_safe = true, .final_newline = true}), "application/json");
}

Result<URL> ParseControlPlaneURL(const std::string& raw) {
  auto u = ParseURL(raw);
  // A bare "host:port" either fails to parse or reads as scheme "host": both mean plain HTTP.
  if (!u || u->scheme.empty() || u->host.empty()) {
    auto retry = ParseURL("http://" + raw);
    if (retry && !retry->host.empty()) u = retry;
  }
  if (!u) return Fail(Wrap(u.error(), "parse CONTROLPLANE_URL"));
  return *u;
}

// The parameters are moved from, so the later initialisers read cfg_ and opts_ instead. Members
// are initialised in the order the class declares them, so these two must be declared before
// probe_ and http_.
Server::Server(std::shared_ptr<WorkSignalNotifier> notifier, Config cfg, ServerOptions opts, Logger logger)
    : notifier_(std::move(notifier)),
      cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      logger_(std::move(logger)),
      probe_(HttpClientOptions{.timeout = opts_.probeTimeout}),
      http_(HttpServerOptions{.host = opts_.host,
                              .port = static_cast<int>(cfg_.Port),
                              .read_header_timeout = 5s,
                              .max_request_body_bytes = 64 << 10,
                              .access_log = [this](const AccessRecord& a) {
                                // The duration is cut to whole milliseconds, so a request of 0.9
                                // ms is logged as 0.
                                logger_.Info("request", {{"method", a.method},
                                                         {"path", a.path},
                                                         {"remote", a.remote},
                                                         {"status", a.status},
                                                         {"bytes", a.bytes},
                                                         {"dur_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(a.duration).count())}});
                              }}) {}

Result<std::unique_ptr<Server>> Server::NewServerWithNotifier(std::shared_ptr<WorkSignalNotifier> notifier, Config cfg,
                                                              ServerOptions opts, Logger logger) {
  std::unique_ptr<Server> s(new Server(std::move(notifier), std::move(cfg), std::move(opts), std::move(logger)));
  if (s->cfg_.ControlPlaneURL.empty()) {
    // A missing URL does not stop construction: the server still runs and answers liveness, while
    // readiness reports this error.
    s->checks_.ControlPlane = [](const Context&) -> Status { return Fail("CONTROLPLANE_URL not set"); };
  } else {
    // The raw pointer stays valid because the server lives on the heap and owns the check that
    // holds it; moving the unique_ptr does not move the server.
    Server* self = s.get();
    s->checks_.ControlPlane = [self](const Context& ctx) { return self->PingControlPlane(ctx); };
  }
  if (auto st = s->checks_.validate(); !st) return Fail(st.error());
  s->Routes();
  return s;
}

// Gives the port alone, such as ":8080"; the host in the options is not included.
std::string Server::Addr() const { return ":" + std::to_string(cfg_.Port); }

Status Server::Listen() { return http_.Listen(); }
// A failure to start reaches the log only, as the caller gets no result.
void Server::Start() {
  if (auto st = http_.Start(); !st) logger_.Error("agent server did not start", {{"error", st.error().Text()}});
}
Status Server::Shutdown(Duration deadline) { return http_.Shutdown(deadline); }

// Returns whatever status the control plane answered, 404 and 500 included; only a request that
// got no response is an error. This lets the caller choose what to do by status.
Result<int> Server::CheckControlPlanePath(const Context& ctx, const URL& base, const std::string& path) const {
  URL u = base;
  u.path = path;
  // The raw path belongs to the base URL's old path and would no longer match the new one.
  u.raw_path.clear();
  HttpRequest req;
  req.method = "GET";
  req.url = u.String();
  req.on_body = [](std::string_view) { return true; };  // drained, unread
  auto res = probe_.Do(ctx, req);
  if (!res) return Fail(Wrap(res.error(), "control plane health request"));
  return res->status;
}

Status Server::PingControlPlane(const Context& ctx) const {
  auto u = ParseControlPlaneURL(cfg_.ControlPlaneURL);
  if (!u) return Fail(u.error());
  std::string basePath = u->path;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  auto status = CheckControlPlanePath(ctx, *u, basePath + "/healthz");
  if (!status) return Fail(status.error());
  if (*status >= 200 && *status < 300) return {};
  if (*status == 404) {
    // Overwrites the 404, so if /readyz answers 503 the final error says status=503.
    status = CheckControlPlanePath(ctx, *u, basePath + "/readyz");
    if (!status) return Fail(status.error());
    if (*status >= 200 && *status < 300) return {};
  }
  return Fail(Errorf("control plane unhealthy: status={}", *status));
}

void Server::Routes() {
  auto healthz = [](const ServerRequest&, ServerResponse& res) { WriteJSON(res, 200, Obj({{"ok", true}})); };
  auto readyz = [this](const ServerRequest& req, ServerResponse& res) {
    auto [ctx, cancel] = WithTimeout(req.ctx, cfg_.ReadinessTimeout);
    CancelOnExit guard(cancel);
    if (auto st = checks_.ControlPlane(ctx); !st) {
      WriteJSON(res, 503, Obj({{"error", st.error().Text()}, {"ok", false}}));
      return;
    }
    WriteJSON(res, 200, Obj({{"ok", true}}));
  };
  // Every check of the webhook needs the head alone: a refused caller never gets to send a body.
  auto admit_webhook = [this](const ServerRequest& req, ServerResponse& res) {
    if (!cfg_.WorkSignalWebhookEnabled) {
      WriteJSON(res, 404, Obj({{"error", "work signal webhook is disabled"}}));
      return false;
    }
    if (!notifier_) {
      WriteJSON(res, 503, Obj({{"error", "work loop notifier unavailable"}}));
      return false;
    }
    std::string want(TrimSpace(cfg_.WorkSignalToken));
    if (!want.empty()) {
      std::string got(TrimSpace(req.Header("x-tarv-signal-token")));
      if (got.empty() || !ConstantTimeEqual(got, want)) {
        WriteJSON(res, 401, Obj({{"error", "invalid work signal token"}}));
        return false;
      }
    }
    return true;
  };
  auto webhook = [this](const ServerRequest&, ServerResponse& res) {
    notifier_->NotifyWorkAvailable();
    WriteJSON(res, 202, Obj({{"ok", true}}));
  };
  auto root = [](const ServerRequest&, ServerResponse& res) {
    WriteJSON(res, 200, Obj({{"ok", true}, {"service", "pellora-runner"}}));
  };
  auto metrics = [this](const ServerRequest&, ServerResponse& res) {
    res.status = 200;
    res.SetContent(opts_.metricsText(), "text/plain; version=0.0.4; charset=utf-8");
  };

  // Liveness, the webhook (the notifier never blocks) and the catch-all answer on the I/O
  // thread; readiness probes the control plane and metrics may take locks: the pool.
  const RouteOptions quick{.inline_handler = true};
  http_.Handle("", "/healthz", healthz, quick);
  http_.Handle("", "/readyz", readyz);
  http_.Handle("POST", "/signals/work-available", webhook, {.inline_handler = true, .admit = admit_webhook});
  if (opts_.metricsText) http_.Handle("GET", "/metrics", metrics);
  // Every other path and method, including the webhook path with another method.
  http_.Handle("", "/*", root, quick);
}

}  // namespace pellora::runner
