// The admin API: enqueue, inspect, cancel, join codes and fault injection over HTTP.
#include <charconv>

#include "base/text.h"
#include "tools/devcp/internal.h"

namespace pellora::devcp {

namespace {

// Returns nullopt only after a 400 has been written, so callers just return. A blank body counts
// as {}, which lets endpoints whose fields are all optional be called without one.
std::optional<Json> AdminBody(Call& c) {
  if (TrimSpace(c.req.body).empty()) return Json::object();
  auto j = ParseJson(c.req.body);
  if (!j || !j->is_object()) {
    // A set j here means the text parsed but is an array, string or other non-object; otherwise
    // the parser's own message is passed on.
    ReplyError(c.res, 400, j ? std::string("JSON body must be an object") : "invalid JSON body: " + j.error().Text());
    return std::nullopt;
  }
  return std::move(*j);
}

// Reads a string field into *out when present; false (after answering 400) on a wrong type.
bool ReadString(Call& c, const Json& j, const char* key, std::string* out) {
  auto v = JsonOptString(j, key);
  if (!v) {
    ReplyError(c.res, 400, v.error().Text());
    return false;
  }
  // The result has three states: an error for a wrong type, an empty optional for no value, or a
  // value. With no value *out keeps what the caller put there, which is how defaults such as the
  // cancel reason in ACancel survive.
  if (*v) *out = **v;
  return true;
}

// Follows the same contract as ReadString: false means a 400 has been sent, and a missing field
// leaves *out alone.
bool ReadInt(Call& c, const Json& j, const char* key, int* out) {
  auto v = JsonOptInt(j, key);
  if (!v) {
    ReplyError(c.res, 400, v.error().Text());
    return false;
  }
  if (*v) *out = static_cast<int>(**v);
  return true;
}

// Keeps "not given" apart from "given but empty": a missing or null field leaves *out untouched,
// while [] sets it to an empty vector.
bool ReadStrings(Call& c, const Json& j, const char* key, std::optional<std::vector<std::string>>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) {
    ReplyError(c.res, 400, fmt::format("field \"{}\" must be an array of strings", key));
    return false;
  }
  // Collected on the side, so a bad element halfway through leaves *out as it was.
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (!e.is_string()) {
      ReplyError(c.res, 400, fmt::format("field \"{}\" must be an array of strings", key));
      return false;
    }
    v.push_back(e.get<std::string>());
  }
  *out = std::move(v);
  return true;
}

// Writes straight into *out, so entries before a bad one stay there when it returns false. Callers
// must then drop the whole target, as ReadTaskDef and AJoinCode do.
bool ReadStringMap(Call& c, const Json& j, const char* key, std::map<std::string, std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_object()) {
    ReplyError(c.res, 400, fmt::format("field \"{}\" must be an object of strings", key));
    return false;
  }
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e->is_string()) {
      ReplyError(c.res, 400, fmt::format("field \"{}\" must be an object of strings", key));
      return false;
    }
    (*out)[e.key()] = e->get<std::string>();
  }
  return true;
}

bool IsSecretHeader(std::string_view name) {
  // HTTP header names are case-insensitive, so "Authorization" and "authorization" must both
  // match.
  std::string n = ToLower(name);
  return n == "x-tarv-runner-token" || n == "authorization" || n == "x-devcp-admin-token" ||
         n == "x-devcp-upload-token";
}

// A JSON body with the values of secret fields (join codes, tokens) replaced by their length.
std::string RedactedBody(const std::string& body) {
  static const char* const kSecretFields[] = {"joinCode", "runnerToken", "firebaseCustomToken"};
  // A cheap test that spares most bodies a parse. "oken" covers both runnerToken and
  // firebaseCustomToken; a new entry in kSecretFields must also be caught by this line or it will
  // never be looked at.
  if (body.find("oken") == std::string::npos && body.find("joinCode") == std::string::npos) return body;
  auto j = ParseJson(body);
  if (!j || !j->is_object()) return body;
  bool changed = false;
  for (const char* k : kSecretFields) {
    auto it = j->find(k);
    if (it == j->end() || !it->is_string()) continue;
    *it = fmt::format("[redacted, {} bytes]", it->get<std::string>().size());
    changed = true;
  }
  // Without a replacement the original text goes back byte for byte; only a changed body is
  // serialised again. A joinCode of "abcd" becomes "[redacted, 4 bytes]".
  return changed ? DumpJson(*j) : body;
}

