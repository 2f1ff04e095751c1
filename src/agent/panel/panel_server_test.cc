/*
 * Tests the panel's HTTP server over loopback sockets, from the session check through routes,
 * event streams and shutdown to the discovery files. Panel starts a server on the callbacks of
 * FakeOwner, which records what reaches it, and gives it a clock that tests move by hand. Ordinary
 * requests use the HTTP client; RawClient serves where exact bytes matter, a stream must stay open
 * or a client must stop reading. The end of a stream is mostly awaited by polling the server's
 * count, because a handler can finish some time after its client has left.
 */
#include "agent/panel/panel_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/panel/panel_page.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "support/raw_client.h"
#include "support/wait.h"

namespace pellora::agent {
namespace {

// Writing to a socket the peer has closed would otherwise raise SIGPIPE and end the test process.
// Ignored, it turns into an ordinary write error. Being a global initialiser, this takes effect
// before the first test.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using testsupport::Dechunk;
using testsupport::Eventually;
using testsupport::RawClient;
using testsupport::RawHeaders;

constexpr char kToken[] = "x-pellora-panel-token";

// The fake owner: records what the server asked of it.
struct FakeOwner {
  // Guards calls, joins and state, which callbacks use while the test thread may be reading them.
  // The snapshot counter is atomic and does without it.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<runner::AgentJoinBootstrap> joins;
  std::atomic<int> snapshots{0};
  // Holds the five fields that /api/config picks out, a phase it leaves out, and a note whose
  // angle brackets and ampersand show the escaping.
  std::string state =
      R"({"phase":"running","activeWorkers":1,"concurrency":2,"concurrencyMax":8,"configMode":"docker","configPool":"default","note":"<b>&"})";

