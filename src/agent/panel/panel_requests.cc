#include "agent/panel/panel_requests.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace pellora::agent {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

Result<Json> ParseObject(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: expected an object");
  return j;
}

// Every member of obj must be one of `known`.
Status OnlyMembers(const Json& obj, std::initializer_list<std::string_view> known) {
  for (const auto& [k, v] : obj.items()) {
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      return Fail(Errorf("json: unknown field {}", Quote(k)));
    }
  }
  return {};
}

}  // namespace

Result<PanelActionRequest> DecodePanelActionRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (j) {
    auto a = JsonOptString(*j, "action");
    auto t = JsonOptString(*j, "target");
    if (a && t) return PanelActionRequest{a->value_or(""), t->value_or("")};
  }
  return Fail("invalid action payload");
}

Result<std::optional<int64_t>> DecodePanelConfigRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return Fail(j.error());
  return JsonOptInt(*j, "concurrency");
}

Result<runner::AgentJoinBootstrap> DecodeTrayConnectRequest(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return Fail(j.error());
  if (auto st =
          OnlyMembers(*j, {"runnerToken", "projectId", "controlPlaneUrl", "firebaseCustomToken", "runnerDefaults"});
      !st) {
    return Fail(st.error());
  }
  runner::AgentJoinBootstrap b;
  struct Text {
    const char* key;
    std::string* out;
  };
  for (const Text& t :
       {Text{"runnerToken", &b.RunnerToken}, Text{"projectId", &b.ProjectID},
        Text{"controlPlaneUrl", &b.ControlPlaneURL}, Text{"firebaseCustomToken", &b.FirebaseCustomToken}}) {
    auto v = JsonOptString(*j, t.key);
    if (!v) return Fail(v.error());
    *t.out = Trimmed(v->value_or(""));
  }
  auto d = j->find("runnerDefaults");
  if (d != j->end() && !d->is_null()) {
    if (!d->is_object()) return Fail("json: field \"runnerDefaults\" is not an object");
    if (auto st = OnlyMembers(*d, {"poolName", "executionMode", "capabilities", "labels"}); !st)
      return Fail(st.error());
    auto pool = JsonOptString(*d, "poolName");
    if (!pool) return Fail(pool.error());
    auto mode = JsonOptString(*d, "executionMode");
    if (!mode) return Fail(mode.error());
    auto caps = runner::JsonOptStringList(*d, "capabilities");
    if (!caps) return Fail(caps.error());
    auto labels = runner::JsonOptStringMap(*d, "labels");
    if (!labels) return Fail(labels.error());
    b.RunnerDefaults.PoolName = Trimmed(pool->value_or(""));
    b.RunnerDefaults.ExecutionMode = Trimmed(mode->value_or(""));
    b.RunnerDefaults.Capabilities = caps->value_or(std::vector<std::string>{});
    b.RunnerDefaults.Labels = std::move(*labels);
  }
  return b;
}

}  // namespace pellora::agent
