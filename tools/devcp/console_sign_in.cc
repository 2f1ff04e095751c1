// The console's sign-in stand-in: devcp has no users, so a visit to the sign-in page (or the
// runners page an authenticated link leads to) that carries a tray-connect redirect counts as a
// completed sign-in. devcp then posts the join bootstrap to the agent's callback, as the real
// console's page does from the browser, and shows the agent's answer.
#include <fmt/format.h>

#include "base/http_client.h"
#include "base/text.h"
#include "base/url.h"
#include "tools/devcp/internal.h"

namespace pellora::devcp {

namespace {

// The redirect's query: /login carries it in "redirect", /runners in its own query.
QueryValues TrayConnectParams(const ServerRequest& req) {
  std::string query = req.query;
  if (req.path == "/login") {
    std::string redirect(TrimSpace(req.Param("redirect")));
    if (!redirect.starts_with("/runners?")) return {};
    query = redirect.substr(redirect.find('?') + 1);
  }
  auto q = ParseQuery(query);
  return q ? *q : QueryValues{};
}

std::string First(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? "" : std::string(TrimSpace(it->second.front()));
}

// Only an agent on this machine: devcp never posts credentials to an address a page names.
bool IsLoopbackCallback(const std::string& url) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "http") return false;
  const std::string host = u->Hostname();
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

void DevControlPlane::Impl::HConsoleSignIn(Call& c) {
  const QueryValues q = TrayConnectParams(c.req);
  const std::string callback = First(q, "trayCallback");
  if (First(q, "trayConnect") != "1" || callback.empty()) return HConsole(c);
  if (!IsLoopbackCallback(callback)) return ReplyError(c.res, 400, "trayCallback must be a loopback http URL");

  ConsoleSignInDef def;
  std::string token;
  std::string project;
  {
    std::lock_guard l(mu);
    def = console_sign_in;
    project = First(q, "projectId");
    if (project.empty()) project = def.project_id;
    if (def.issue_runner_token) {
      token = "rt-" + RandomHex(24);
      tokens[token] = TokenInfo{project};
    }
    ChangedLocked();
  }
  OrderedJson b;
  if (!token.empty()) b["runnerToken"] = token;
  b["projectId"] = project;
  const std::string cp_url = def.control_plane_url.value_or(base_url);
  if (!cp_url.empty()) b["controlPlaneUrl"] = cp_url;
  b["runnerDefaults"] = RunnerDefaultsJson(def.pool_name, def.execution_mode, def.capabilities, def.labels);

  HttpRequest req;
  req.method = "POST";
  req.url = callback;
  req.headers.Set("content-type", "application/json");
  req.headers.Set("origin", base_url);
  req.body = DumpJson(b);
  // The agent applies the bootstrap before it answers: a restart and a first health check.
  auto res = HttpClient(HttpClientOptions{.timeout = 60s}).Do(c.req.ctx, req);
  std::string answer;
  int status = 502;
  if (!res) {
    answer = res.error().Text();
  } else {
    answer = fmt::format("{} {}", res->status, res->body);
    if (res->status >= 200 && res->status <= 299) status = 200;
  }
  c.res.status = status;
  c.res.SetContent(
      fmt::format("<!doctype html><title>pellora-devcp sign-in</title><h1>pellora-devcp sign-in</h1>\n"
                  "<p>Signed in for project {} as agent {}.</p>\n<p>The agent answered: <code>{}</code></p>\n",
                  HtmlEscape(project), HtmlEscape(First(q, "agentName")), HtmlEscape(answer)),
      "text/html; charset=utf-8");
}

}  // namespace pellora::devcp
