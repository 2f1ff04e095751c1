/*
 * Fills a caller's runner config and supervisor options in place, overwriting just the fields it
 * names, so a test can adjust any of them after the call.
 */
#pragma once
// Quick settings for supervisor tests against devcp: short back-offs and limits, a quiet
// heartbeat and metrics, no environment, and the given (fake) engine.
#include <memory>
#include <optional>
#include <string>

#include "agent/desktop/supervisor.h"
#include "base/log.h"

namespace pellora::agent {

inline void UseQuickSupervisorSettings(runner::Config& cfg, SupervisorOptions& so, const std::string& control_plane_url,
                                       const std::string& state_dir, int port, const Logger& logger,
                                       std::shared_ptr<runner::ContainerRuntime> runtime) {
  cfg.ControlPlaneURL = control_plane_url;
  cfg.RunnerPoolName = "default";
  cfg.Concurrency = 1;
  cfg.HeartbeatEvery = 1h;
  cfg.MetricsReportEvery = 1h;
  cfg.ReadinessTimeout = 2s;
  cfg.StateDir = state_dir;
  cfg.Port = port;
  so.restart_backoff = 10ms;
  so.registration_timeout = 5s;
  so.signal_driver_resolve_after = 20ms;
  so.loop_drain_timeout = 5s;
  so.server.host = "127.0.0.1";
  // A reference, so the assignments below land in the caller's options; a copy would lose them.
  auto& w = so.work_loop;
  w.signal_watchdog = 200ms;
  w.poll_error_delay = 20ms;
  w.deregister_timeout = 2s;
  w.shutdown_cleanup_timeout = 2s;
  w.sse.InitialBackoff = 20ms;
  w.sse.MaxBackoff = 100ms;
  // Reports each variable as unset, so lookups through this hook don't depend on the machine
  // running the test.
  w.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  w.logger = logger;
  // Captures the pointer by value, which keeps the engine alive as long as the factory; both flags
  // are ignored.
  w.runtime_factory = [runtime](bool, bool) -> Result<std::shared_ptr<runner::ContainerRuntime>> { return runtime; };
}

}  // namespace pellora::agent
