// pellora-devcp: serves the development control plane until interrupted.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "tools/devcp/devcp.h"

namespace {

// Printed to stdout for --help and to stderr for bad flags. The defaults named here are plain
// text: the port is set in main and the others come from Options, so a change there needs a change
// here.
constexpr const char* kUsage = R"(usage: pellora-devcp [flags]

  --listen HOST:PORT          address to serve on (default 127.0.0.1:4444; port 0 picks one)
  --admin-token TOKEN         require this token in "x-devcp-admin-token" on /admin/ routes
                              (also PELLORA_DEVCP_ADMIN_TOKEN)
  --runner-token TOKEN        accept this runner token without a join (also PELLORA_DEVCP_RUNNER_TOKEN)
  --require-token             refuse runners that register without a token
  --join-code CODE            create this one-time join code at start (repeatable)
  --project ID                project of the join codes created by --join-code (default "default")
  --keepalive DURATION        keep-alive comment interval on work-signal streams (default 5s)
  --default-lease-seconds N   lease length when a poll names none (default 120)
  --max-lease-seconds N       longest lease granted (default 3600)
  --min-poll-interval DURATION  answer 429 with Retry-After to a runner polling sooner than this
  --quiet                     no request log
)";

// Returns the exit code so that main can leave with "return Usage(...)"; a null err prints the
// flag list alone.
int Usage(const char* err) {
  if (err != nullptr) std::fprintf(stderr, "pellora-devcp: %s\n", err);
  std::fputs(kUsage, stderr);
  return 2;
}

// Accepts only a whole positive number: "90" passes, while "90s", "0" and "" fail. *out may
// already be overwritten on failure, which is why callers exit instead of carrying on.
bool ParseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellora;
  devcp::Options o;
  o.port = 4444;
  std::vector<std::string> join_codes;
  std::string project = "default";
  bool quiet = false;
  // The environment is read before the flags, so --admin-token replaces its value, while each
  // --runner-token is added to the list.
  if (const char* t = std::getenv("PELLORA_DEVCP_ADMIN_TOKEN")) o.admin_token = t;
  if (const char* t = std::getenv("PELLORA_DEVCP_RUNNER_TOKEN")) o.runner_tokens.push_back(t);

  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string val;
    bool has_val = false;
    // Splits at the first equals sign, so "--admin-token=a=b" yields the value "a=b".
    if (auto eq = a.find('='); HasPrefix(a, "--") && eq != std::string::npos) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_val = true;
    }
    // Fetches the flag's value, either the part after "=" or the next argument, which it consumes
    // by advancing i. "--project=" counts as an empty value, and a next argument is taken even
    // when it starts with dashes.
    auto need = [&]() -> bool {
      if (has_val) return true;
      if (i + 1 >= argc) return false;
      val = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      if (!need()) return Usage("--listen needs HOST:PORT");
      // The last colon is the separator because an IPv6 host contains colons: "[::1]:4444" gives
      // host "::1", once the brackets are removed, and port 4444.
      auto colon = val.rfind(':');
      if (colon == std::string::npos) return Usage("--listen needs HOST:PORT");
      o.host = val.substr(0, colon);
      if (HasPrefix(o.host, "[") && HasSuffix(o.host, "]")) o.host = o.host.substr(1, o.host.size() - 2);
      std::string port = val.substr(colon + 1);
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
      if (ec != std::errc() || p != port.data() + port.size() || o.port < 0 || o.port > 65535) {
        return Usage("invalid port in --listen");
      }
    } else if (a == "--admin-token") {
      if (!need()) return Usage("--admin-token needs a value");
      o.admin_token = val;
    } else if (a == "--runner-token") {
      if (!need()) return Usage("--runner-token needs a value");
      o.runner_tokens.push_back(val);
    } else if (a == "--require-token") {
      o.require_runner_token = true;
    } else if (a == "--join-code") {
      if (!need()) return Usage("--join-code needs a value");
      join_codes.push_back(val);
    } else if (a == "--project") {
      if (!need()) return Usage("--project needs a value");
      project = val;
    } else if (a == "--keepalive") {
      if (!need()) return Usage("--keepalive needs a duration");
      auto d = ParseDuration(val);
      // Zero is refused because this is the timeout of the stream's wait loop.
      if (!d || *d <= Duration::zero()) return Usage("invalid --keepalive duration");
      o.keepalive_interval = *d;
    } else if (a == "--default-lease-seconds") {
      if (!need() || !ParseInt(val, &o.default_lease_seconds)) return Usage("invalid --default-lease-seconds");
    } else if (a == "--max-lease-seconds") {
      if (!need() || !ParseInt(val, &o.max_lease_seconds)) return Usage("invalid --max-lease-seconds");
    } else if (a == "--min-poll-interval") {
      if (!need()) return Usage("--min-poll-interval needs a duration");
      auto d = ParseDuration(val);
      // Zero is allowed here and switches the poll limit off.
      if (!d || *d < Duration::zero()) return Usage("invalid --min-poll-interval duration");
      o.min_poll_interval = *d;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return Usage(("unknown flag " + a).c_str());
    }
  }

  // Interrupts are taken by this thread alone, after every server thread inherited the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the client has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before cp because the server keeps a pointer to it and must be destroyed first. With
  // --quiet the pointer stays unset and Serve skips its log line.
  Logger logger;
  if (!quiet) o.logger = &logger;
  devcp::DevControlPlane cp(o);
  // Created before Start so that the first client to connect can already use them.
  for (const auto& code : join_codes) {
    devcp::JoinCodeDef js;
    js.code = code;
    js.project_id = project;
    cp.CreateJoinCode(js);
  }
  if (auto st = cp.Start(); !st) {
    std::fprintf(stderr, "pellora-devcp: %s\n", st.error().Text().c_str());
    return 1;
  }
  // BaseURL is read after Start so that port 0 can show the port picked. Tokens and codes appear
  // only as "set" or as counts.
  std::fprintf(stderr, "pellora-devcp listening on %s (admin token %s, %zu runner token(s), %zu join code(s))\n",
               cp.BaseURL().c_str(), o.admin_token.empty() ? "not set" : "set", o.runner_tokens.size(),
               join_codes.size());
  // Sigwait takes a blocked signal off the pending set, so no handler runs and the shutdown below
  // is ordinary code.
  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "pellora-devcp: shutting down\n");
  if (auto st = cp.Shutdown(5s); !st) {
    std::fprintf(stderr, "pellora-devcp: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
