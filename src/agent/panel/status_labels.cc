#include "agent/panel/status_labels.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace pellora::agent {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
std::string Lower(std::string_view s) { return ToLower(TrimSpace(s)); }

std::string Upper(std::string_view s) {
  std::string out(TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::string_view kEllipsis = "…";

}  // namespace

std::string CutUTF8(std::string_view text, size_t max_bytes) {
  size_t end = 0;
  while (end < text.size()) {
    size_t n = utf8::Decode(text, end).size;
    if (end + n > max_bytes) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

bool IsConnected(const AgentSnapshot& s) {
  return s.running && s.phase == kPhaseRunning && !TrimSpace(s.runner_id).empty();
}

std::string DisplayPhaseLabel(std::string_view phase) {
  std::string p = Lower(phase);
  if (p == "error") return "degraded";
  if (p == "running") return "running";
  if (p == "stopped") return "stopped";
  if (p == "starting") return "starting";
  if (p == "retry_exhausted") return "needs attention";
  return "unknown";
}

std::string HealthSummaryLabel(std::string_view status, std::string_view detail) {
  std::string st = Lower(status);
  std::string d = Trimmed(detail);
  if (st == "manual") return d.empty() ? "manual" : d;
  if (st == "healthy") return "healthy";
  if (st == "degraded") return d.empty() ? "degraded" : "degraded: " + d;
  if (st == "unreachable") return d.empty() ? "unreachable" : "unreachable: " + d;
  return "checking";
}

std::string PanelControlPlaneState(std::string_view health_status, bool auth_required, const AgentSnapshot& s) {
  if (auth_required) return "unauthorized";
  if (IsConnected(s)) return "connected";
  std::string st = Lower(health_status);
  if (st == "manual") return "manual";
  if (st == "healthy") return "reachable";
  if (st == "degraded") return "degraded";
  if (st == "unreachable") return "unreachable";
  return "checking";
}

std::string TargetStatusLabel(bool is_cloud, std::string_view api_url, bool auth_required, bool cloud_token_present,
                              bool connected) {
  if (is_cloud) {
    if (auth_required) return "login required";
    if (cloud_token_present || connected) return "signed in";
    return "not signed in";
  }
  return TrimSpace(api_url).empty() ? "not configured" : "this machine";
}

std::string AgentStatusLabel(bool is_cloud, bool auth_required, bool cloud_token_present, const AgentSnapshot& s) {
  if (auth_required) return "sign in to cloud";
  if (IsConnected(s)) {
    std::string id = ShortRunnerID(s.runner_id);
    return id.empty() ? "connected" : "connected as " + id;
  }
  std::string phase = Lower(s.phase);
  if (phase == "error" || phase == "retry_exhausted") {
    std::string detail = Trimmed(s.last_error);
    if (detail.size() > 50) detail = CutUTF8(detail, 49) + std::string(kEllipsis);
    return detail.empty() ? "needs attention" : "needs attention · " + detail;
  }
  if (phase == "running") return is_cloud ? "connecting to cloud" : "running";
  if (phase == "stopped") {
    if (!is_cloud) return "stopped";
    return cloud_token_present ? "stopped · start to reconnect" : "waiting for Cloud Login";
  }
  if (phase == "starting") return is_cloud ? "connecting to cloud" : "starting";
  if (is_cloud && cloud_token_present) return "signed in";
  return "checking status";
}

std::string RetryStatusLabel(const AgentSnapshot& s) {
  if (s.auto_restart_exhausted) {
    return fmt::format("retry limit reached ({}/{})", s.auto_restart_attempts, s.auto_restart_max);
  }
  if (s.auto_restart_attempts <= 0 || s.auto_restart_max <= 0) return "";
  return fmt::format("retry {}/{}", s.auto_restart_attempts, s.auto_restart_max);
}

std::string ShortRunnerID(std::string_view raw) {
  std::string id = Trimmed(raw);
  if (id.size() <= 16) return id;
  size_t dashes = 0;
  for (char c : id) dashes += c == '-' ? 1 : 0;
  size_t first = id.find('-');
  if (dashes >= 4 && first != 0) return id.substr(0, first);
  return CutUTF8(id, 12);
}

std::string CompactRunStatus(std::string_view status) {
  std::string up = Upper(status);
  if (up == "FAILED") return "FAIL";
  if (up == "RUNNING") return "RUN";
  if (up == "CANCELED") return "CANCEL";
  if (up == "SUCCEEDED") return "OK";
  if (up == "RUN_PENDING") return "PENDING";
  std::string own = Trimmed(status);
  if (own.size() > 8) return CutUTF8(own, 7) + std::string(kEllipsis);
  return own;
}

bool IsAuthErrorMessage(std::string_view text) {
  std::string t = Lower(text);
  if (t.empty()) return false;
  for (std::string_view needle : {"status=401", "status 401", "unauthorized", "authorization header is required",
                                  "token expired", "invalid token"}) {
    if (Contains(t, needle)) return true;
  }
  return false;
}

std::string AuthIssueDetail(std::string_view recent_runs_error, const AgentSnapshot& s) {
  for (std::string_view candidate :
       {std::string_view(s.last_error), std::string_view(s.last_crash_reason), recent_runs_error}) {
    std::string t = Trimmed(candidate);
    if (IsAuthErrorMessage(t)) return t;
  }
  return "";
}

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{}B", n);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  uint64_t div = 1024;
  int exp = 0;
  for (uint64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f}{}iB", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

}  // namespace pellora::agent
