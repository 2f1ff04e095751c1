/*
 * Queries a control plane over HTTP for its health, its recent runs and the detail of one run, and
 * shapes the answers for display. The run queries pass through Get, which caps the body, and then
 * either decode the JSON into summaries or cut out raw member texts to hand on unchanged. The
 * health check talks to HttpClient directly because it needs only a status code. Workflow names
 * come from YAML carried inside the runs answer, and WorkflowYAMLParseable has to accept that text
 * before yaml-cpp loads it. No state is kept between calls; the caller supplies the context, time
 * limit, clock and token.
 */
#include "agent/desktop/control_plane_queries.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <map>

#include "base/http_client.h"
#include "base/text.h"
#include "base/url.h"

namespace pellora::agent {

namespace {

// Stands for "no time" in both directions: TimeText writes it for an unset time, and DecodeTime
// reads it back as unset.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string TimeText(const std::optional<SysTime>& t) { return t ? FormatRFC3339Nano(*t) : kZeroTime; }

// Marks a body that was cut at its cap, so the caller reports a decode error, not a transport one.
struct BodyTooLarge {};

// One complete HTTP answer. The headers are kept next to the body because NotJSON looks at
// Content-Type when parsing fails.
struct Answer {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// One GET whose body is collected up to `cap` bytes; past the cap the transfer stops and the
// result is an error carrying BodyTooLarge. The client's limit bounds the whole exchange.
Result<Answer> Get(const Context& ctx, const std::string& url, Duration limit, std::string_view token, size_t cap) {
  HttpClient client(HttpClientOptions{.timeout = limit, .max_body_bytes = cap});
  Answer a;
  bool tooLarge = false;
  HttpRequest req;
  req.url = url;
  // The same token goes out in two headers; with an empty token neither is set and the request is
  // anonymous.
  if (!token.empty()) {
    req.headers.Set("Authorization", "Bearer " + std::string(token));
    req.headers.Set("x-tarv-runner-token", std::string(token));
  }
  req.on_headers = [&](int status, const HttpHeaders& h) {
    a.status = status;
    a.headers = h;
  };
  req.on_body = [&](std::string_view chunk) {
    // Checked before appending, so the stored body never exceeds the cap. A body of exactly `cap`
    // bytes is still accepted.
    if (a.body.size() + chunk.size() > cap) {
      tooLarge = true;
      return false;
    }
    a.body.append(chunk);
    return true;
  };
  auto res = client.Do(ctx, req);
  // Tested before `res`, because stopping the transfer from on_body may itself surface as a client
  // error, which would hide the real cause.
  if (tooLarge) return Fail(Error::WithDetail(BodyTooLarge{}, fmt::format("response body exceeds {} bytes", cap)));
  if (!res) return Fail(res.error());
  a.status = res->status;
  return a;
}

// A body that is not JSON; an HTML page (a proxy's or server's error page) is named as such.
Error NotJSON(const Answer& a, const Error& parseError) {
  std::string type = ToLower(a.headers.Get("Content-Type"));
  // Only the first 64 bytes are lowercased and examined, which is enough for an opening tag and
  // avoids copying a large body.
  std::string head = ToLower(TrimSpace(std::string_view(a.body).substr(0, 64)));
  if (type.find("text/html") != std::string::npos || HasPrefix(head, "<!doctype html") || HasPrefix(head, "<html")) {
    return Error("response is an HTML page, not JSON");
  }
  return parseError;
}

Result<Json> DecodeBody(const Answer& a) {
  auto j = ParseJson(a.body);
  if (!j) return Fail(NotJSON(a, j.error()));
  return j;
}

// The base URL with trailing "/" removed; an empty one fails the query.
Result<std::string> QueryBase(std::string_view base_url) {
  std::string b = TrimTrailingSlashes(Trimmed(base_url));
  if (b.empty()) return Fail("empty control plane URL");
  return b;
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// A missing value and the zero time both give an empty optional, which is a success. Text that is
// present but does not parse is an error, and DecodeRuns then fails the whole list.
Result<std::optional<SysTime>> DecodeTime(const Json& obj, const char* key) {
  auto v = JsonOptString(obj, key);
  if (!v) return Fail(v.error());
  if (!*v || **v == kZeroTime) return std::optional<SysTime>();
  auto t = ParseRFC3339(**v);
  if (!t) return Fail(t.error());
  return std::optional<SysTime>(*t);
}

// Lenient about absence, strict about type: a null answer, a missing or null "runs" and null
// entries are skipped over or give an empty list, while a wrongly typed value fails the entire
// decode rather than dropping one run.
Result<std::vector<RecentRunSummary>> DecodeRuns(const Json& j) {
  std::vector<RecentRunSummary> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail("json: runs response is not an object");
  auto it = j.find("runs");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail("json: field \"runs\" is not an array");
  for (const Json& r : *it) {
    if (r.is_null()) continue;
    if (!r.is_object()) return Fail("json: a run is not an object");
    RecentRunSummary s;
    std::string yaml;
    // Pairs a JSON key with the string it fills, so the three text fields share one decode and
    // error path. The pointers refer to locals of the current loop pass.
    struct Field {
      const char* key;
      std::string* out;
    };
    for (const Field& f : {Field{"id", &s.id}, Field{"workflowYAML", &yaml}, Field{"status", &s.status}}) {
      auto v = JsonOptString(r, f.key);
      if (!v) return Fail(v.error());
      *f.out = v->value_or("");
    }
    auto t = DecodeTime(r, "updatedAt");
    if (!t) return Fail(t.error());
    s.id = Trimmed(s.id);
    s.status = Trimmed(s.status);
    s.updated_at = *t;
    s.workflow_name = WorkflowNameFromYAML(yaml);
    // WorkflowNameFromYAML returns an empty name for refused, malformed or nameless definitions,
    // so one bad definition costs its run only the label.
    if (s.workflow_name.empty()) s.workflow_name = "workflow";
    out.push_back(std::move(s));
  }
  return out;
}

// The raw texts of an object's top-level members (the last one of a name wins), read from text
// that already passed as JSON. Iterative, so nesting depth costs no stack.
Result<std::map<std::string, std::string>> TopLevelMembers(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // Steps over a backslash together with the character after it, so an escaped quote does not end
  // the string. Leaves `i` just past the closing quote.
  auto skipString = [&] {  // at the opening quote
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        ++i;
        return;
      }
    }
  };
  ws();
  if (i >= text.size() || text[i] != '{') return Fail("json: answer is not an object");
  ++i;
  while (true) {
    ws();
    if (i >= text.size()) return Fail("json: unexpected end");
    if (text[i] == '}') break;
    // Commas are simply skipped here; the text was validated beforehand, so their placement needs
    // no check.
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t keyStart = i;
    skipString();
    auto key = ParseJson(text.substr(keyStart, i - keyStart));
    if (!key || !key->is_string()) return Fail("json: bad member name");
    ws();
    if (i >= text.size() || text[i] != ':') return Fail("json: missing colon");
    ++i;
    ws();
    size_t valueStart = i;
    // Finds the end of the value by counting brackets. In {"run": {"a":[1,2]} , "x":1} the depth
    // goes 1, 2, 1, 0; the comma inside the array is passed at depth 2, and the one after the
    // object ends the value at depth 0. Strings are skipped whole, so brackets and commas in them
    // do not count.
    int depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        skipString();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    size_t valueEnd = i;
    // Blanks between the value and the comma or brace that ended it are dropped, leaving
    // {"a":[1,2]} in the example above.
    while (valueEnd > valueStart && (text[valueEnd - 1] == ' ' || text[valueEnd - 1] == '\t' ||
                                     text[valueEnd - 1] == '\n' || text[valueEnd - 1] == '\r')) {
      --valueEnd;
    }
    out[key->get<std::string>()] = std::string(text.substr(valueStart, valueEnd - valueStart));
  }
  return out;
}

// A JSON object's members named in `keys`, as their exact texts ("null" when missing).
Result<std::vector<std::string>> PassThroughMembers(const Answer& a, std::initializer_list<const char*> keys) {
  // Validate without building a tree: the values are only passed on.
  if (!Json::accept(a.body)) {
    // Parsed again only to obtain an error message, since accept gives just yes or no.
    auto j = ParseJson(a.body);
    return Fail(NotJSON(a, j ? Error("invalid JSON") : j.error()));
  }
  auto members = TopLevelMembers(a.body);
  if (!members) return Fail(members.error());
  std::vector<std::string> out;
  // The results follow the order of `keys`, and FetchRunDetail picks them by index, so the two
  // must be changed together.
  for (const char* k : keys) {
    auto it = members->find(k);
    out.push_back(it == members->end() ? "null" : it->second);
  }
  return out;
}

// Looks the key up by walking the pairs, which lets blanks around a key be ignored and non-scalar
// keys be passed over. The first match wins.
std::optional<YAML::Node> MappingValue(const YAML::Node& node, std::string_view key) {
  if (!node.IsMap()) return std::nullopt;
  for (const auto& kv : node) {
    if (kv.first.IsScalar() && TrimSpace(kv.first.Scalar()) == key) return kv.second;
  }
  return std::nullopt;
}

// A missing node, a YAML null, a list or a map gives an empty name instead of an exception.
std::string ScalarName(const std::optional<YAML::Node>& n) {
  if (!n || !n->IsScalar()) return "";
  return Trimmed(n->Scalar());
}

}  // namespace

// Detail, httpStatus and readySignal are written only when they carry something, so a reader must
// treat them as optional. A status of 0 means no HTTP answer was recorded.
OrderedJson ControlPlaneHealthJson(const ControlPlaneHealth& h) {
  OrderedJson j = OrderedJson::object();
  j["status"] = h.status;
  j["checkedAt"] = TimeText(h.checked_at);
  if (!h.detail.empty()) j["detail"] = h.detail;
  if (h.http_status != 0) j["httpStatus"] = h.http_status;
  if (h.ready_signal) j["readySignal"] = true;
  return j;
}

OrderedJson RecentRunSummaryJson(const RecentRunSummary& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["workflowName"] = r.workflow_name;
  j["status"] = r.status;
  j["updatedAt"] = TimeText(r.updated_at);
  return j;
}

// An empty list is encoded as null, not as [], so readers have to accept both null and an array.
OrderedJson RecentRunSummariesJson(const std::vector<RecentRunSummary>& runs) {
  if (runs.empty()) return nullptr;
  OrderedJson j = OrderedJson::array();
  for (const auto& r : runs) j.push_back(RecentRunSummaryJson(r));
  return j;
}

// Joins the texts without parsing or escaping them. Each field must already hold one complete JSON
// value; FetchRunDetail ensures this by putting "null" for a missing member.
std::string EncodeRunDetailResponse(const RunDetailResponse& d) {
  return "{\"run\":" + d.run + ",\"taskInstances\":" + d.task_instances + ",\"attempts\":" + d.attempts + "}";
}

// Tries /readyz first and falls back to /healthz only when the first answers 404. Any 2xx is
// healthy, any other answered status is degraded, and no answer at all is unreachable and ends the
// check at once.
ControlPlaneHealth CheckControlPlaneHealth(const Context& ctx, std::string_view base_url, Duration time_limit,
                                           const Clock& clock) {
  ControlPlaneHealth h;
  h.checked_at = clock.Now();
  std::string base = TrimTrailingSlashes(Trimmed(base_url));
  if (base.empty()) {
    h.status = kHealthUnreachable;
    h.detail = "empty control plane URL";
    return h;
  }
  HttpClient client(HttpClientOptions{.timeout = time_limit, .max_body_bytes = kMaxConsoleBodyBytes});
  for (const char* path : {"/readyz", "/healthz"}) {
    int status = 0;
    HttpRequest req;
    req.url = base + path;
    req.on_headers = [&](int s, const HttpHeaders&) { status = s; };
    req.on_body = [](std::string_view) { return false; };  // only the status matters
    auto res = client.Do(ctx, req);
    // on_body refuses the body, so Do may report an error even though the server replied. Only an
    // error with no status recorded means that no answer arrived.
    if (!res && status == 0) {
      h.status = kHealthUnreachable;
      h.detail = res.error().Text();
      return h;
    }
    if (res) status = res->status;
    if (Is2xx(status)) {
      h.status = kHealthHealthy;
      h.http_status = status;
      h.ready_signal = true;
      return h;
    }
    if (status == 404) continue;
    h.status = kHealthDegraded;
    h.http_status = status;
    // `path + 1` skips the leading slash, giving for example "readyz returned 503".
    h.detail = fmt::format("{} returned {}", path + 1, status);
    return h;
  }
  // Reached only when both paths answered 404: something is serving HTTP at that address but
  // offers neither endpoint.
  h.status = kHealthDegraded;
  h.http_status = 404;
  h.detail = "healthz returned 404";
  return h;
}

// Builds a health record without sending a request; RefreshTrayControlPlaneSnapshot uses it for
// cloud targets.
ControlPlaneHealth ManualControlPlaneHealth(std::string_view detail, const Clock& clock) {
  ControlPlaneHealth h;
  h.status = kHealthManual;
  h.checked_at = clock.Now();
  h.detail = Trimmed(detail);
  return h;
}

// Gathers health and runs in one snapshot. A cloud target is not probed, and its runs are fetched
// only when a token is present; without one the list stays empty and no error is set. A local
// target is probed and listed, and runner_token is not passed to it. A failed run query fills
// runs_error and leaves the health result intact.
ControlPlaneSnapshot RefreshTrayControlPlaneSnapshot(const Context& ctx, const ControlPlaneTargets& targets,
                                                     int run_limit, Duration time_limit, std::string_view runner_token,
                                                     const Clock& clock) {
  ControlPlaneSnapshot s;
  Result<std::vector<RecentRunSummary>> runs = std::vector<RecentRunSummary>{};
  if (targets.IsCloud()) {
    s.health = ManualControlPlaneHealth(kCloudHealthOnDemand, clock);
    std::string token = Trimmed(runner_token);
    if (!token.empty()) runs = FetchRecentRuns(ctx, targets.cloud_api_url, run_limit, time_limit, token);
  } else {
    s.health = CheckControlPlaneHealth(ctx, targets.local_api_url, time_limit, clock);
    runs = FetchRecentRuns(ctx, targets.local_api_url, run_limit, time_limit, "");
  }
  if (runs) {
    s.runs = std::move(*runs);
  } else {
    s.runs_error = runs.error().Text();
  }
  return s;
}

// Returns the runs ordered by StatusPriority. More runs are requested than run_limit, and the
// result is not cut back to it, so a caller that needs at most run_limit entries must trim the
// list itself.
Result<std::vector<RecentRunSummary>> FetchRecentRuns(const Context& ctx, std::string_view base_url, int run_limit,
                                                      Duration time_limit, std::string_view runner_token) {
  auto base = QueryBase(base_url);
  if (!base) return Fail(base.error());
  const int64_t limit = run_limit > 0 ? run_limit : 5;
  // Asks for four times the limit but at least 20: a limit of 3 requests 20, a limit of 10
  // requests 40, and zero or less counts as 5 and requests 20. The 64-bit type keeps the
  // multiplication from overflowing for a large int.
  const int64_t count = std::max<int64_t>(4 * limit, 20);
  auto a = Get(ctx, *base + "/api/runs?limit=" + std::to_string(count), time_limit, Trimmed(runner_token),
               kMaxRunsBodyBytes);
  if (!a) {
    if (a.error().Is<BodyTooLarge>()) return Fail(Wrap(a.error(), "decode runs"));
    return Fail(a.error());
  }
  if (!Is2xx(a->status)) return Fail(Errorf("list runs returned status {}", a->status));
  auto j = DecodeBody(*a);
  if (!j) return Fail(Wrap(j.error(), "decode runs"));
  auto runs = DecodeRuns(*j);
  if (!runs) return Fail(Wrap(runs.error(), "decode runs"));
  // The sort is stable, so runs of equal priority keep the order in which the server listed them.
  std::stable_sort(runs->begin(), runs->end(), [](const RecentRunSummary& x, const RecentRunSummary& y) {
    return StatusPriority(x.status) < StatusPriority(y.status);
  });
  return runs;
}

// Sends two requests in turn, the run first and then its attempts. A failure in either returns an
// error and no partial detail. The error prefix tells the stage: "fetch" for transport, "decode"
// for an oversized or unusable body.
Result<RunDetailResponse> FetchRunDetail(const Context& ctx, std::string_view base_url, std::string_view run_id,
                                         Duration time_limit, std::string_view runner_token) {
  auto base = QueryBase(base_url);
  if (!base) return Fail(base.error());
  std::string id = Trimmed(run_id);
  if (id.empty()) return Fail("empty run ID");
  const std::string token = Trimmed(runner_token);
  const std::string url = *base + "/api/runs/" + PathEscape(id);
  RunDetailResponse d;

  auto run = Get(ctx, url, time_limit, token, kMaxRunsBodyBytes);
  if (!run) {
    if (run.error().Is<BodyTooLarge>()) return Fail(Wrap(run.error(), "decode run"));
    return Fail(Wrap(run.error(), "fetch run"));
  }
  if (!Is2xx(run->status)) return Fail(Errorf("get run returned status {}", run->status));
  auto runMembers = PassThroughMembers(*run, {"run", "taskInstances"});
  if (!runMembers) return Fail(Wrap(runMembers.error(), "decode run"));
  d.run = (*runMembers)[0];
  d.task_instances = (*runMembers)[1];

  auto att = Get(ctx, url + "/attempts", time_limit, token, kMaxRunsBodyBytes);
  if (!att) {
    if (att.error().Is<BodyTooLarge>()) return Fail(Wrap(att.error(), "decode attempts"));
    return Fail(Wrap(att.error(), "fetch attempts"));
  }
  if (!Is2xx(att->status)) return Fail(Errorf("list attempts returned status {}", att->status));
  auto attMembers = PassThroughMembers(*att, {"attempts"});
  if (!attMembers) return Fail(Wrap(attMembers.error(), "decode attempts"));
  d.attempts = (*attMembers)[0];
  return d;
}

// ---- Workflow definitions are checked before yaml-cpp sees them ----
//
// The estimate walks the text once, line by line, without recursion. It may count a level that
// is not there (brackets in quoted text, an indicator inside a plain scalar), never one less.
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True where a YAML node may begin at line[i]: at the start of the line's content, after a flow
// indicator or ":", after "-"/"?"/":" followed by blanks, or after a tag ("!t &a").
bool AtNodeStart(std::string_view line, size_t i, size_t indent) {
  size_t j = i;
  while (j > indent && IsBlank(line[j - 1])) --j;
  if (j == indent) return true;
  const char p = line[j - 1];
  if (p == '[' || p == '{' || p == ',' || p == ':') return true;
  const bool gap = j < i;
  if (!gap) return false;
  if (p == '-' || p == '?') return true;
  size_t k = j;
  while (k > indent && !IsBlank(line[k - 1])) --k;
  return line[k] == '!';
}

// "|" or ">" with optional indentation/chomping indicators and nothing but a comment after them.
bool StartsBlockScalar(std::string_view line, size_t i) {
  size_t k = i + 1;
  while (k < line.size() && (line[k] == '-' || line[k] == '+' || (line[k] >= '0' && line[k] <= '9'))) ++k;
  while (k < line.size() && IsBlank(line[k])) ++k;
  return k == line.size() || line[k] == '#';
}

}  // namespace

