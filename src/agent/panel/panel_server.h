#pragma once
// The panel API server: a loopback HTTP server through which the panel page, a native shell and
// the cloud console's sign-in page read and drive the agent. It holds no agent logic: everything
// it shows or does goes through the owner's PanelCallbacks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "runner/core/wire.h"
#include "runner/runtime/log_pipeline.h"

namespace pellora::agent {

// Event streams (state and log together) the server holds at once; each holds a stream thread
// while open. Past it a new stream gets 503 "too many open streams".
inline constexpr size_t kMaxPanelStreams = 256;
// Bodies of /api/action and /api/config (a few dozen bytes in use), and of every other route.
inline constexpr size_t kMaxPanelBodyBytes = 4 << 10;
// The tray-connect callback's join bootstrap.
inline constexpr size_t kMaxTrayConnectBodyBytes = 64 << 10;
inline constexpr Duration kPanelKeepaliveInterval = 15s;
inline constexpr Duration kTrayConnectTokenTTL = 300s;

// What the server shows and does, supplied by its owner. Every member may be empty; the route
// then answers with its "unavailable" refusal.
struct PanelCallbacks {
  // The current panelState as compact JSON text.
  std::function<std::string()> snapshot;
  std::function<Status()> start_agent;
  std::function<Status()> stop_agent;
  std::function<Status()> restart_agent;
  std::function<Status(const std::string& target)> switch_target;
  std::function<Status()> open_dashboard;
  std::function<Status()> open_runs;
  std::function<Status()> cloud_login;
  std::function<Status(const runner::AgentJoinBootstrap&)> apply_join;
  std::function<Status()> open_logs;
  std::function<Status()> copy_diag;
  // The run's runDetailResponse as JSON text.
  std::function<Result<std::string>(const std::string& run_id)> fetch_run_detail;
  std::function<Status(int64_t concurrency)> set_concurrency;
  std::shared_ptr<runner::LogRegistry> log_registry;
};

struct PanelServerOptions {
  Duration keepalive_interval = kPanelKeepaliveInterval;
  Duration tray_connect_ttl = kTrayConnectTokenTTL;
  size_t max_streams = kMaxPanelStreams;
  // Bytes queued per stream for its client. The log stream sends its backlog as the client takes
  // it; the state stream is cut past it.
  size_t max_stream_buffer = 1 << 20;
  // A log stream whose client takes nothing for this long while the stream waits is cut.
  Duration stream_stall_limit = 30s;
  // Monotonic time for tray-connect expiry; empty: the steady clock.
  std::function<SteadyTime()> now;
  // Accepted tray-connect origins besides loopback: the console's host and the product's web
  // domain (the domain itself or any host under it), both over HTTPS.
  std::string console_url = PELLORA_CLOUD_CONSOLE_URL;
  std::string web_domain = PELLORA_WEB_DOMAIN;
};

class PanelEventHub;

// One subscriber of the event hub: a capacity-1 queue, so any number of notifications between
// two reads collapse into one. Unsubscribes when destroyed.
class PanelSubscription {
 public:
  PanelSubscription() = default;
  PanelSubscription(PanelSubscription&& o) noexcept;
  PanelSubscription& operator=(PanelSubscription&& o) noexcept;
  ~PanelSubscription() { Unsubscribe(); }
  WakeQueue& Queue() { return *queue_; }
  void Unsubscribe();

 private:
  friend class PanelEventHub;
  PanelEventHub* hub_ = nullptr;
  std::string topic_;
  std::shared_ptr<WakeQueue> queue_ = std::make_shared<WakeQueue>();
};

// State-change fan-out by topic; the only topic in use is "state".
class PanelEventHub {
 public:
  PanelSubscription Subscribe(const std::string& topic);
  // Never blocks: a subscriber with a pending signal keeps just that one.
  void Notify(const std::string& topic);
  size_t Subscribers(const std::string& topic) const;

 private:
  friend class PanelSubscription;
  void Remove(const std::string& topic, const std::shared_ptr<WakeQueue>& q);