OrderedJson StringMapJson(const std::map<std::string, std::string>& m) {
  // Starting from object() makes an empty map come out as {} and not as null.
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// Holds attempt ids only. ARuns uses it as it is, while ARun adds the full attempts under a
// separate key.
OrderedJson RunJson(const RunView& r) {
  OrderedJson j;
  j["runId"] = r.run_id;
  j["nodeId"] = r.node_id;
  j["projectId"] = r.project_id;
  j["status"] = r.status;
  j["workflowYAML"] = r.workflow_yaml;
  j["createdAt"] = FormatRFC3339Nano(r.created_at);
  j["updatedAt"] = FormatRFC3339Nano(r.updated_at);
  j["attemptIds"] = r.attempt_ids;
  return j;
}

OrderedJson AttemptJson(const AttemptView& a) {
  OrderedJson j;
  j["attemptId"] = a.attempt_id;
  j["runId"] = a.run_id;
  j["nodeId"] = a.node_id;
  j["runnerId"] = a.runner_id;
  j["state"] = a.state;
  j["leaseSeconds"] = a.lease_seconds;
  j["leasedAt"] = FormatRFC3339Nano(a.leased_at);
  j["leasedUntil"] = FormatRFC3339Nano(a.leased_until);
  j["renewals"] = a.renewals;
  j["cancelRequested"] = a.cancel_requested;
  if (a.cancel_requested) j["cancelReason"] = a.cancel_reason;
  // The lease is stored as JSON text and parsed again so that it nests as an object, not as a
  // quoted string. Text that does not parse shows as null.
  auto lease = ParseOrderedJson(a.lease_json);
  j["lease"] = lease ? *lease : OrderedJson(nullptr);
  // Goes through text to get from Json to OrderedJson. The last argument turns parse exceptions
  // off.
  j["report"] = a.report ? OrderedJson::parse(DumpJson(*a.report), nullptr, false) : OrderedJson(nullptr);
  j["reportCount"] = a.report_count;
  OrderedJson lines = OrderedJson::array();
  for (const auto& l : a.log_lines)
    lines.push_back(OrderedJson{{"time", l.time}, {"stream", l.stream}, {"text", l.text}});
  j["logLines"] = lines;
  j["logPushes"] = a.log_pushes;
  j["logDone"] = a.log_done;
  // Null means no log was flushed, which differs from a flushed log that is empty.
  j["flushedLog"] = a.flushed_log ? OrderedJson(*a.flushed_log) : OrderedJson(nullptr);
  OrderedJson arts = OrderedJson::array();
  for (const auto& x : a.artifacts) {
    OrderedJson aj;
    aj["path"] = x.path;
    aj["contentType"] = x.content_type;
    aj["bucket"] = x.bucket;
    aj["objectKey"] = x.object_key;
    aj["uploaded"] = x.uploaded;
    // Lists the size and hash only; the bytes themselves are served by AObject.
    aj["sizeBytes"] = static_cast<int64_t>(x.data.size());
    aj["sha256"] = x.sha256;
    arts.push_back(aj);
  }
  j["artifacts"] = arts;
  return j;
}

// Fills *s field by field and stops at the first bad one, with the 400 already sent. *s may then
// be half filled and must not be enqueued.
static bool ReadTaskDef(Call& c, const Json& j, TaskDef* s) {
  if (!ReadString(c, j, "image", &s->image)) return false;
  // Accepts any JSON type and keeps it as text; even an explicit null is stored, as "null".
  if (auto it = j.find("inputs"); it != j.end()) s->inputs_json = DumpJson(*it);
  if (!ReadStringMap(c, j, "secrets", &s->secrets)) return false;
  if (!ReadString(c, j, "workspaceVolume", &s->workspace_volume)) return false;
  if (!ReadString(c, j, "workspaceMode", &s->workspace_mode)) return false;
  // A missing or null cachePolicy leaves the policy alone, while {} sets one in which neither keys
  // nor paths was given.
  if (auto it = j.find("cachePolicy"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      ReplyError(c.res, 400, "field \"cachePolicy\" must be an object");
      return false;
    }
    CachePolicyDef cp;
    if (!ReadStrings(c, *it, "keys", &cp.keys) || !ReadStrings(c, *it, "paths", &cp.paths)) return false;
    s->cache_policy = std::move(cp);
  }
  if (!ReadString(c, j, "inlineScript", &s->inline_script)) return false;
  auto sock = JsonOptBool(j, "dockerSocket");
  if (!sock) {
    ReplyError(c.res, 400, sock.error().Text());
    return false;
  }
  s->docker_socket = sock->value_or(false);
  // The && chain stops at the first failure, so only one error reply is written.
  return ReadString(c, j, "projectId", &s->project_id) && ReadString(c, j, "poolName", &s->pool_name) &&
         ReadString(c, j, "nodeId", &s->node_id) && ReadString(c, j, "workflowName", &s->workflow_name) &&
         ReadString(c, j, "workflowYAML", &s->workflow_yaml);
}

void DevControlPlane::Impl::AEnqueue(Call& c) {
  auto j = AdminBody(c);
  if (!j) return;
  TaskDef s;
  if (!ReadTaskDef(c, *j, &s)) return;
  // The only required field. Tested after trimming, so an image of spaces is refused like a
  // missing one.
  if (TrimSpace(s.image).empty()) return ReplyError(c.res, 400, "image is required");
  TaskHandle h = Enqueue(std::move(s));
  ReplyJson(c.res, 201, OrderedJson{{"runId", h.run_id}, {"nodeId", h.node_id}});
}

void DevControlPlane::Impl::ARuns(Call& c) {
  OrderedJson runs = OrderedJson::array();
  std::lock_guard l(mu);
  // Runs before anything is read and under the same lock, so the reply shows the state it leaves
  // behind. ARun and AAttempt do the same.
  ExpireLeasesLocked();
  // Walks run_order from its back to its front. at() throws for an unknown id, so every id in
  // run_order must have an entry in tasks.
  for (auto it = run_order.rbegin(); it != run_order.rend(); ++it) runs.push_back(RunJson(tasks.at(*it).run));
  ReplyJson(c.res, 200, OrderedJson{{"runs", runs}});
}

void DevControlPlane::Impl::ARun(Call& c) {
  std::lock_guard l(mu);
  ExpireLeasesLocked();
  auto it = tasks.find(c.P("runId"));
  if (it == tasks.end()) return ReplyError(c.res, 404, "run not found");
  OrderedJson j = RunJson(it->second.run);
  OrderedJson list = OrderedJson::array();
  // Relies on each id in attempt_ids being present in attempts; at() would throw otherwise.
  for (const auto& id : it->second.run.attempt_ids) list.push_back(AttemptJson(attempts.at(id).view));
  j["attempts"] = list;
  ReplyJson(c.res, 200, j);
}

void DevControlPlane::Impl::AAttempt(Call& c) {
  std::lock_guard l(mu);
  ExpireLeasesLocked();
  auto it = attempts.find(c.P("attemptId"));
  if (it == attempts.end()) return ReplyError(c.res, 404, "attempt not found");
  ReplyJson(c.res, 200, AttemptJson(it->second.view));
}

void DevControlPlane::Impl::ACancel(Call& c) {
  auto j = AdminBody(c);
  if (!j) return;
  // Stays in place when the body is blank or has no reason field.
  std::string reason = "canceled by devcp";
  if (!ReadString(c, *j, "reason", &reason)) return;
  const std::string& id = c.P("attemptId");
  {
    // Locked just for the lookup that tells an unknown attempt (404) from one that cannot be
    // cancelled (409). The state can change once the lock is gone, so the result of CancelAttempt
    // decides.
    std::lock_guard l(mu);
    if (!attempts.contains(id)) return ReplyError(c.res, 404, "attempt not found");
  }
  auto st = CancelAttempt(id, reason);
  if (!st) return ReplyError(c.res, 409, st.error().Text());
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

// Follows the key in steps: objects gives an upload id, uploads gives an attempt and an index, and
// the index picks the artifact. The lock is held until the content is handed over, since av refers
// into the shared state.
void DevControlPlane::Impl::AObject(Call& c) {
  std::string key = c.req.Param("key");
  std::lock_guard l(mu);
  auto it = objects.find(key);
  if (it == objects.end()) return ReplyError(c.res, 404, "object not found");
  const UploadState& u = uploads.at(it->second);
  const ArtifactView& av = attempts.at(u.attempt_id).view.artifacts.at(u.index);
  // An entry in objects alone is not enough: the artifact must have its data and must still carry
  // this very key.
  if (!av.uploaded || av.object_key != key) return ReplyError(c.res, 404, "object not uploaded");
  c.res.status = 200;
  c.res.SetContent(av.data, av.content_type.empty() ? "application/octet-stream" : av.content_type);
}

void DevControlPlane::Impl::ARunners(Call& c) {
  OrderedJson list = OrderedJson::array();
  std::lock_guard l(mu);
  for (const auto& id : runner_order) {
    const RunnerView& v = runners.at(id).view;
    OrderedJson j;
    j["runnerId"] = v.runner_id;
    j["projectId"] = v.project_id;
    j["poolName"] = v.pool_name;
    j["capacity"] = v.capacity;
    j["acceptingWork"] = v.accepting_work;
    j["version"] = v.version;
    j["executionMode"] = v.execution_mode;
    j["capabilities"] = v.capabilities;
    j["labels"] = StringMapJson(v.labels);
    // Tells whether a token exists without showing it.
    j["hasToken"] = v.has_token;
    j["registeredAt"] = FormatRFC3339Nano(v.registered_at);
    j["heartbeats"] = v.heartbeats;
    j["deregistered"] = v.deregistered;
    int streams = 0;
    // Counted afresh for each runner by going through all subscribers; a runner without an open
    // stream shows 0.
    for (const auto& s : subscribers) streams += s->runner_id == id ? 1 : 0;
    j["openStreams"] = streams;
    OrderedJson metrics = OrderedJson::array();
    for (const auto& m : v.metrics) {
      OrderedJson mj;
      mj["time"] = FormatRFC3339Nano(m.time);
      mj["protocol"] = m.protocol;
      // JSON metrics are embedded so that they can be read in the reply, or null if they do not
      // parse. Other protocols show only their length.
      if (m.protocol == "json") {
        auto body = ParseOrderedJson(m.body);
        mj["body"] = body ? *body : OrderedJson(nullptr);
      } else {
        mj["bytes"] = static_cast<int64_t>(m.body.size());
      }
      metrics.push_back(mj);
    }
    j["metrics"] = metrics;
    list.push_back(j);
  }
  ReplyJson(c.res, 200, OrderedJson{{"runners", list}});
}

void DevControlPlane::Impl::AJoinCode(Call& c) {
  auto j = AdminBody(c);
  if (!j) return;
  JoinCodeDef s;
  std::optional<std::vector<std::string>> caps;
  if (!ReadString(c, *j, "code", &s.code) || !ReadString(c, *j, "projectId", &s.project_id) ||
      !ReadString(c, *j, "poolName", &s.pool_name) || !ReadString(c, *j, "executionMode", &s.execution_mode) ||
      !ReadStrings(c, *j, "capabilities", &caps) || !ReadStringMap(c, *j, "labels", &s.labels) ||
      !ReadString(c, *j, "firebaseCustomToken", &s.firebase_custom_token)) {
    return;
  }
  // Without the field the capabilities of JoinCodeDef stay as they are; an explicit [] replaces
  // them with an empty list.
  if (caps) s.capabilities = *caps;
  // Judges the final value, so a left-out projectId is measured by JoinCodeDef's default.
  if (TrimSpace(s.project_id).empty()) return ReplyError(c.res, 400, "projectId must not be blank");
  ReplyJson(c.res, 201, OrderedJson{{"joinCode", CreateJoinCode(std::move(s))}});
}

void DevControlPlane::Impl::ARequests(Call& c) {
  std::string method = c.req.Param("method");
  std::string path = c.req.Param("path");
  uint64_t after = 0;
  std::string a = c.req.Param("after");
  // On empty or non-numeric text from_chars leaves after at 0. It stops at the first non-digit, so
  // "12x" reads as 12.
  std::from_chars(a.data(), a.data() + a.size(), after);
  OrderedJson list = OrderedJson::array();
  std::lock_guard l(mu);
  for (const auto& r : requests) {
    // An empty method or path filter lets everything through. The seq bound is exclusive: after=5
    // starts at 6, so a client can poll by passing the last seq it has seen.
    if (r.seq <= after || (!method.empty() && r.method != method) || (!path.empty() && !PathMatches(path, r.path))) {
      continue;
    }
    OrderedJson j;
    j["seq"] = r.seq;
    j["time"] = FormatRFC3339Nano(r.time);
    j["method"] = r.method;
    j["path"] = r.path;
    j["query"] = r.query;
    OrderedJson hs = OrderedJson::array();
    for (const auto& [k, v] : r.headers) {
      // Tokens stay inside the process; the admin API shows their length only.
      hs.push_back(OrderedJson::array({k, IsSecretHeader(k) ? fmt::format("[redacted, {} bytes]", v.size()) : v}));
    }
    j["headers"] = hs;
    // Only the reply is redacted; the stored record keeps the body in full.
    j["body"] = RedactedBody(r.body);
    j["status"] = r.status;
    j["faulted"] = r.faulted;
    list.push_back(j);
  }
  ReplyJson(c.res, 200, OrderedJson{{"requests", list}});
}

void DevControlPlane::Impl::AClearRequests(Call& c) {
  std::lock_guard l(mu);
  requests.clear();
  // Belongs to the list just emptied, so both are reset under the same lock.
  recorded_bytes = 0;
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

void DevControlPlane::Impl::AAddFault(Call& c) {
  auto j = AdminBody(c);
  if (!j) return;
  FaultRule f;
  std::string delay, form;
  // Fields left out keep the defaults of FaultRule. The checks below run on the merged result, and
  // nothing is injected until all of them pass.
  if (!ReadString(c, *j, "method", &f.method) || !ReadString(c, *j, "path", &f.path) ||
      !ReadInt(c, *j, "times", &f.times) || !ReadInt(c, *j, "status", &f.status) ||
      !ReadInt(c, *j, "retryAfterSeconds", &f.retry_after_seconds) || !ReadString(c, *j, "retryAfterIn", &form) ||
      !ReadString(c, *j, "delay", &delay) || !ReadInt(c, *j, "dropAfterEvents", &f.drop_after_events)) {
    return;
  }
  if (f.path.empty()) return ReplyError(c.res, 400, "path is required");
  if (f.times < 0) return ReplyError(c.res, 400, "times must not be negative");
  // 0 stands for no status of its own and is let through here; 100 and 599 are accepted, 99 and
  // 600 are not.
  if (f.status != 0 && (f.status < 100 || f.status > 599)) return ReplyError(c.res, 400, "status must be 100-599");
  if (!delay.empty()) {
    auto d = ParseDuration(delay);
    if (!d) return ReplyError(c.res, 400, d.error().Text());
    f.delay = *d;
  }
  // Without retryAfterIn the header form is used. Any unknown word is refused, not quietly treated
  // as the default.
  if (form.empty() || form == "header") {
    f.retry_after_form = RetryAfterForm::kHeader;
  } else if (form == "body") {
    f.retry_after_form = RetryAfterForm::kBody;
  } else if (form == "http-date") {
    f.retry_after_form = RetryAfterForm::kHttpDate;
  } else {
    return ReplyError(c.res, 400, "retryAfterIn must be header, body or http-date");
  }
  // Refuses a rule that would do nothing. A dropAfterEvents of 0 counts as an effect, since only a
  // negative value means unset; a zero or negative delay does not count.
  if (f.status == 0 && f.delay <= Duration::zero() && f.drop_after_events < 0) {
    return ReplyError(c.res, 400, "a fault needs status, delay or dropAfterEvents");
  }
  // The id returned here is the one AListFaults shows for the rule.
  ReplyJson(c.res, 201, OrderedJson{{"id", InjectFault(std::move(f))}});
}

void DevControlPlane::Impl::AListFaults(Call& c) {
  OrderedJson list = OrderedJson::array();
  std::lock_guard l(mu);
  for (const auto& f : faults) {
    OrderedJson j;
    j["id"] = f.id;
    j["method"] = f.def.method;
    j["path"] = f.def.path;
    j["times"] = f.def.times;
    // Kept beside the rule, so times still shows the number asked for while this one can change.
    j["remaining"] = f.remaining;
    j["status"] = f.def.status;
    j["retryAfterSeconds"] = f.def.retry_after_seconds;
    j["delay"] = FormatDuration(f.def.delay);
    j["dropAfterEvents"] = f.def.drop_after_events;
    list.push_back(j);
  }
  ReplyJson(c.res, 200, OrderedJson{{"faults", list}});
}

void DevControlPlane::Impl::AClearFaults(Call& c) {
  std::lock_guard l(mu);
  faults.clear();
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

void DevControlPlane::Impl::ASignal(Call& c) {
  auto j = AdminBody(c);
  if (!j) return;
  std::string project;
  // A missing projectId is no error; SignalWork is then called with an empty project.
  if (!ReadString(c, *j, "projectId", &project)) return;
  SignalWork(project);
  ReplyJson(c.res, 200, OrderedJson{{"ok", true}});
}

}  // namespace pellora::devcp