// Decides whether a definition may be handed to yaml-cpp: it must fit the size cap, stay within
// the nesting limit and contain no anchor or alias. True does not mean the YAML is valid;
// YAML::Load may still throw. For "a: [[1]]" the line starts at depth 1, the colon makes it 2 and
// the two brackets bring the total to 4.
bool WorkflowYAMLParseable(std::string_view text) {
  if (text.size() > kMaxWorkflowYAMLBytes) return false;
  constexpr size_t kNone = std::string_view::npos;
  struct Level {
    size_t col;
    int depth;
  };
  std::vector<Level> levels;  // block nodes by the column their content starts at, innermost last
  int flow = 0;               // [ and { open outside quotes
  int quoteFlow = 0;          // [ and { opened inside the current quoted text; kept when it closes
  char quote = 0;             // the quote character while inside a quoted scalar
  int depth = 1;              // block depth of the current line
  size_t blockScalarCol = kNone;
  // The total is block depth plus open brackets, including those seen inside the current quoted
  // text.
  auto tooDeep = [&](int d) { return d + flow + quoteFlow > kMaxWorkflowYAMLDepth; };
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == kNone) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t indent = 0;
    while (indent < line.size() && IsBlank(line[indent])) ++indent;
    const bool blank = indent == line.size() || line[indent] == '\r';
    if (blockScalarCol != kNone) {
      // Block text is skipped until a non-blank line is indented no deeper than the key that owns
      // it; that line is then scanned as usual.
      if (blank || indent > blockScalarCol) continue;  // literal text of a "|" or ">" block
      blockScalarCol = kNone;
    }
    // Finds the line's block depth by indentation, dropping levels that start further right. After
    // "metadata:" the levels are columns 0 and 9; a next line indented by 2 drops 9 and adds
    // column 2 at depth 2. Lines continuing a quoted scalar are left out, since their indentation
    // carries no structure.
    if (quote == 0 && !blank) {
      while (!levels.empty() && levels.back().col > indent) levels.pop_back();
      if (levels.empty()) {
        levels.push_back({indent, 1});
      } else if (levels.back().col < indent) {
        levels.push_back({indent, levels.back().depth + 1});
      }
      depth = levels.back().depth;
    }
    // Repeated for each scanned line because `flow` carries over from earlier lines while the
    // block depth may just have grown.
    if (tooDeep(depth)) return false;
    size_t contentCol = indent;  // where the line's first token after "- "/"? " begins
    for (size_t i = indent; i < line.size(); ++i) {
      const char c = line[i];
      const bool nextBlank = i + 1 >= line.size() || IsBlank(line[i + 1]) || line[i + 1] == '\r';
      if (quote == 0 && c == '#' && (i == indent || IsBlank(line[i - 1]))) break;  // a comment
      // Checked inside quotes too: text taken for a quote by mistake must not hide an alias.
      if ((c == '&' || c == '*') && !nextBlank && AtNodeStart(line, i, indent)) {
        const char n = line[i + 1];
        // These flow indicators cannot begin an anchor name, so "&" or "*" before one of them is
        // not taken as an anchor or alias.
        if (n != ',' && n != '[' && n != ']' && n != '{' && n != '}') return false;  // an anchor or alias
      }
      if (quote != 0) {
        if (quote == '"' && c == '\\') {
          ++i;
        } else if (c == quote) {
          // Two single quotes in a row stand for one quote character within the scalar, so the
          // text continues.
          if (quote == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
          } else {
            quote = 0;
            // Brackets left open in the quoted text are added to the flow count, so a quote
            // recognised by mistake cannot lower the estimate.
            flow += quoteFlow;
            quoteFlow = 0;
          }
        } else if (c == '[' || c == '{') {
          ++quoteFlow;
          if (tooDeep(depth)) return false;
        } else if ((c == ']' || c == '}') && quoteFlow > 0) {
          --quoteFlow;
        }
        continue;
      }
      // A quote opens a scalar only at the start of the content or after a blank or flow
      // character, so the apostrophe in "don't" is plain text.
      if ((c == '"' || c == '\'') && (i == indent || std::string_view(" \t[{,:").find(line[i - 1]) != kNone)) {
        quote = c;
      } else if (c == '[' || c == '{') {
        ++flow;
        if (tooDeep(depth)) return false;
      } else if (c == ']' || c == '}') {
        if (flow > 0) --flow;
      } else if ((c == '-' || c == '?') && nextBlank) {
        if (tooDeep(++depth)) return false;
        // "- " opens a level whose content begins two columns on. For "- - a" this gives columns
        // 0, 2 and 4 at depths 1, 2 and 3, so a following line indented by 2 returns to depth 2.
        levels.push_back({i + 2, depth});
        if (contentCol == i) contentCol = i + 2;
      } else if (c == ':' && (nextBlank || flow > 0)) {
        // A colon counts as a level even when a plain value follows on the same line. Inside
        // brackets no blank is needed after it, as in {"a":1}.
        if (tooDeep(++depth)) return false;
        levels.push_back({i + 1, depth});
      } else if ((c == '|' || c == '>') && flow == 0 && AtNodeStart(line, i, indent) && StartsBlockScalar(line, i)) {
        // Uses the content column rather than the indent. For "- run: |" it is 2, so text at
        // column 4 is skipped while a sibling key at column 2 ends the block.
        blockScalarCol = contentCol;
        break;
      }
    }
  }
  return true;
}