  void Record(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy, so the caller can compare it after the lock is gone.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  std::function<Status()> Action(std::string name) {
    return [this, name] {
      Record(name);
      return Status{};
    };
  }

  // open_runs, open_logs and cloud_login stay empty, which gives the action test its "unavailable"
  // answers, and stop fails with a fixed text for the error path. The closures point at this
  // owner, so it must outlive the server.
  PanelCallbacks Callbacks() {
    PanelCallbacks cb;
    cb.snapshot = [this] {
      ++snapshots;
      std::lock_guard l(mu);
      return state;
    };
    cb.start_agent = Action("start");
    cb.stop_agent = [] { return Status(Fail("supervisor busy")); };
    cb.restart_agent = Action("restart");
    cb.switch_target = [this](const std::string& t) {
      Record("switch:" + t);
      return Status{};
    };
    cb.open_dashboard = Action("open_dashboard");
    cb.copy_diag = Action("copy_diagnostics");
    cb.apply_join = [this](const runner::AgentJoinBootstrap& b) {
      std::lock_guard l(mu);
      joins.push_back(b);
      return Status{};
    };
    cb.fetch_run_detail = [this](const std::string& id) -> Result<std::string> {
      Record("run:" + id);
      if (id == "broken") return Fail("control plane said 500");
      return std::string(R"({"runId":")") + id + R"("})";
    };
    cb.set_concurrency = [this](int64_t n) {
      // Refused values are not recorded, so Calls lists only the changes that were accepted.
      if (n > 8) return Status(Fail("concurrency must be at most 8"));
      Record("concurrency:" + std::to_string(n));
      return Status{};
    };
    cb.log_registry = registry;
    return cb;
  }

  // Shared with the server through the callbacks. A test creates a log attempt by registering a
  // buffer here.
  std::shared_ptr<runner::LogRegistry> registry = std::make_shared<runner::LogRegistry>();
};

struct Reply {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // A body that is not JSON becomes a default document instead of an error, so plain-text answers
  // can be held in a Reply as well.
  Json json() const { return ParseJson(body).value_or(Json()); }
  std::string Error() const { return JsonString(json(), "error"); }
};

struct Panel {
  // Sets the web domain, console URL and clock whatever the caller's options held, so the
  // tray-connect and expiry tests have known values. edit runs after the owner's callbacks are
  // filled in and before the server starts, which is how a test removes or replaces one of them.
  explicit Panel(PanelServerOptions o = {}, std::function<void(PanelCallbacks&)> edit = nullptr) {
    o.web_domain = "pellora.com";
    o.console_url = "https://console.pellora.dev";
    // Server time stands still until a test adds to clock_ns, so token expiry can be tested
    // without sleeping.
    o.now = [this] { return SteadyTime(Duration(clock_ns.load())); };
    PanelCallbacks cb = owner.Callbacks();
    if (edit) edit(cb);
    auto s = StartAgentPanelServer(nullptr, std::move(cb), std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
  }

  // Sends a request without adding the session token. A transport failure is reported here and
  // yields status 0, so the caller's status check fails as well.
  Reply Do(const std::string& method, const std::string& path, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpRequest r;
    r.method = method;
    r.url = srv->BaseURL() + path;
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    auto got = HttpClient().Do(Context::Background(), r);
    EXPECT_TRUE(got) << got.error().Text();
    if (!got) return {};
    return Reply{got->status, got->headers, got->body};
  }
  // With the session token.
  Reply Api(const std::string& method, const std::string& path, std::string body = "") const {
    return Do(method, path, std::move(body), {{kToken, srv->PanelSessionTokenValue()}});
  }
  // A raw request with the session token; the client stays open to read a stream.
  std::unique_ptr<RawClient> Open(const std::string& target) const {
    auto c = std::make_unique<RawClient>(srv->Port());
    c->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kToken + ": " + srv->PanelSessionTokenValue() +
            "\r\n\r\n");
    return c;
  }

  // A state stream and a log stream on the live attempt "live", both open.
  std::pair<std::unique_ptr<RawClient>, std::unique_ptr<RawClient>> OpenStateAndLogStreams() {
    // The log route answers 404 for an attempt that is not registered. This one is never closed,
    // so its stream stays open.
    owner.registry->Register("live");
    auto state = Open("/api/events");
    auto logs = Open("/api/logs/live/stream");
    EXPECT_TRUE(state->ReadUntil("event: state"));
    EXPECT_TRUE(logs->ReadUntil("200 OK"));
    // Both streams are counted before this returns, so a caller can test the stream limit or Close
    // right away.
    EXPECT_TRUE(Eventually([&] { return srv->OpenStreams() == 2; }));
    return {std::move(state), std::move(logs)};
  }

  // The owner and the clock are declared before srv, so the server is destroyed first and its
  // callbacks do not meet a dead object.
  FakeOwner owner;
  // In nanoseconds, starting at 1000 seconds.
  std::atomic<int64_t> clock_ns{1'000'000'000'000};
  std::unique_ptr<AgentPanelServer> srv;
};

// The set expected on pages, JSON answers, refusals and the errors the server writes itself. The
// state stream has a different cache rule and a preflight answer omits the content policy, so
// those are checked separately.
void ExpectPanelHeaders(const Reply& r) {
  EXPECT_EQ(r.headers.Get("cache-control"), "no-store");
  EXPECT_EQ(r.headers.Get("pragma"), "no-cache");
  EXPECT_EQ(r.headers.Get("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.headers.Get("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.headers.Get("x-frame-options"), "DENY");
  EXPECT_EQ(r.headers.Get("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'unsafe-inline'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(PanelServer, StartsOnLoopbackWithAFreshSessionToken) {
  Panel p;
  const std::string token = p.srv->PanelSessionTokenValue();
  // 48 hexadecimal digits, that is 24 bytes.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  Panel other;
  EXPECT_NE(other.srv->PanelSessionTokenValue(), token);
  EXPECT_EQ(p.srv->BaseURL(), "http://127.0.0.1:" + std::to_string(p.srv->Port()));
  // The token sits in the fragment, which a browser does not send with its request for the page.
  EXPECT_EQ(p.srv->PanelURL(), p.srv->BaseURL() + "/panel#panelToken=" + token);
}

// Origin × token × route: a foreign origin is refused before the token is looked at; a
// loopback origin (any port) or none passes on to the token; the right token reaches the route.
TEST(PanelServer, SessionCheckTable) {
  Panel p;
  // The buffer is closed at once, so the log route sends its done event and ends by itself in
  // every round.
  p.owner.registry->Register("att-1")->Close();
  const std::string good = p.srv->PanelSessionTokenValue();
  struct Route {
    std::string method, path;
    int ok_status;
  };
  // 8 routes, 10 origins and 7 tokens make 560 requests.
  const std::vector<Route> routes = {
      {"GET", "/api/health", 200},     {"GET", "/api/state", 200},   {"GET", "/api/config", 200},
      {"PATCH", "/api/config", 200},   {"POST", "/api/action", 200}, {"GET", "/api/runs/r1", 200},
      {"GET", "/api/logs/att-1", 200}, {"GET", "/api/events", 200},
  };
  struct Origin {
    std::string value;
    bool allowed;
  };
  // A loopback name must be the whole host: localhost.evil.example and 127.0.0.1.nip.io only begin
  // with one and are refused. Case and outer blanks do not matter, and an absent header is
  // allowed.
  const std::vector<Origin> origins = {
      {"", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:9", true},
      {"http://[::1]:80", true},
      {" HTTP://LOCALHOST ", true},
      {"null", false},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"://", false},
  };
  // The wrong tokens are near misses: one digit short, one too long, and the right length with
  // other digits. Blanks around the right one are trimmed away. An empty second member means the
  // token is accepted.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"", "missing panel session token"},
      {"   ", "missing panel session token"},
      {good.substr(1), "invalid panel session token"},
      {good + "0", "invalid panel session token"},
      {std::string(48, '0'), "invalid panel session token"},
      {" " + good + " ", ""},
      {good, ""},
  };
  for (const auto& r : routes) {
    for (const auto& o : origins) {
      for (const auto& [tok, refusal] : tokens) {
        SCOPED_TRACE(r.method + " " + r.path + " origin=" + o.value + " token=" + tok);
        HttpRequest req;
        req.method = r.method;
        req.url = p.srv->BaseURL() + r.path;
        // Routes that read a body get a valid one, so the status depends on origin and token
        // alone.
        if (r.method == "POST") req.body = R"({"action":"start"})";
        if (r.method == "PATCH") req.body = "{}";
        if (!o.value.empty()) req.headers.Set("origin", o.value);
        if (!tok.empty()) req.headers.Set(kToken, tok);
        int status = 0;
        HttpHeaders headers;
        std::string body;
        // Kept outside the client's result, because leaving a stream early makes Do report a
        // failure although status, headers and body have arrived.
        req.on_headers = [&](int st, const HttpHeaders& h) {
          status = st;
          headers = h;
        };
        // A stream is read up to its first event; then the client leaves.
        req.on_body = [&](std::string_view chunk) {
          body.append(chunk);
          return !(headers.Get("content-type") == "text/event-stream" && body.find("\n\n") != std::string::npos);
        };
        (void)HttpClient().Do(Context::Background(), req);
        Reply got{status, headers, body};
        if (!o.allowed) {
          EXPECT_EQ(got.status, 403);
          EXPECT_EQ(got.Error(), "origin not allowed");
        } else if (!refusal.empty()) {
          EXPECT_EQ(got.status, 401);
          EXPECT_EQ(got.Error(), refusal);
        } else {
          EXPECT_EQ(got.status, r.ok_status) << got.body;
        }
        if (got.status == 401 || got.status == 403) {
          // Compares the whole document, so a refusal may carry ok and error and nothing else.
          EXPECT_EQ(got.json(), Json::parse(R"({"ok":false,"error":")" + got.Error() + "\"}"));
          EXPECT_EQ(got.headers.Get("content-type"), "application/json");
          ExpectPanelHeaders(got);
        }
      }
    }
  }
  // Five allowed origins with two accepted tokens opened ten state streams. The count returns to
  // zero only when the server has noticed that each of those clients left.
  EXPECT_TRUE(Eventually([&] { return p.srv->OpenStreams() == 0; }));
}

TEST(PanelServer, PageAndUnknownPaths) {
  Panel p;
  for (std::string path : {"/", "/panel"}) {
    auto r = p.Do("GET", path);  // no token needed
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.Get("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, PanelPageHTML());
    ExpectPanelHeaders(r);
  }
  // Sent with the token, so the 404 is about the path alone. "/panel/x" and "/api" show that
  // sharing a prefix with a known route is not enough.
  for (std::string path : {"/favicon.ico", "/panel/x", "/api", "/api/unknown"}) {
    auto r = p.Api("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    ExpectPanelHeaders(r);
  }
}

TEST(PanelServer, StateAndHealth) {
  Panel p;
  // Health answers a POST too, unlike the routes that reply 405 to a wrong method.
  auto health = p.Api("POST", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true,\"state\":\"running\"}\n");

  auto state = p.Api("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.headers.Get("content-type"), "application/json");
  ExpectPanelHeaders(state);
  // <, > and & inside texts go out as escapes; the document is the owner's otherwise.
  EXPECT_NE(state.body.find(R"("note":"\u003cb\u003e\u0026")"), std::string::npos) << state.body;
  EXPECT_EQ(state.body.back(), '\n');
  // Once parsed, the escapes give back the original text, so a JSON client sees no difference.
  EXPECT_EQ(JsonString(state.json(), "note"), "<b>&");

  // With no snapshot callback the state route and its stream refuse, while the config route falls
  // back to an empty object.
  Panel bare({}, [](PanelCallbacks& cb) { cb.snapshot = nullptr; });
  for (std::string path : {"/api/state", "/api/events"}) {
    auto r = bare.Api("GET", path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.Error(), "panel snapshot unavailable");
  }
  auto cfg = bare.Api("GET", "/api/config");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body, "{}\n");
}

TEST(PanelServer, Config) {
  Panel p;
  auto got = p.Api("GET", "/api/config");
  EXPECT_EQ(got.status, 200);
  // The server builds this from the snapshot document; phase and note do not appear.
  EXPECT_EQ(got.body,
            R"({"activeWorkers":1,"concurrency":2,"concurrencyMax":8,"configMode":"docker","configPool":"default"})"
            "\n");

  struct Case {
    std::string method, body;
    int status;
    std::string error;  // "" for success; "*" for any decoder text
  };
  // An absent concurrency is accepted and an unknown member is ignored. Text, a fraction, a
  // non-object, broken JSON and an empty body are each a 400. For 9 the refusal comes from the
  // owner's callback, whose text is passed on.
  const std::vector<Case> cases = {
      {"PATCH", "{}", 200, ""},
      {"PATCH", R"({"concurrency":3})", 200, ""},
      {"PUT", R"({"concurrency":4,"other":true})", 200, ""},
      {"PATCH", R"({"concurrency":9})", 400, "concurrency must be at most 8"},
      {"PATCH", R"({"concurrency":"3"})", 400, "*"},
      {"PATCH", R"({"concurrency":2.5})", 400, "*"},
      {"PATCH", "[1]", 400, "*"},
      {"PATCH", "{", 400, "*"},
      {"PUT", "", 400, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto r = p.Api(c.method, "/api/config", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else if (c.error == "*") {
      EXPECT_FALSE(r.Error().empty());
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // Neither 9 nor a malformed value left a trace, and the two rows without a usable change made no
  // call.
  EXPECT_EQ(p.owner.Calls(), (std::vector<std::string>{"concurrency:3", "concurrency:4"}));

  // With no callback a change is accepted and dropped. The panel-server mode leaves
  // set_concurrency empty in just this way.
  Panel ignoring({}, [](PanelCallbacks& cb) { cb.set_concurrency = nullptr; });
  EXPECT_EQ(ignoring.Api("PATCH", "/api/config", R"({"concurrency":3})").status, 200);
}

TEST(PanelServer, Actions) {
  Panel p;
  struct Case {
    std::string body;
    int status;
    std::string error;
    std::string call;
  };
  // Action names and the switch target are trimmed and lowered: " ReStart " runs restart, and "
  // Cloud " reaches the owner as "cloud". An object without an action is an unknown action,
  // whereas a wrong type or broken JSON is an invalid payload. A callback that fails or is absent
  // gives a 500 with its own text.
  const std::vector<Case> cases = {
      {R"({"action":"start"})", 200, "", "start"},
      {R"({"action":" ReStart "})", 200, "", "restart"},
      {R"({"action":"SWITCH_target","target":" Cloud "})", 200, "", "switch:cloud"},
      {R"({"action":"open_dashboard","extra":1})", 200, "", "open_dashboard"},
      {R"({"action":"copy_diagnostics"})", 200, "", "copy_diagnostics"},
      {R"({"action":"stop"})", 500, "supervisor busy", ""},
      {R"({"action":"open_runs"})", 500, "open runs action unavailable", ""},
      {R"({"action":"cloud_login"})", 500, "cloud login action unavailable", ""},
      {R"({"action":"open_logs"})", 500, "open logs action unavailable", ""},
      {R"({"action":"reboot"})", 400, "unknown action", ""},
      {R"({})", 400, "unknown action", ""},
      {R"({"action":7})", 400, "invalid action payload", ""},
      {R"({"action":"switch_target","target":[]})", 400, "invalid action payload", ""},
      {R"(["start"])", 400, "invalid action payload", ""},
      {R"({"action":"start")", 400, "invalid action payload", ""},
      {"", 400, "invalid action payload", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Calls pile up over the cases, so each one is judged by what it adds. The failing stop adds
    // nothing either, because its callback does not record.
    const size_t before = p.owner.Calls().size();
    auto r = p.Api("POST", "/api/action", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    ExpectPanelHeaders(r);
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(r.Error(), c.error);
      // The default is true, so an answer that lacks ok fails this check too.
      EXPECT_FALSE(JsonBool(r.json(), "ok", true));
    }
    auto calls = p.owner.Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  auto get = p.Api("GET", "/api/action");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Error(), "method not allowed");

  // With all callbacks cleared, each action must be refused by name instead of calling an empty
  // function.
  Panel none({}, [](PanelCallbacks& cb) { cb = PanelCallbacks{}; });
  for (auto [action, text] :
       std::vector<std::pair<std::string, std::string>>{{"start", "start action unavailable"},
                                                        {"stop", "stop action unavailable"},
                                                        {"restart", "restart action unavailable"},
                                                        {"switch_target", "switch target action unavailable"},
                                                        {"open_dashboard", "open dashboard action unavailable"},
                                                        {"copy_diagnostics", "copy diagnostics action unavailable"}}) {
    auto r = none.Api("POST", "/api/action", R"({"action":")" + action + "\"}");
    EXPECT_EQ(r.status, 500) << action;
    EXPECT_EQ(r.Error(), text);
  }
}

// Action and config bodies are capped at a few KiB: a padded body at the cap works, one byte
// more is refused.
TEST(PanelServer, BodyCap) {
  Panel p;
  // Blanks after a JSON document are allowed, so padding changes the size and not the meaning.
  // size must not be below the text's length, since the unsigned subtraction would wrap.
  auto padded = [](std::string json, size_t size) {
    json.append(size - json.size(), ' ');
    return json;
  };
  EXPECT_EQ(p.Api("POST", "/api/action", padded(R"({"action":"start"})", kMaxPanelBodyBytes)).status, 200);
  EXPECT_EQ(p.Api("PATCH", "/api/config", padded("{}", kMaxPanelBodyBytes)).status, 200);
  for (std::string path : {"/api/action", "/api/config"}) {
    // Within the cap, an empty object would be a 400 for the action route and a 200 for config.
    // Getting 413 from both shows that the size is judged before the content.
    auto r = p.Api(path == "/api/action" ? "POST" : "PATCH", path, padded("{}", kMaxPanelBodyBytes + 1));
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(r.body, "request body too large\n");
    ExpectPanelHeaders(r);  // the server's own refusal, not a route's
  }
  // Deep nesting within the cap is a refusal like any other wrong shape, not a crash.
  const size_t depth = (kMaxPanelBodyBytes - 32) / 2;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(p.Api("POST", "/api/action", "{\"action\":" + deep + "}").status, 400);
  EXPECT_EQ(p.Api("PATCH", "/api/config", "{\"concurrency\":" + deep + "}").status, 400);
  // Only the padded start at the cap got through; the empty config object asks for no change.
  EXPECT_EQ(p.owner.Calls(), std::vector<std::string>{"start"});
  EXPECT_EQ(p.Api("GET", "/api/health").status, 200);  // still serving
}

// The session and tray-connect checks run on the request head: a refused client is answered
// before it sends any of the body it announced, and its connection closes rather than read it.
TEST(PanelServer, RefusalsComeBeforeTheBody) {
  Panel p;
  const std::string good = std::string(kToken) + ": " + p.srv->PanelSessionTokenValue() + "\r\n";
  struct Case {
    std::string name, method, path, headers;
    int status;
    std::string error;
  };
  // The foreign-origin row carries the right token, so only its origin can be at fault. The last
  // row passes the session check and is refused for its announced length alone; its error is empty
  // because that answer is plain text.
  const std::vector<Case> cases = {
      {"action without token", "POST", "/api/action", "", 401, "missing panel session token"},
      {"config with a wrong token", "PATCH", "/api/config", std::string(kToken) + ": " + std::string(48, '0') + "\r\n",
       401, "invalid panel session token"},
      {"foreign origin", "POST", "/api/action", "origin: https://evil.example\r\n" + good, 403, "origin not allowed"},
      {"unknown tray-connect token", "POST", "/api/tray/connect?token=abc", "", 401,
       "invalid or expired tray connect token"},
      {"authorised but over the cap", "POST", "/api/action", good, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(p.srv->Port());
    // Announces a body of 1 MiB and sends none of it, so an answer that arrives now cannot depend
    // on the body.
    raw.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
             "Content-Length: 1048576\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(raw.ReadUntil(c.error.empty() ? "request body too large\n" : "\"error\":\"" + c.error + "\"}"))
        << raw.Got();
    EXPECT_TRUE(raw.Got().starts_with("HTTP/1.1 " + std::to_string(c.status))) << raw.Got();
    EXPECT_EQ(RawHeaders(raw.Got()).Get("x-frame-options"), "DENY");
    // TrySend, because the server may already have closed its side. These 4096 bytes are far fewer
    // than announced, so a server that insisted on the whole body would keep the connection open
    // and ReadToEnd would fail.
    raw.TrySend(std::string(4096, ' '));
    EXPECT_TRUE(raw.ReadToEnd()) << "the connection waits for the body";
  }
  EXPECT_TRUE(p.owner.Calls().empty());
  EXPECT_EQ(p.Api("POST", "/api/action", R"({"action":"start"})").status, 200);
}

TEST(PanelServer, RunDetail) {
  Panel p;
  struct Case {
    std::string method, target;
    int status;
    std::string want;  // body for 200, error text otherwise
  };
  // Ids are judged after decoding: %20 becomes a blank and passes, while %2F becomes a slash and
  // %2e%2e becomes two dots, and both are refused. %zz is no valid escape. One slash at the end is
  // dropped, so "abc/" asks for "abc".
  const std::vector<Case> cases = {
      {"GET", "/api/runs/abc", 200, "{\"runId\":\"abc\"}\n"},   {"GET", "/api/runs/abc/", 200, "{\"runId\":\"abc\"}\n"},
      {"GET", "/api/runs/a%20b", 200, "{\"runId\":\"a b\"}\n"}, {"GET", "/api/runs/", 400, "missing run id"},
      {"GET", "/api/runs/a%2Fb", 400, "invalid run id"},        {"GET", "/api/runs/a/b", 400, "invalid run id"},
      {"GET", "/api/runs/..", 400, "invalid run id"},           {"GET", "/api/runs/%2e%2e", 400, "invalid run id"},
      {"GET", "/api/runs/%zz", 400, "invalid run id"},          {"POST", "/api/runs/abc", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawClient raw(p.srv->Port());  // sent as is: no client-side path clean-up
    raw.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n" + kToken +
             ": " + p.srv->PanelSessionTokenValue() + "\r\n\r\n");
    ASSERT_TRUE(raw.ReadToEnd());
    const std::string& got = raw.Got();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << got;
    if (c.status == 200) {
      EXPECT_TRUE(got.ends_with(c.want)) << got;
    } else {
      EXPECT_NE(got.find(R"("error":")" + c.want + "\""), std::string::npos) << got;
    }
  }
  // The refused ids never reached the owner, and the accepted ones arrived decoded.
  EXPECT_EQ(p.owner.Calls(), (std::vector<std::string>{"run:abc", "run:abc", "run:a b"}));

  // A failed fetch is a 502: error holds a fixed text and detail the callback's own.
  auto failed = p.Api("GET", "/api/runs/broken");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"detail\":\"control plane said 500\",\"error\":\"failed to fetch run detail\"}\n");

  Panel none({}, [](PanelCallbacks& cb) { cb.fetch_run_detail = nullptr; });
  auto r = none.Api("GET", "/api/runs/abc");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "run detail unavailable");
}

TEST(PanelServer, LogPathsAndRefusals) {
  Panel p;
  // With "abc" registered, the rows that use it fail because of their path and not for want of a
  // buffer.
  p.owner.registry->Register("abc")->Close();
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // Encoded slashes are not taken as separators, so abc%2Fstream is refused instead of opening the
  // stream of "abc". Dot segments and empty segments are refused in the same way. Only a
  // well-formed path with an unknown attempt gets as far as the 404.
  const std::vector<Case> cases = {
      {"/api/logs/abc/tail", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs//stream", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/../x", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/../../etc/passwd/stream", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/abc%2Fstream", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/..%2Fabc/stream", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/abc/stream/", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api%2Flogs/abc", 400, "expected /api/logs/{attemptID}/stream"},
      {"/api/logs/nobody", 404, "no active log buffer for attempt"},
      {"/api/logs/nobody/stream", 404, "no active log buffer for attempt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient raw(p.srv->Port());
    raw.Send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kToken + ": " +
             p.srv->PanelSessionTokenValue() + "\r\n\r\n");
    // The request asks for the connection to be closed, so reading to the end yields the complete
    // answer.
    ASSERT_TRUE(raw.ReadToEnd());
    EXPECT_TRUE(raw.Got().starts_with("HTTP/1.1 " + std::to_string(c.status))) << raw.Got();
    EXPECT_NE(raw.Got().find(R"("error":")" + c.error + "\""), std::string::npos) << raw.Got();
  }
  auto post = p.Api("POST", "/api/logs/abc");
  EXPECT_EQ(post.status, 405);

  // A missing registry is a 503, unlike the 404 for an attempt the registry does not know.
  Panel none({}, [](PanelCallbacks& cb) { cb.log_registry = nullptr; });
  auto r = none.Api("GET", "/api/logs/abc");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "log streaming unavailable");
}

// Every line has the same time, 1767225600 seconds after the epoch, which the stream writes as
// 2026-01-01T00:00:00Z.
runner::LogLine Line(std::string text) {
  return runner::LogLine{SysTime(std::chrono::seconds(1767225600)), "stdout", std::move(text)};
}

TEST(PanelServer, LogStreamDeliversHeldThenLiveLinesOnce) {
  PanelServerOptions o;
  // Short, so that an idle stream shows a keep-alive soon.
  o.keepalive_interval = 50ms;
  Panel p(o);
  // A closed buffer: every held line, then done, then the end.
  auto closed = p.owner.registry->Register("done-1");
  closed->Append(Line("one"));
  closed->Append(Line("two <&>"));
  closed->Close();
  // The stream of a closed buffer ends by itself, so the plain client can read it like any other
  // answer.
  auto r = p.Api("GET", "/api/logs/done-1/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("content-type"), "text/event-stream");
  EXPECT_EQ(r.headers.Get("x-accel-buffering"), "no");
  EXPECT_EQ(r.headers.Get("x-frame-options"), "DENY");
  // Ids count from 0 in the order of appending, and the done event has none. Angle brackets and
  // the ampersand are escaped here as in the state document.
  EXPECT_EQ(r.body,
            "event: log\ndata: {\"time\":\"2026-01-01T00:00:00Z\",\"stream\":\"stdout\",\"text\":\"one\"}\nid: 0\n\n"
            "event: log\ndata: {\"time\":\"2026-01-01T00:00:00Z\",\"stream\":\"stdout\",\"text\":\"two "
            "\\u003c\\u0026\\u003e\"}\nid: 1\n\n"
            "event: done\ndata: {}\n\n");

  // A live buffer: a late viewer gets what is held, then live lines as they come, each once,
  // with keep-alives while nothing happens.
  auto live = p.owner.registry->Register("live-1");
  live->Append(Line("early"));
  // Without the /stream suffix, the attempt's path opens the same kind of stream.
  auto c = p.Open("/api/logs/live-1");
  ASSERT_TRUE(c->ReadUntil("\"text\":\"early\"}\nid: 0\n\n")) << c->Got();
  ASSERT_TRUE(c->ReadUntil(": keepalive\n\n")) << c->Got();
  // Appended after a keep-alive was seen, so the viewer has finished the held lines and this one
  // has to arrive live.
  live->Append(Line("late"));
  ASSERT_TRUE(c->ReadUntil("\"text\":\"late\"}\nid: 1\n\n")) << c->Got();
  live->Close();
  ASSERT_TRUE(c->ReadUntil("event: done\ndata: {}\n\n")) << c->Got();
  const std::string& got = c->Got();
  // First and last occurrence are the same place, so the line was sent exactly once.
  EXPECT_EQ(got.find("\"early\""), got.rfind("\"early\""));
  EXPECT_EQ(got.find("\"late\""), got.rfind("\"late\""));
  EXPECT_TRUE(Eventually([&] { return p.srv->OpenStreams() == 0; }));
}

// One parsed event; a field that was not sent stays empty.
struct StreamEvent {
  std::string event, data, id;
};

// The events of an event-stream body; comments are left out.
std::vector<StreamEvent> ParseEvents(std::string_view body) {
  std::vector<StreamEvent> out;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find("\n\n", at);
    // Events end with a blank line. A last piece without one is incomplete and is left out.
    if (end == std::string_view::npos) break;
    StreamEvent e;
    bool any = false;
    for (const std::string& line : Split(body.substr(at, end - at), "\n")) {
      const size_t colon = line.find(": ");
      // A line that begins with a colon is a comment, such as a keep-alive. A line without a colon
      // and blank is no field for this parser.
      if (line.empty() || line[0] == ':' || colon == std::string::npos) continue;
      const std::string field = line.substr(0, colon), value = line.substr(colon + 2);
      any = true;
      if (field == "event") e.event = value;
      if (field == "data") e.data += value;
      if (field == "id") e.id = value;
    }
    // A block of nothing but comments sets no field and adds no event, so keep-alives do not
    // disturb the counts in the tests.
    if (any) out.push_back(std::move(e));
    at = end + 2;
  }
  return out;
}

// A viewer that reads far slower than the backlog could be queued still gets every line, in
// order and once, then the lines that came meanwhile, then done; the stream's queue stays small.
TEST(PanelServer, LogStreamGivesASlowViewerTheWholeBacklog) {
  PanelServerOptions o;
  // A 32 KiB queue against a backlog of about 3 MB: 3000 lines with 1000 bytes of padding each.
  // The server therefore has to fetch lines as the viewer takes them and cannot queue them all at
  // once.
  o.max_stream_buffer = 32 << 10;
  Panel p(o);
  auto buf = p.owner.registry->Register("big");
  const std::string pad(1000, 'x');
  constexpr int kBacklog = 3000, kLive = 40;
  for (int i = 0; i < kBacklog; ++i) buf->Append(Line("line " + std::to_string(i) + " " + pad));
  auto c = p.Open("/api/logs/big/stream");
  // Room for a few reads only, so the kernel cannot take the backlog off the server's hands.
  const int rcvbuf = 64 << 10;
  ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  bool live_sent = false;
  // The text waited for is the zero-length chunk that ends a chunked body, so this returns once
  // the whole stream has arrived.
  ASSERT_TRUE(c->ReadUntilSlowly("\r\n0\r\n\r\n", 8192, 1ms, [&](const std::string& got) {
    // Live lines while the viewer is still deep in the backlog.
    if (!live_sent && got.size() > (256u << 10)) {
      live_sent = true;
      for (int i = kBacklog; i < kBacklog + kLive; ++i) buf->Append(Line("line " + std::to_string(i) + " " + pad));
      buf->Close();
    }
  }));
  ASSERT_TRUE(live_sent);
  bool complete = false;
  // A chunk boundary may fall inside an event, so the chunk framing comes off before the events
  // are parsed.
  const std::string body = Dechunk(c->Got(), &complete);
  EXPECT_TRUE(complete) << "the stream was cut after " << body.size() << " bytes";
  auto events = ParseEvents(body);
  // 3000 held lines, 40 live ones and the done event make 3041.
  ASSERT_EQ(events.size(), static_cast<size_t>(kBacklog + kLive + 1));
  for (int i = 0; i < kBacklog + kLive; ++i) {
    const auto& e = events[static_cast<size_t>(i)];
    ASSERT_EQ(e.event, "log") << i;
    // An id equal to the index in every event rules out a gap, a repeat and a wrong order at once.
    ASSERT_EQ(e.id, std::to_string(i));
    ASSERT_EQ(JsonString(ParseJson(e.data).value_or(Json()), "text"), "line " + std::to_string(i) + " " + pad);
  }
  EXPECT_EQ(events.back().event, "done");
  EXPECT_EQ(events.back().data, "{}");
  EXPECT_TRUE(Eventually([&] { return p.srv->OpenStreams() == 0; }));
}

// A viewer that never reads a backlog larger than its queue is dropped, and the server goes on.
TEST(PanelServer, LogStreamDropsAViewerThatNeverReads) {
  PanelServerOptions o;
  o.max_stream_buffer = 32 << 10;
  o.stream_stall_limit = 200ms;
  Panel p(o);
  auto buf = p.owner.registry->Register("big");
  const std::string pad(1000, 'x');
  // About 8 MB, meant to be far more than the stream's queue and the socket buffers hold together,
  // so that writing to this client comes to a standstill.
  for (int i = 0; i < 8000; ++i) buf->Append(Line(pad));
  RawClient c(p.srv->Port());
  // The small receive buffer is set before the request is sent, so the kernel takes in little on
  // the client's behalf.
  const int small = 4096;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send(std::string("GET /api/logs/big/stream HTTP/1.1\r\nHost: x\r\n") + kToken + ": " +
         p.srv->PanelSessionTokenValue() + "\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 200")) << c.Got();  // and no more from here on
  // The client has neither read on nor closed, so the count can reach zero only because the server
  // ended the stream.
  EXPECT_TRUE(Eventually([&] { return p.srv->OpenStreams() == 0; }, 20s));
  EXPECT_EQ(p.Api("GET", "/api/health").status, 200);
}

// A viewer that reconnects names the last line it has in Last-Event-ID and gets the lines after
// it; one that fell behind the held lines gets the oldest held one on.
TEST(PanelServer, LogStreamResumesAfterTheLastEventID) {
  Panel p;
  auto full = p.owner.registry->Register("full");
  for (std::string t : {"a", "b", "c", "d"}) full->Append(Line(t));
  full->Close();
  // Keeps three lines. After five appends "a" and "b" are gone, while "c", "d" and "e" keep their
  // ids 2, 3 and 4.
  auto trimmed = p.owner.registry->Register("trimmed", 3);
  for (std::string t : {"a", "b", "c", "d", "e"}) trimmed->Append(Line(t));
  trimmed->Close();
  struct Case {
    std::string attempt;
    std::optional<std::string> last_event_id;
    int status;
    std::string ids_or_error;  // the lines' ids, or the refusal's text
  };
  const std::vector<Case> cases = {
      {"full", std::nullopt, 200, "0 1 2 3"},
      {"full", "", 200, "0 1 2 3"},
      {"full", "1", 200, "2 3"},
      {"full", " 2 ", 200, "3"},
      {"full", "3", 200, ""},
      {"trimmed", "0", 200, "2 3 4"},
      {"trimmed", "3", 200, "4"},
      {"full", "abc", 400, "invalid last event id"},
      {"full", "-1", 400, "invalid last event id"},
      {"full", "1.5", 400, "invalid last event id"},
      {"full", "9223372036854775807", 200, ""},
      {"full", "99999999999999999999", 400, "invalid last event id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt + " " + c.last_event_id.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers = {{kToken, p.srv->PanelSessionTokenValue()}};
    // An absent header and an empty one are separate cases, which is why the value is optional.
    if (c.last_event_id) headers.emplace_back("Last-Event-ID", *c.last_event_id);
    auto r = p.Do("GET", "/api/logs/" + c.attempt + "/stream", "", headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.ids_or_error);
      ExpectPanelHeaders(r);
      continue;
    }
    auto events = ParseEvents(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "done");
    std::vector<std::string> ids;
    // Stops before the last event, which is done and carries no id.
    for (size_t i = 0; i + 1 < events.size(); ++i) ids.push_back(events[i].id);
    EXPECT_EQ(Join(ids, " "), c.ids_or_error);
  }
}

TEST(PanelServer, EventHubCoalescesPerSubscriber) {
  PanelEventHub hub;
  auto a = hub.Subscribe("state");
  auto b = hub.Subscribe("state");
  EXPECT_EQ(hub.Subscribers("state"), 2u);
  // A thousand notifications leave each subscriber a single wake-up, because the queue remembers
  // that something changed and not how often. The one for "other" reaches neither.
  for (int i = 0; i < 1000; ++i) hub.Notify("state");
  hub.Notify("other");
  for (auto* s : {&a, &b}) {
    EXPECT_TRUE(s->Queue().TryConsume());
    EXPECT_FALSE(s->Queue().TryConsume());
  }
  b.Unsubscribe();
  { auto moved = std::move(a); }
  // b left by an explicit call and a through the destruction of the object it was moved into. Had
  // the move left a subscription behind, the count would still be 1.
  EXPECT_EQ(hub.Subscribers("state"), 0u);
  hub.Notify("state");  // nobody left: nothing to do
}

// A burst of notifications while one state is being built produces exactly one more event,
// carrying the newest state.
TEST(PanelServer, StateStreamCoalescesABurst) {
  WakeQueue building, release;
  std::atomic<bool> hold{false};
  std::atomic<int> version{0};
  // When hold is set, the next snapshot stops in the middle of being built, so the test can pile
  // up notifications behind it. The version is read before the stop, so that event carries 1
  // although version has moved on to 100 by the time it is sent.
  Panel p({}, [&](PanelCallbacks& cb) {
    cb.snapshot = [&] {
      const int v = version.load();
      // exchange clears the flag as it reads it, so one build waits and later ones run straight
      // through.
      if (hold.exchange(false)) {
        building.Notify();
        (void)release.Wait(Context::Background());
      }
      return "{\"v\":" + std::to_string(v) + "}";
    };
  });
  auto c = p.Open("/api/events");
  ASSERT_TRUE(c->ReadUntil("event: state\ndata: {\"v\":0}\n\n")) << c->Got();
  EXPECT_EQ(RawHeaders(c->Got()).Get("content-type"), "text/event-stream") << c->Got();

  hold = true;
  version = 1;
  p.srv->NotifyStateChange();
  // From here on the state for version 1 is known to be under construction.
  ASSERT_TRUE(building.Wait(Context::Background()));
  // 99 notifications, for versions 2 to 100, all arrive during that one build.
  for (int i = 2; i <= 100; ++i) {
    version = i;
    p.srv->NotifyStateChange();
  }
  release.Notify();
  ASSERT_TRUE(c->ReadUntil("data: {\"v\":100}\n\n")) << c->Got();
  // One more change: had the burst left more than one event behind, it would show up first.
  version = 101;
  p.srv->NotifyStateChange();
  ASSERT_TRUE(c->ReadUntil("data: {\"v\":101}\n\n")) << c->Got();
  const std::string& got = c->Got();
  std::string seen;
  // Joins the payloads of all events in order. The 6 skips the field name, its colon and the
  // blank.
  for (size_t at = got.find("data: "); at != std::string::npos; at = got.find("data: ", at + 1)) {
    seen += got.substr(at + 6, got.find('\n', at) - at - 6);
  }
  // 0 on connecting, 1 from the build that was held up, 100 for the whole burst, and 101 from the
  // last change.
  EXPECT_EQ(seen, R"({"v":0}{"v":1}{"v":100}{"v":101})") << got;
}

// A callback that throws is answered by the server's own 500, still with the panel headers.
TEST(PanelServer, ThrowingCallbackGets500WithThePanelHeaders) {
  Panel p({}, [](PanelCallbacks& cb) { cb.snapshot = []() -> std::string { throw std::runtime_error("snapshot"); }; });
  auto r = p.Api("GET", "/api/state");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal server error\n");
  ExpectPanelHeaders(r);
  // Health works without a snapshot, so it shows that the server survived the exception even
  // though the callback still throws.
  EXPECT_EQ(p.Api("GET", "/api/health").status, 200);
}

// Both streams carry the panel headers; the state stream's cache rule is "no-cache", the log
// stream keeps "no-store".
TEST(PanelServer, StreamHeaders) {
  Panel p;
  // Left open, so the log stream stays up while its headers are read.
  p.owner.registry->Register("live");
  struct Case {
    std::string path, cache_control;
  };
  for (const auto& c : std::vector<Case>{{"/api/events", "no-cache"}, {"/api/logs/live/stream", "no-store"}}) {
    SCOPED_TRACE(c.path);
    auto s = p.Open(c.path);
    ASSERT_TRUE(s->ReadUntil("\r\n\r\n")) << s->Got();
    EXPECT_TRUE(s->Got().starts_with("HTTP/1.1 200")) << s->Got();
    Reply r{200, RawHeaders(s->Got()), ""};
    EXPECT_EQ(r.headers.Get("content-type"), "text/event-stream");
    EXPECT_EQ(r.headers.Get("x-accel-buffering"), "no");
    EXPECT_EQ(r.headers.Get("cache-control"), c.cache_control);
    // A lookup by name gives one value, so the lines are counted: the stream's cache rule has to
    // replace the general one and not stand beside it.
    size_t cache_rules = 0;
    for (const auto& [k, v] : r.headers.All()) cache_rules += EqualFold(k, "cache-control") ? 1 : 0;
    EXPECT_EQ(cache_rules, 1u);
    r.headers.Set("cache-control", "no-store");  // the rest as on every answer
    ExpectPanelHeaders(r);
  }
}

// A request on a kept-alive connection while Close waits for a running action is refused by the
// server itself, with the panel headers.
TEST(PanelServer, RequestsDuringCloseGet503WithThePanelHeaders) {
  WakeQueue entered, release;
  Panel p({}, [&](PanelCallbacks& cb) {
    // Blocks until the test releases it, which gives Close a running action to wait for.
    cb.start_agent = [&] {
      entered.Notify();
      (void)release.Wait(Context::Background());
      return Status{};
    };
  });
  const std::string health = std::string("GET /api/health HTTP/1.1\r\nHost: x\r\n") + kToken + ": " +
                             p.srv->PanelSessionTokenValue() + "\r\n\r\n";
  // Connected and served once before Close begins, because new connections are refused afterwards.
  RawClient kept(p.srv->Port());
  kept.Send(health);
  ASSERT_TRUE(kept.ReadUntil("\"state\":\"running\"}\n")) << kept.Got();
  TaskGroup tg;
  tg.Go("action-client", [&] { (void)p.Api("POST", "/api/action", R"({"action":"start"})"); });
  // Close is called only when the action is known to be running; otherwise it might finish with
  // nothing to wait for.
  ASSERT_TRUE(entered.Wait(Context::Background()));
  Status closed;
  tg.Go("close", [&] { closed = p.srv->Close(10s); });
  // New connections are refused once shutdown has begun.
  ASSERT_TRUE(Eventually([&] { return !RawClient(p.srv->Port()).Connected(); }));

  // Both answers collect in one buffer, so this marks where the second one starts.
  const size_t first = kept.Got().size();
  kept.Send(health);
  // Reading to the end also shows that the server closes the connection after this refusal.
  EXPECT_TRUE(kept.ReadToEnd());
  const std::string answer = kept.Got().substr(first);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nserver shutting down\n")) << answer;
  ExpectPanelHeaders(Reply{503, RawHeaders(answer), ""});
  // Lets the action finish, so that Close can succeed within its ten seconds.
  release.Notify();
  // Joins the closing task before closed is read.
  tg.Wait();
  EXPECT_TRUE(closed) << closed.error().Text();
}

TEST(PanelServer, StateStreamKeepalives) {
  PanelServerOptions o;
  o.keepalive_interval = 30ms;
  Panel p(o);
  HttpRequest req;
  req.url = p.srv->BaseURL() + "/api/events";
  req.headers.Set(kToken, p.srv->PanelSessionTokenValue());
  std::string got;
  // Returning false ends the request. That happens once the text ends with two keep-alives in a
  // row, so no state event came between them.
  req.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return !got.ends_with("\n\n: keepalive\n\n: keepalive\n\n");
  };
  auto r = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(r);  // the client left after the second keep-alive
  EXPECT_TRUE(got.ends_with(": keepalive\n\n: keepalive\n\n")) << got;
  EXPECT_EQ(p.owner.snapshots.load(), 1);  // keep-alives build no state
  EXPECT_NE(got.find(R"("note":"\u003cb\u003e\u0026")"), std::string::npos) << got;
}

TEST(PanelServer, StreamBoundGivesA503AndFreesSlots) {
  PanelServerOptions o;
  o.max_streams = 2;
  Panel p(o);
  // One stream of each kind fills both slots, so the refusals below show that the two kinds share
  // one limit.
  auto [s1, s2] = p.OpenStateAndLogStreams();
  for (std::string path : {"/api/events", "/api/logs/live"}) {
    auto r = p.Api("GET", path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.Error(), "too many open streams");
    ExpectPanelHeaders(r);
  }
  EXPECT_EQ(p.Api("GET", "/api/state").status, 200);  // plain routes keep serving
  // The slot is free again only after the server has noticed the closed connection, so the test
  // waits for the count before opening another stream.
  s1->Close();
  ASSERT_TRUE(Eventually([&] { return p.srv->OpenStreams() == 1; }));
  auto s3 = p.Open("/api/events");
  EXPECT_TRUE(s3->ReadUntil("event: state"));
}

// A client that opens a stream and never reads is dropped once its backlog reaches the cap;
// the server keeps serving meanwhile.
TEST(PanelServer, ClientThatNeverReadsIsDropped) {
  // Each state is a little over 256 KiB, so a few unread ones are enough to build up a large
  // backlog.
  std::string big = "{\"pad\":\"" + std::string(256 << 10, 'x') + "\"}";
  Panel p({}, [&](PanelCallbacks& cb) { cb.snapshot = [&] { return big; }; });
  RawClient c(p.srv->Port());
  const int small = 4096;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send(std::string("GET /api/events HTTP/1.1\r\nHost: x\r\n") + kToken + ": " + p.srv->PanelSessionTokenValue() +
         "\r\n\r\n");
  // Waits until the stream is counted; otherwise the zero awaited below could be the one from
  // before it opened.
  ASSERT_TRUE(Eventually([&] { return p.srv->OpenStreams() == 1; }));
  // Each round asks for one more state and leaves the server 2 ms to build and queue it. As the
  // client reads nothing, the backlog grows until the server gives the client up.
  EXPECT_TRUE(Eventually(
      [&] {
        p.srv->NotifyStateChange();
        std::this_thread::sleep_for(2ms);
        return p.srv->OpenStreams() == 0;
      },
      20s));
  EXPECT_EQ(p.Api("GET", "/api/health").status, 200);
}

TEST(PanelServer, CloseEndsEveryStream) {
  Panel p;
  auto [state, logs] = p.OpenStateAndLogStreams();
  // Both clients are still connected and waiting, so it is the server that has to end the streams.
  auto st = p.srv->Close(5s);
  EXPECT_TRUE(st) << st.error().Text();
  // Checked without polling: when Close has returned, no stream may be left.
  EXPECT_EQ(p.srv->OpenStreams(), 0u);
  EXPECT_TRUE(state->ReadToEnd());
  EXPECT_TRUE(logs->ReadToEnd());
  EXPECT_TRUE(p.srv->Close(1s));  // twice is harmless
}

TEST(PanelServer, TrayConnectOrigins) {
  const std::string console = "https://console.pellora.dev";
  // The web domain matches itself and its subdomains, on any port and without regard to case, but
  // only over https. A host that merely ends in the same letters is refused, so a dot must come
  // before the domain. The console's address must match as a host of its own; a sibling under the
  // same parent does not. Loopback hosts may use plain http.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://pellora.com", true},
      {"https://app.pellora.com", true},
      {"https://a.b.PELLORA.com:8443", true},
      {"https://console.pellora.dev", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:9", true},
      {"https://evilpellora.com", false},
      {"https://pellora.com.evil.example", false},
      {"http://pellora.com", false},
      {"http://app.pellora.com", false},
      {"http://console.pellora.dev", false},
      {"https://other.pellora.dev", false},
      {"null", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(IsAllowedTrayConnectOrigin(origin, console, "pellora.com"), allowed) << origin;
  }
  // An empty web domain must match nothing, although every host name ends with an empty text.
  EXPECT_FALSE(IsAllowedTrayConnectOrigin("https://x.example", console, ""));
}

// A valid join body with blanks around the runner token and the pool name, which have to arrive
// trimmed. extra goes in just before the closing brace, so it must start with a comma.
std::string JoinBody(std::string extra = "") {
  return R"({"runnerToken":" rt-1 ","projectId":"p1","controlPlaneUrl":"https://api.pellora.com",)"
         R"("runnerDefaults":{"poolName":" pool ","executionMode":"docker","capabilities":["gpu"],"labels":{"a":"b"}})" +
         extra + "}";
}

TEST(PanelServer, TrayConnectCallback) {
  PanelServerOptions o;
  // Five minutes, measured on the clock that the test moves itself.
  o.tray_connect_ttl = 300s;
  Panel p(o);
  // Issues a new token and returns only path and query, since Do puts the base URL in front again.
  auto issue = [&] {
    auto url = p.srv->IssueTrayConnectCallbackURL();
    EXPECT_TRUE(url) << url.error().Text();
    EXPECT_TRUE(url->starts_with(p.srv->BaseURL() + "/api/tray/connect?token=")) << *url;
    return url->substr(p.srv->BaseURL().size());
  };
  const std::vector<std::pair<std::string, std::string>> from_console = {{"origin", "https://app.pellora.com"},
                                                                         {"content-type", "application/json"}};
  const std::string path = issue();
  auto ok = p.Do("POST", path, JoinBody(), from_console);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // The caller's own origin is echoed instead of a wildcard, and Vary names Origin, so a cache
  // keeps the answers for different origins apart.
  EXPECT_EQ(ok.headers.Get("access-control-allow-origin"), "https://app.pellora.com");
  EXPECT_EQ(ok.headers.Get("vary"), "Origin");
  ExpectPanelHeaders(ok);
  {
    std::lock_guard l(p.owner.mu);
    ASSERT_EQ(p.owner.joins.size(), 1u);
    const auto& b = p.owner.joins[0];
    EXPECT_EQ(b.RunnerToken, "rt-1");
    EXPECT_EQ(b.ProjectID, "p1");
    EXPECT_EQ(b.ControlPlaneURL, "https://api.pellora.com");
    EXPECT_EQ(b.RunnerDefaults.PoolName, "pool");
    EXPECT_EQ(b.RunnerDefaults.Capabilities, std::vector<std::string>{"gpu"});
    ASSERT_TRUE(b.RunnerDefaults.Labels);
    EXPECT_EQ(b.RunnerDefaults.Labels->at("a"), "b");
  }
  // Spent: the same token again is refused.
  auto again = p.Do("POST", path, JoinBody(), from_console);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.Error(), "invalid or expired tray connect token");

  // Expired: refused, and spent as well.
  const std::string late = issue();
  // One second past the lifetime of 300 seconds.
  p.clock_ns += std::chrono::nanoseconds(301s).count();
  auto expired = p.Do("POST", late, JoinBody());
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.Error(), "invalid or expired tray connect token");
  // Asks the server directly with the bare token, which is the part of the path after the equals
  // sign.
  EXPECT_FALSE(p.srv->ConsumeTrayConnectToken(late.substr(late.find('=') + 1)));

  struct Case {
    std::string name, target, method, body, origin;
    int status;
    std::string error;
  };
  // issue() runs while the table is built, so each row that uses it has an unspent token of its
  // own and fails for the reason in its name. Unknown members are refused here at both levels,
  // whereas the action route ignores them.
  const std::vector<Case> cases = {
      {"foreign origin", issue(), "POST", JoinBody(), "https://evilpellora.com", 403, "origin not allowed"},
      {"http web domain", issue(), "POST", JoinBody(), "http://pellora.com", 403, "origin not allowed"},
      {"no token", "/api/tray/connect", "POST", JoinBody(), "", 401, "missing tray connect token"},
      {"blank token", "/api/tray/connect?token=%20", "POST", JoinBody(), "", 401, "missing tray connect token"},
      {"unknown token", "/api/tray/connect?token=abc", "POST", JoinBody(), "", 401,
       "invalid or expired tray connect token"},
      {"unknown member", issue(), "POST", JoinBody(R"(,"admin":true)"), "", 400, "invalid join bootstrap payload"},
      {"unknown nested member", issue(), "POST",
       R"({"runnerToken":"t","runnerDefaults":{"poolName":"p","shell":"sh"}})", "", 400,
       "invalid join bootstrap payload"},
      {"wrong type", issue(), "POST", R"({"runnerToken":5})", "", 400, "invalid join bootstrap payload"},
      {"labels not texts", issue(), "POST", R"({"runnerDefaults":{"labels":{"a":1}}})", "", 400,
       "invalid join bootstrap payload"},
      {"not json", issue(), "POST", "runnerToken=x", "", 400, "invalid join bootstrap payload"},
      {"get", issue(), "GET", "", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("origin", c.origin);
    auto r = p.Do(c.method, c.target, c.body, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
    // Every row has either a foreign origin or none, so there is no origin that an answer could
    // permit.
    EXPECT_FALSE(r.headers.Has("access-control-allow-origin"));
  }
  // Too large: refused before the token is spent, which then still works once.
  const std::string kept = issue();
  // The padding alone equals the cap, so together with the document the body is over it.
  auto big = p.Do("POST", kept, JoinBody() + std::string(kMaxTrayConnectBodyBytes, ' '));
  EXPECT_EQ(big.status, 413);
  ExpectPanelHeaders(big);
  {
    std::lock_guard l(p.owner.mu);
    // Still the single join from the start of the test; none of the refused requests reached the
    // owner.
    EXPECT_EQ(p.owner.joins.size(), 1u);
  }
  // Padded to exactly the cap: that size is still accepted, and the token kept from the refused
  // request works.
  const std::string at_cap = JoinBody() + std::string(kMaxTrayConnectBodyBytes - JoinBody().size(), ' ');
  EXPECT_EQ(p.Do("POST", kept, at_cap).status, 200);
  // That success spent the token, so the next use is refused.
  EXPECT_EQ(p.Do("POST", kept, JoinBody()).status, 401);

  // Preflight: 204, the CORS headers and nothing else.
  auto pre = p.Do("OPTIONS", issue(), "",
                  {{"origin", "http://localhost:5173"}, {"access-control-request-private-network", "TRUE"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("access-control-allow-origin"), "http://localhost:5173");
  // The request's "TRUE" is matched without regard to case. The answer depends on that header, so
  // Vary names it beside Origin.
  EXPECT_EQ(pre.headers.Get("access-control-allow-private-network"), "true");
  EXPECT_EQ(pre.headers.Get("vary"), "Origin, Access-Control-Request-Private-Network");
  EXPECT_EQ(pre.headers.Get("access-control-allow-methods"), "POST, OPTIONS");
  EXPECT_EQ(pre.headers.Get("access-control-allow-headers"), "content-type");
  EXPECT_FALSE(pre.headers.Has("content-security-policy"));

  // With no callback the route answers 503, while a callback that fails gives a 500 with the
  // callback's own text, as the next server shows.
  Panel none({}, [](PanelCallbacks& cb) { cb.apply_join = nullptr; });
  auto url = none.srv->IssueTrayConnectCallbackURL();
  ASSERT_TRUE(url);
  auto r = none.Do("POST", url->substr(none.srv->BaseURL().size()), JoinBody());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Error(), "join bootstrap unavailable");

  Panel failing({}, [](PanelCallbacks& cb) {
    cb.apply_join = [](const runner::AgentJoinBootstrap&) { return Status(Fail("register with cloud: denied")); };
  });
  url = failing.srv->IssueTrayConnectCallbackURL();
  ASSERT_TRUE(url);
  r = failing.Do("POST", url->substr(failing.srv->BaseURL().size()), JoinBody());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "register with cloud: denied");
}

// ---- discovery files

struct TempHome {
  TempHome() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/panel-home-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/.pellora/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream f(File(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The mode is set after writing, because the mode of a newly created file is cut down by the
  // process's umask.
  void Write(const std::string& name, const std::string& text, mode_t mode) const {
    std::filesystem::create_directories(path + "/.pellora");
    std::ofstream(File(name)) << text;
    ::chmod(File(name).c_str(), mode);
  }
  // Only the permission bits. A missing file gives 0, which differs from the 0600 the tests
  // expect.
  mode_t Mode(const std::string& name) const {
    struct stat st {};
    if (::stat(File(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }
  std::string path;
};

TEST(PanelDiscovery, WritesOwnerOnlyFilesAndReplacesStaleOnes) {
  Panel p;
  TempHome home;
  // A crashed instance's files, world-readable.
  home.Write("panel_token", "stale-token\n", 0644);
  home.Write("agent.pid", R"({"panel_port":1,"pid":999999,"started_at":"2020-01-01T00:00:00Z"})", 0644);
  // The fraction of a second must not show: started_at is written in whole seconds.
  const SysTime now = SysTime(std::chrono::seconds(1767225600) + 123456789ns);
  ASSERT_TRUE(WritePanelDiscoveryIn(home.path, *p.srv, 4242, now));
  EXPECT_EQ(home.Read("panel_token"), p.srv->PanelSessionTokenValue() + "\n");
  // This file ends without a newline, unlike the token file.
  EXPECT_EQ(home.Read("agent.pid"), "{\n  \"panel_port\": " + std::to_string(p.srv->Port()) +
                                        ",\n  \"pid\": 4242,\n  \"started_at\": \"2026-01-01T00:00:00Z\"\n}");
  // The stale files were 0644. Writing new text into an existing file leaves its mode alone, so
  // 0600 has to be brought about explicitly or with a new file.
  EXPECT_EQ(home.Mode("panel_token"), 0600u);
  EXPECT_EQ(home.Mode("agent.pid"), 0600u);
  // Nothing but the two files: no temporary left behind.
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(home.path + "/.pellora")) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 2u);

  // Another instance's shutdown leaves them; ours removes them.
  RemovePanelDiscoveryIn(home.path, 4243);
  // 4243 is not the pid recorded in agent.pid, so both files stay, the token file included.
  EXPECT_TRUE(home.Exists("panel_token"));
  EXPECT_TRUE(home.Exists("agent.pid"));
  RemovePanelDiscoveryIn(home.path, 4242);
  EXPECT_FALSE(home.Exists("panel_token"));
  EXPECT_FALSE(home.Exists("agent.pid"));
  RemovePanelDiscoveryIn(home.path, 4242);  // nothing there: no complaint
}

TEST(PanelDiscovery, Failures) {
  Panel p;
  // An empty home is refused instead of being taken as a path relative to the current directory.
  auto st = WritePanelDiscoveryIn("", *p.srv, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("resolve home dir: ")) << st.error().Text();

  TempHome home;
  // A plain file in the directory's place makes creating it fail whatever rights the test runs
  // with, even as root.
  std::ofstream(home.path + "/.pellora") << "a file where the directory goes";
  st = WritePanelDiscoveryIn(home.path, *p.srv, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("create config dir: ")) << st.error().Text();
  RemovePanelDiscoveryIn(home.path, 1);  // unreadable: ignored
}

}  // namespace
}  // namespace pellora::agent