  mutable std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<WakeQueue>>> topics_;
};

class AgentPanelServer {
 public:
  ~AgentPanelServer();
  AgentPanelServer(const AgentPanelServer&) = delete;
  AgentPanelServer& operator=(const AgentPanelServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  int Port() const;
  // The page's address with the session token in the fragment, so the token never reaches a
  // request line or a log.
  std::string PanelURL() const;
  std::string PanelSessionTokenValue() const;

  // Stops accepting, ends every event stream, waits up to `limit` for open requests and for the
  // stream handlers to return.
  Status Close(Duration limit);
  // Owners call this after every change to the data behind the panel state.
  void NotifyStateChange();
  PanelEventHub& EventHub() { return hub_; }

  // A one-time callback URL for the console's sign-in page.
  Result<std::string> IssueTrayConnectCallbackURL();
  // True once for an issued, unexpired token; the token is spent either way.
  bool ConsumeTrayConnectToken(std::string_view token);

  size_t OpenStreams() const { return open_streams_.load(); }

 private:
  friend Result<std::unique_ptr<AgentPanelServer>> StartAgentPanelServer(const Logger*, PanelCallbacks,
                                                                         PanelServerOptions);
  class StreamSlot;
  AgentPanelServer(Logger logger, PanelCallbacks cb, PanelServerOptions o, std::string token);

  void RegisterRoutes();
  SteadyTime Now() const;
  // Origin then token; false when `res` already holds the refusal.
  bool AuthorizeSession(const ServerRequest& req, ServerResponse& res) const;
  // The tray-connect callback up to its body: origin and CORS, method, the one-time token
  // (looked at, spent only by the handler).
  bool AdmitTrayConnect(const ServerRequest& req, ServerResponse& res);
  // Whether the token was issued and is unexpired, without spending it; an expired one is
  // dropped.
  bool TrayConnectTokenLive(const std::string& token);
  // A stream slot, or nullptr when all are taken.
  std::shared_ptr<StreamSlot> TakeStreamSlot();
  // A stream's context: ends with the stream's own (client gone, engine stopping) or when the
  // server closes.
  struct StreamScope {
    StreamScope(const Context& stream_ctx, const Context& closing);
    ~StreamScope();
    StreamScope(const StreamScope&) = delete;
    StreamScope& operator=(const StreamScope&) = delete;
    Context ctx = Context::Background();

   private:
    CancelFunc cancel_;
    DoneCallback on_close_;
  };

  void ServeState(const ServerRequest& req, ServerResponse& res);
  void ServeConfig(const ServerRequest& req, ServerResponse& res);
  void ServeAction(const ServerRequest& req, ServerResponse& res);
  void ServeRunDetail(const ServerRequest& req, ServerResponse& res);
  void ServeEvents(const ServerRequest& req, ServerResponse& res);
  void ServeLogs(const ServerRequest& req, ServerResponse& res);
  void ServeTrayConnect(const ServerRequest& req, ServerResponse& res);
  bool SetTrayConnectCORSHeaders(const ServerRequest& req, ServerResponse& res) const;

  void StateStream(EventStreamWriter& w, const Context& ctx);
  // From line `from` of the buffer (or its oldest held line, if that is newer).
  void LogStream(const std::shared_ptr<runner::LogBuffer>& buf, uint64_t from, EventStreamWriter& w,
                 const Context& ctx);

  Logger logger_;
  PanelCallbacks cb_;
  PanelServerOptions o_;
  mutable std::shared_mutex mu_;
  std::string base_url_;
  std::string session_token_;
  std::map<std::string, SteadyTime> tray_connect_tokens_;
  PanelEventHub hub_;
  std::atomic<size_t> open_streams_{0};
  WakeQueue stream_ended_;
  Context closing_ = Context::Background();
  CancelFunc close_;
  std::mutex close_mu_;
  bool closed_ = false;
  // Last: destroyed first, so no handler outlives the members it uses.
  std::unique_ptr<HttpServer> http_;
};

// Starts the server on 127.0.0.1 and a free port. With no logger it logs to the default one.
Result<std::unique_ptr<AgentPanelServer>> StartAgentPanelServer(const Logger* logger, PanelCallbacks cb,
                                                                PanelServerOptions o = {});

// n cryptographically random bytes as 2n lower-case hexadecimal characters.
Result<std::string> NewRandomToken(size_t n);

// The panel's session check on the Origin header: empty, or a loopback host.
bool IsAllowedPanelOrigin(std::string_view origin);
// The tray-connect callback's origin rule: loopback over any scheme; the console's host, the web
// domain itself or a host under it over HTTPS. `evilpellora.com` is not under `pellora.com`.
bool IsAllowedTrayConnectOrigin(std::string_view origin, std::string_view console_url, std::string_view web_domain);

// Discovery files in ~/.pellora: "panel_token" (the session token) and then "agent.pid" (port,
// pid, start time), each through a fresh owner-only file renamed into place.
Status WritePanelDiscovery(const AgentPanelServer& server);
Status WritePanelDiscoveryIn(const std::string& home, const AgentPanelServer& server, int pid,
                             SysTime now = SystemClock::Instance().Now());
// Removes both files when agent.pid names this process; another instance's files stay.
void RemovePanelDiscovery();
void RemovePanelDiscoveryIn(const std::string& home, int pid);

}  // namespace pellora::agent