// Prefers metadata.name and falls back to a top-level name when that one is missing, blank or not
// a scalar. Never lets a parse error escape; the caller sees an empty name instead.
std::string WorkflowNameFromYAML(std::string_view text) {
  // Refused definitions are not parsed at all: yaml-cpp recurses per nesting level.
  if (!WorkflowYAMLParseable(text)) return "";
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return "";
    if (auto meta = MappingValue(root, "metadata"); meta && meta->IsMap()) {
      if (std::string n = ScalarName(MappingValue(*meta, "name")); !n.empty()) return n;
    }
    return ScalarName(MappingValue(root, "name"));
  } catch (const std::exception&) {
    return "";
  }
}

// Lower values sort first. Case and surrounding blanks are ignored, so " running " gives 0, and an
// unknown or empty status gives 5 and sorts last.
int StatusPriority(std::string_view status) {
  std::string s(TrimSpace(status));
  // The unsigned char parameter matters: toupper has undefined behaviour for negative values,
  // which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (s == "RUNNING") return 0;
  if (s == "RUN_PENDING") return 1;
  if (s == "SUCCEEDED") return 2;
  if (s == "FAILED") return 3;
  if (s == "CANCELED") return 4;
  return 5;
}

// Collects all problems instead of stopping at the first, so an empty result means these three
// settings passed. It checks only presence and a positive capacity; it does not test whether the
// URL is well formed or reachable.
std::vector<std::string> AnalyzeConfig(const runner::Config& cfg) {
  std::vector<std::string> issues;
  if (TrimSpace(cfg.ControlPlaneURL).empty()) issues.emplace_back("CONTROLPLANE_URL missing");
  if (cfg.RunnerCapacity <= 0) issues.emplace_back("RUNNER_CAPACITY must be > 0");
  if (TrimSpace(cfg.RunnerPoolName).empty()) issues.emplace_back("RUNNER_POOL_NAME missing");
  return issues;
}

}  // namespace pellora::agent
