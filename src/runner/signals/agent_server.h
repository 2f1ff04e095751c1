#pragma once
// The agent's own HTTP server: liveness, readiness (with a control-plane probe) and the local
// work-signal webhook.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/url.h"
#include "base/log.h"
#include "runner/core/config.h"

namespace pellora::runner {

class WorkSignalNotifier {
 public:
  virtual ~WorkSignalNotifier() = default;
  // Must be safe from any thread and never block.
  virtual void NotifyWorkAvailable() = 0;
};

struct ReadinessChecks {
  std::function<Status(const Context&)> ControlPlane;
  Status validate() const;
};

// Status writer + JSON body: two-space indent, sorted keys, HTML-safe escaping, final newline.
void WriteJSON(ServerResponse& res, int status, const Json& body);

struct ServerOptions {
  std::string host = "0.0.0.0";  // the agent's port on all interfaces
  Duration probeTimeout = 3s;    // whole-request limit of each control-plane probe request
  // Optional Prometheus text for GET /metrics.
  std::function<std::string()> metricsText;
};

class Server {
 public:
  // Configured, not listening. Fails only when a readiness check is missing.
  static Result<std::unique_ptr<Server>> NewServerWithNotifier(std::shared_ptr<WorkSignalNotifier> notifier,
                                                               Config cfg, ServerOptions opts = {},
                                                               Logger logger = DefaultLogger());

  // Binds the port (a conflict is reported here), then serves on its own thread.
  Status Listen();
  void Start();
  Status Shutdown(Duration deadline);
  int Port() const { return http_.Port(); }
  std::string Addr() const;  // ":<port>"

  // The probe used when a control-plane URL is configured.
  Status PingControlPlane(const Context& ctx) const;

  ReadinessChecks& Checks() { return checks_; }

 private:
  Server(std::shared_ptr<WorkSignalNotifier> notifier, Config cfg, ServerOptions opts, Logger logger);
  void Routes();
  Result<int> CheckControlPlanePath(const Context& ctx, const URL& base, const std::string& path) const;

  std::shared_ptr<WorkSignalNotifier> notifier_;
  Config cfg_;
  ServerOptions opts_;
  Logger logger_;
  HttpClient probe_;
  ReadinessChecks checks_;
  HttpServer http_;
};

// Accepts a bare "host:port" by assuming plain HTTP.
Result<URL> ParseControlPlaneURL(const std::string& raw);

}  // namespace pellora::runner
