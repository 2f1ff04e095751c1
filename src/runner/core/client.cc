/*
 * Talks to the control plane over HTTP on a runner's behalf: it builds each request from stored
 * settings, sends it once and turns the answer into a value or a typed status error. Join comes
 * first, then registration, and the handshake in either answer may replace the path templates and
 * signal settings that later calls read. Calls made after registration take the runner ID it
 * returned, and they find their URL through resolvePath, endpointURL and send. Free functions
 * decode the answers and work out how long a refused caller should wait.
 */
#include "runner/core/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/peer_time.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/core/config.h"

namespace pellora::runner {

namespace {

constexpr std::string_view kJSONContentType = "application/json";
constexpr std::string_view kProtobufContentType = "application/x-protobuf";

// A 3xx status that reaches a caller counts as a failure, like 4xx and 5xx.
bool is2xx(int status) { return status >= 200 && status <= 299; }

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so without this guard the loop below would never
  // end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not expanded again.
    pos += to.size();
  }
}

// A JSON document written without insignificant white space; the text must be valid JSON.
std::string compactJSON(std::string_view raw) {
  // Works on characters rather than on a parsed tree, so key order, repeated keys and number
  // spelling survive: { "a b" : 1.50 } becomes {"a b":1.50}.
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  bool escaped = false;
  for (char c : raw) {
    if (inString) {
      out.push_back(c);
      // The character after a backslash is passed over whatever it is. So \" does not close the
      // string, and in \\" the second backslash is used up and the quote does close it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // These four are the only white space JSON allows between tokens; inside strings they were
    // copied above.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// Quotes and escapes through the JSON writer, so the result can be pasted into a hand-built
// document.
std::string jsonString(std::string_view s) { return DumpJson(OrderedJson(std::string(s))); }

Error NotAnObject(std::string_view what) { return Errorf("json: {} is not an object", what); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status errors

std::string HTTPStatusError::Message() const {
  // Parts that carry nothing are left out: status 503 with body "busy" for operation "poll" gives
  // "poll: status=503 body=busy". IsRateLimited searches for the "status=" spelling, so the two
  // must change together.
  std::string op = trimmed(Operation);
  if (op.empty()) op = "http request failed";
  std::string msg = fmt::format("{}: status={}", op, StatusCode);
  if (RetryAfter >= 1ns) msg = fmt::format("{} retry_after={}", msg, FormatDuration(RetryAfter));
  std::string body = trimmed(Body);
  if (!body.empty()) msg = fmt::format("{} body={}", msg, body);
  return msg;
}

// The delay comes from the Retry-After header if that gives one, otherwise from a positive
// "retryAfterSeconds" in a JSON object body. With neither, RetryAfter stays 0.
Error NewHTTPStatusError(std::string_view operation, const HttpResponse* resp, SysTime now) {
  HTTPStatusError e;
  e.Operation = trimmed(operation);
  if (resp != nullptr) {
    e.StatusCode = resp->status;
    std::string_view body = resp->body;
    // The cut is made on the raw bytes before trimming, so the kept text can be shorter than the
    // limit. The JSON lookup below sees this kept text, not the full body.
    e.Body = trimmed(body.substr(0, std::min(body.size(), kHTTPStatusErrorBodyLimit)));
    e.RetryAfter = parseRetryAfterHeader(resp->headers.Get("retry-after"), now);
    if (e.RetryAfter == Duration::zero() && !e.Body.empty()) {
      if (auto j = ParseJson(e.Body); j && j->is_object()) {
        // Three checks in turn: the field decoded, it was present, and its value is positive. A
        // failure in any of them leaves the delay at 0 instead of replacing the status error with
        // a decoding error.
        if (auto n = JsonOptInt(*j, "retryAfterSeconds"); n && *n && **n > 0) {
          e.RetryAfter = SecondsClamped(**n);
        }
      }
    }
  }
  // Rendered in its own statement because e is moved from in the next one; within a single call
  // the order of the two arguments would not be fixed.
  std::string text = e.Message();
  return Error::WithDetail(std::move(e), std::move(text));
}

namespace {

// The position matters: MonthNumber returns index + 1, so "Nov" at index 10 is month 11. Month and
// day names are compared with exact case.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

std::optional<unsigned> MonthNumber(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// Unsigned decimal with between minDigits and maxDigits digits.
std::optional<int> digits(std::string_view s, size_t minDigits, size_t maxDigits) {
  // Every character must be a digit, so signs and blanks are refused. The length limit also keeps
  // the int from overflowing; callers ask for at most 4 digits.
  if (s.size() < minDigits || s.size() > maxDigits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct ClockTime {
  int h, m, s;
};

std::optional<ClockTime> ParseClock(std::string_view s) {
  // The length is tested first, which makes the two index reads valid. Only the fixed form
  // hh:mm:ss passes, so "8:49:37" is refused.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = digits(s.substr(0, 2), 2, 2);
  auto m = digits(s.substr(3, 2), 2, 2);
  auto sec = digits(s.substr(6, 2), 2, 2);
  // Second 60, a leap second, is refused as well.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  return ClockTime{*h, *m, *sec};
}

std::optional<SysTime> MakeTime(int year, unsigned month, int day, ClockTime c) {
  using namespace std::chrono;
  // The parameters year, month and day hide the chrono types of the same names inside this
  // function, hence the full qualification.
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // The digit parsers check only lengths, so calendar errors such as 31 Feb or day 00 are caught
  // here.
  if (!ymd.ok()) return std::nullopt;
  // Counted in whole seconds so that the range can be checked before the conversion to SysTime,
  // which could overflow.
  const int64_t secs = (sys_days{ymd} + hours{c.h} + minutes{c.m} + seconds{c.s}).time_since_epoch().count();
  // Nanoseconds since 1970 cover the years 1678 to 2262; a date outside saturates.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The limit is 9223372036 seconds. The end of the year 9999 lies at 253402300799, so such a date
  // becomes the latest time that SysTime can hold.
  if (secs > kMaxSeconds) return SysTime::max();
  if (secs < -kMaxSeconds) return SysTime::min();
  return SysTime{std::chrono::seconds(secs)};
}

// Exact, upper-case names only; a numeric offset such as +0000 is not accepted.
bool isGMT(std::string_view zone) { return zone == "GMT" || zone == "UTC" || zone == "UT"; }

}  // namespace

std::optional<SysTime> ParseHTTPDate(std::string_view value) {
  // The number of blank-separated fields and the spelling of the weekday pick the form: 6 for
  // IMF-fixdate, 4 for RFC 850, 5 for asctime. Once a form is picked, a bad field ends the parse
  // instead of trying the next form. The weekday must be a known name but is not compared with the
  // date.
  std::vector<std::string> f = Fields(value);
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (f.size() == 6 && HasSuffix(f[0], ",") && oneOf(kShortDays, std::string_view(f[0]).substr(0, f[0].size() - 1))) {
    auto day = digits(f[1], 1, 2);
    auto month = MonthNumber(f[2]);
    auto year = digits(f[3], 4, 4);
    auto clock = ParseClock(f[4]);
    if (!day || !month || !year || !clock || !isGMT(f[5])) return std::nullopt;
    return MakeTime(*year, *month, *day, *clock);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  if (f.size() == 4 && HasSuffix(f[0], ",") && oneOf(kLongDays, std::string_view(f[0]).substr(0, f[0].size() - 1))) {
    // The RFC 850 date is a single field joined by hyphens, so it is split again: "06-Nov-94"
    // gives 06, Nov and 94.
    std::vector<std::string> dmy = Split(f[1], "-");
    if (dmy.size() != 3) return std::nullopt;
    auto day = digits(dmy[0], 1, 2);
    auto month = MonthNumber(dmy[1]);
    auto yy = digits(dmy[2], 2, 2);
    auto clock = ParseClock(f[2]);
    if (!day || !month || !yy || !clock || !isGMT(f[3])) return std::nullopt;
    // A two-digit year more than 50 years ahead means the most recent past century.
    auto now = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    int currentYear = static_cast<int>(now.year());
    // The year starts in the current century of the system clock, not of a time passed in by a
    // caller. If the current year is 2025, 94 first reads as 2094, which is past 2075 and becomes
    // 1994, while 30 stays 2030.
    int year = (currentYear / 100) * 100 + *yy;
    if (year > currentYear + 50) year -= 100;
    return MakeTime(year, *month, *day, *clock);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  if (f.size() == 5 && oneOf(kShortDays, f[0])) {
    // This form has no zone and is read as GMT. The day may be padded with an extra blank, which
    // Fields has already absorbed, and the year comes last.
    auto month = MonthNumber(f[1]);
    auto day = digits(f[2], 1, 2);
    auto clock = ParseClock(f[3]);
    auto year = digits(f[4], 4, 4);
    if (!day || !month || !year || !clock) return std::nullopt;
    return MakeTime(*year, *month, *day, *clock);
  }
  return std::nullopt;
}

Duration parseRetryAfterHeader(std::string_view value, SysTime now) {
  std::string v = trimmed(value);
  if (v.empty()) return Duration::zero();
  // A value that reads as an integer is settled here, so "0" or "-5" means no delay and is not
  // tried as a date.
  if (auto n = ParseInt64(v)) {
    if (*n <= 0) return Duration::zero();
    return SecondsClamped(*n);
  }
  // A date counts only when it lies after now: 08:49:37 read at 08:49:07 on the same day gives 30
  // s, and a past date gives 0.
  if (auto t = ParseHTTPDate(v); t && *t > now) return TimeBetween(*t, now);
  return Duration::zero();
}

bool IsRateLimited(const Error& err) {
  // The typed detail is tried first. The text search below covers errors that carry the status
  // only as words.
  if (const auto* h = err.As<HTTPStatusError>(); h != nullptr && h->StatusCode == 429) return true;
  // Lower-cased so that "Rate exceeded" matches too. An error text that quotes such a response
  // body counts as rate limited whatever its status.
  std::string text = ToLower(TrimSpace(err.Text()));
  return text.find("status=429") != std::string::npos || text.find("status 429") != std::string::npos ||
         text.find("rate exceeded") != std::string::npos;
}

std::string endpointWithLeaseSeconds(std::string_view rawURL, int64_t leaseSeconds) {
  auto u = ParseURL(rawURL);
  // A URL that cannot be parsed still gets its parameter, appended as plain text.
  if (!u) return fmt::format("{}?leaseSeconds={}", rawURL, leaseSeconds);
  QueryValues values;
  // A malformed pair is dropped; the valid ones stay in the URL.
  (void)ParseQueryInto(u->raw_query, values);
  // Assignment replaces any values already under this key, so the parameter appears once:
  // "?z=1&leaseSeconds=5" with 30 becomes "?leaseSeconds=30&z=1".
  values["leaseSeconds"] = {std::to_string(leaseSeconds)};
  u->raw_query = EncodeQuery(values);
  u->force_query = false;
  return u->String();
}

// ---------------------------------------------------------------------------------------------
// Answers of the life-cycle calls

Result<JoinResponse> DecodeJoinResponse(std::string_view body) {
  // The work sits in a lambda so that every early failure passes through the single Wrap below and
  // gets the same context prefix.
  auto decode = [&]() -> Result<JoinResponse> {
    auto j = ParseJson(body);
    if (!j) return Fail(j.error());
    JoinResponse out;
    // A null document is not an error here. It gives empty fields, and JoinWithCode then refuses
    // the missing runner token.
    if (j->is_null()) return out;
    if (!j->is_object()) return Fail(NotAnObject("join response"));
    AgentJoinBootstrap& b = out.bootstrap;
    for (auto [key, dst] : {std::pair{"runnerToken", &b.RunnerToken}, std::pair{"projectId", &b.ProjectID},
                            std::pair{"firebaseCustomToken", &b.FirebaseCustomToken}}) {
      // Two levels of result: v fails on a field that cannot be decoded, while an empty optional
      // leaves the destination at its default.
      auto v = JsonOptString(*j, key);
      if (!v) return Fail(v.error());
      if (*v) *dst = std::move(**v);
    }
    // Unlike runnerDefaults below, a null handshake is not skipped; it is handed to
    // DecodeAgentHandshake to judge.
    if (auto it = j->find("handshake"); it != j->end()) {
      auto hs = DecodeAgentHandshake(*it);
      if (!hs) return Fail(hs.error());
      out.handshake = std::move(*hs);
    }
    if (auto it = j->find("runnerDefaults"); it != j->end() && !it->is_null()) {
      if (!it->is_object()) return Fail(NotAnObject("runnerDefaults"));
      AgentRunnerDefaults& d = b.RunnerDefaults;
      auto pool = JsonOptString(*it, "poolName");
      if (!pool) return Fail(pool.error());
      // An absent name becomes an empty string, which Client::ApplyRunnerDefaults takes as "keep
      // the current value".
      d.PoolName = trimmed(pool->value_or(""));
      auto mode = JsonOptString(*it, "executionMode");
      if (!mode) return Fail(mode.error());
      d.ExecutionMode = trimmed(mode->value_or(""));
      auto caps = JsonOptStringList(*it, "capabilities");
      if (!caps) return Fail(caps.error());
      if (*caps) d.Capabilities = std::move(**caps);
      auto labels = JsonOptStringMap(*it, "labels");
      if (!labels) return Fail(labels.error());
      d.Labels = std::move(*labels);
    }
    return out;
  };
  auto out = decode();
  if (!out) return Fail(Wrap(out.error(), "decode join response"));
  return out;
}

// Follows the same pattern as the join decoder. An absent or null "runner" leaves the ID empty,
// which RegisterRunner reports as its own error.
Result<RegisterResponse> DecodeRegisterResponse(std::string_view body) {
  auto decode = [&]() -> Result<RegisterResponse> {
    auto j = ParseJson(body);
    if (!j) return Fail(j.error());
    RegisterResponse out;
    if (j->is_null()) return out;
    if (!j->is_object()) return Fail(NotAnObject("register response"));
    if (auto it = j->find("runner"); it != j->end() && !it->is_null()) {
      if (!it->is_object()) return Fail(NotAnObject("runner"));
      auto v = JsonOptString(*it, "id");
      if (!v) return Fail(v.error());
      out.runner_id = v->value_or("");
    }
    if (auto it = j->find("handshake"); it != j->end()) {
      auto hs = DecodeAgentHandshake(*it);
      if (!hs) return Fail(hs.error());
      out.handshake = std::move(*hs);
    }
    return out;
  };
  auto out = decode();
  if (!out) return Fail(Wrap(out.error(), "decode register response"));
  return out;
}

Result<std::optional<Lease>> DecodePollResponse(std::string_view body) {
  auto decode = [&]() -> Result<std::optional<Lease>> {
    // The nesting check reads the raw text and must come before both parses, so that a body nested
    // too deeply ends as an ordinary error.
    if (auto deep = CheckJsonNesting(body); !deep) return Fail(deep.error());
    auto j = ParseJson(body);
    if (!j) return Fail(j.error());
    // No lease is a success with an empty optional, so callers must test both the result and the
    // optional inside it.
    if (j->is_null()) return std::optional<Lease>();
    if (!j->is_object()) return Fail(NotAnObject("poll response"));
    auto it = j->find("lease");
    if (it == j->end() || it->is_null()) return std::optional<Lease>();
    // The body is parsed a second time with key order kept, so DecodeLease can see the lease in
    // the order it was sent. If that parse yields no lease, a null pointer is passed instead. The
    // optional must outlive the DecodeLease call, which receives a pointer into it.
    std::optional<OrderedJson> ordered;
    if (auto oj = ParseOrderedJson(body); oj && oj->is_object() && oj->contains("lease")) {
      ordered = std::move((*oj)["lease"]);
    }
    auto l = DecodeLease(*it, ordered ? &*ordered : nullptr);
    if (!l) return Fail(l.error());
    return std::optional<Lease>(std::move(*l));
  };
  auto out = decode();
  if (!out) return Fail(Wrap(out.error(), "decode poll response"));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Construction and settings

Result<std::shared_ptr<Client>> NewClient(std::string_view baseURL, HttpClientOptions httpOptions) {
  std::string text = trimmed(baseURL);
  // "host:port" would otherwise read as scheme "host" with opaque data, or fail to parse.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  if (!u) return Fail(Wrap(u.error(), "parse base url"));
  while (HasSuffix(u->path, "/")) u->path.pop_back();
  while (HasSuffix(u->raw_path, "/")) u->raw_path.pop_back();
  // Fills in the default only when the caller chose no timeout.
  if (!httpOptions.timeout) httpOptions.timeout = kClientRequestTimeout;
  return std::make_shared<Client>(u->String(), std::move(httpOptions));
}

// Takes the base URL as given; the scheme and slash handling happens in NewClient.
Client::Client(std::string baseURL, HttpClientOptions httpOptions)
    : baseURL_(std::move(baseURL)), http_(std::move(httpOptions)) {}

// A blank pool name or a capacity below 1 means "not given" and leaves the stored value alone.
void Client::SetRunnerMetadata(std::string_view poolName, int64_t capacity) {
  if (auto p = trimmed(poolName); !p.empty()) poolName_ = std::move(p);
  if (capacity > 0) capacity_ = capacity;
}

void Client::SetRunnerRuntimeMetadata(std::string_view version, std::string_view executionMode,
                                      const std::vector<std::string>& capabilities,
                                      const std::optional<StringMap>& labels, bool acceptingWork) {
  if (auto v = trimmed(version); !v.empty()) version_ = std::move(v);
  // The empty pool name keeps the current one, so the merging rules for mode, capabilities and
  // labels live in one place.
  ApplyRunnerDefaults("", executionMode, capabilities, labels);
  // Always overwritten, since a bool has no "not given" value.
  acceptingWork_ = acceptingWork;
}

// Merges rather than replaces: blank strings and an empty capability list keep what is stored, so
// capabilities cannot be cleared this way. Labels differ: nullopt keeps them, while a present map
// replaces the whole set, and an empty one clears it.
void Client::ApplyRunnerDefaults(std::string_view poolName, std::string_view executionMode,
                                 const std::vector<std::string>& capabilities, const std::optional<StringMap>& labels) {
  if (auto p = trimmed(poolName); !p.empty()) poolName_ = std::move(p);
  if (auto m = trimmed(executionMode); !m.empty()) executionMode_ = std::move(m);
  if (!capabilities.empty()) capabilities_ = capabilities;
  if (labels) {
    StringMap next;
    for (const auto& [k, v] : *labels) {
      // Labels with a blank key are dropped; the other keys are stored untrimmed.
      if (!TrimSpace(k).empty()) next[k] = v;
    }
    labels_ = std::move(next);
  }
}

// No blank check here: a blank ID replaces the initial "default" with an empty string.
void Client::SetRunnerProjectID(std::string_view projectID) { projectID_ = trimmed(projectID); }
// A blank token clears the stored one, after which ApplyRunnerAuth adds no header.
void Client::SetControlPlaneToken(std::string_view token) { controlPlaneToken_ = trimmed(token); }
void Client::SetCapacity(int64_t capacity) {
  if (capacity > 0) capacity_ = capacity;
}
void Client::SetMetricsExportProtocol(std::string_view protocol) {
  // A protocol that cannot be normalised falls back to JSON instead of failing, so the caller gets
  // no sign of it.
  auto p = NormalizeMetricsExportProtocol(std::string(protocol));
  metricsExportProtocol_ = p ? *p : std::string(kMetricsProtocolJSON);
}

std::string Client::ControlPlaneToken() const { return trimmed(controlPlaneToken_); }

WorkSignalBootstrapInfo Client::WorkSignalBootstrap() const {
  // Filled by position. All four members are strings, so the compiler would not notice a swapped
  // pair; keep this in step with the struct. They are empty until a handshake supplies them.
  return {workSignalDriver_, workSignalPubSubProject_, workSignalPubSubTopic_, workSignalPubSubSubscription_};
}
WIFBootstrapInfo Client::WIFBootstrap() const {
  return {wifProjectNumber_, wifPoolID_, wifProviderID_, firebaseAPIKey_};
}
PipelinePubSubBootstrapInfo Client::PipelinePubSubBootstrap() const {
  return {taskCompletedPubSubTopic_, cancelPubSubSubscription_};
}

// ---------------------------------------------------------------------------------------------
// Building blocks

std::string Client::endpointURL(std::string_view path) const {
  // An absolute http or https URL is returned unchanged, so a handshake may name an endpoint
  // outside the base URL. Otherwise "api/x" and "/api/x" give the same result.
  std::string p = trimmed(path);
  if (p.empty()) return baseURL_;
  if (HasPrefix(p, "http://") || HasPrefix(p, "https://")) return p;
  if (p.front() == '/') return baseURL_ + p;
  return baseURL_ + "/" + p;
}

// Fills the placeholders of a path template. A blank ID leaves its placeholder in the text, so a
// caller may pass "" only for one the template does not use.
std::string Client::resolvePath(std::string_view tmpl, std::string_view runnerID, std::string_view attemptID) const {
  std::string out = trimmed(tmpl);
  if (out.empty()) return out;
  // Escaped before insertion so that an ID with reserved characters stays within its path segment.
  if (auto r = trimmed(runnerID); !r.empty()) replaceAll(out, "{runnerId}", PathEscape(r));
  if (auto a = trimmed(attemptID); !a.empty()) replaceAll(out, "{attemptId}", PathEscape(a));
  return out;
}

void Client::ApplyRunnerAuth(HttpRequest& req) const {
  // Without a token the header is left out rather than sent empty.
  if (!controlPlaneToken_.empty()) req.headers.Set(kRunnerTokenHeader, controlPlaneToken_);
}

// Merges the server's choices into the client: a blank field keeps the current value, so the join
// and registration handshakes can each supply a part. The log, renew-lease and deregister paths
// are not changed here.
void Client::ApplyHandshake(const AgentHandshake& h) {
  auto set = [](std::string& dst, std::string_view v) {
    if (auto t = trimmed(v); !t.empty()) dst = std::move(t);
  };
  if (auto p = trimmed(h.RegisterEndpoint.Path); !p.empty()) {
    // The announced path is tried first and the runners path stays as a fallback; the agents path
    // is dropped. If both entries are equal, RegistrationPaths removes the repeat.
    registerPaths_ = {p, "/api/runners/register"};
  }
  set(heartbeatPathTemplate_, h.HeartbeatEndpoint.Path);
  set(metricsPathTemplate_, h.MetricsEndpoint.Path);
  set(metricsOTLPPath_, h.OTLPMetricsEndpoint.Path);
  set(pollPathTemplate_, h.Poll.Endpoint.Path);
  set(reportPathTemplate_, h.ReportEndpoint.Path);
  set(presignUploadPathTemplate_, h.PresignUploadEndpoint.Path);
  const AgentSignalSpec& s = h.Signals;
  set(workSignalDriver_, s.Driver);
  set(workSignalPubSubProject_, s.PubSubProject);
  set(workSignalPubSubTopic_, s.PubSubTopic);
  set(workSignalPubSubSubscription_, s.PubSubSubscription);
  set(taskCompletedPubSubTopic_, s.TaskCompletedPubSubTopic);
  set(cancelPubSubSubscription_, s.CancelPubSubSubscription);
  set(wifProjectNumber_, s.WIFProjectNumber);
  set(wifPoolID_, s.WIFPoolID);
  set(wifProviderID_, s.WIFProviderID);
  set(firebaseAPIKey_, s.FirebaseAPIKey);
}

// Trims the stored paths and drops blanks and repeats. The set only records what was seen; the
// vector keeps the order, which is the order of attempts.
std::vector<std::string> Client::RegistrationPaths() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : registerPaths_) {
    std::string t = trimmed(p);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  // Keeps the list from ever being empty, which the loop in RegisterRunner relies on.
  if (out.empty()) out = {"/api/agents/register", "/api/runners/register"};
  return out;
}

// OrderedJson writes keys in the order they were added, so the assignments below are in
// alphabetical order and a new key must go in its sorted place. With no labels the field is {}
// rather than null.
std::string Client::registrationBody() const {
  OrderedJson labels = OrderedJson::object();
  for (const auto& [k, v] : labels_) labels[k] = v;  // std::map: sorted keys
  OrderedJson j = OrderedJson::object();
  j["acceptingWork"] = acceptingWork_;
  j["capabilities"] = capabilities_;
  j["capacity"] = capacity_;
  j["executionMode"] = executionMode_;
  j["labels"] = std::move(labels);
  j["poolName"] = poolName_;
  j["projectId"] = projectID_;
  j["version"] = version_;
  return DumpJson(j);
}

// The one place where requests leave the client. A failed Result means that no response was
// obtained; the status code is not judged here, so each caller must check it.
Result<HttpResponse> Client::send(const Context& ctx, std::string method, std::string url, std::string body,
                                  std::string_view contentType, bool auth,
                                  std::vector<std::pair<std::string, std::string>> extraHeaders) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  // An empty content type means no header, as for the calls that post no body.
  if (!contentType.empty()) req.headers.Set("content-type", std::string(contentType));
  for (auto& [k, v] : extraHeaders) req.headers.Set(std::move(k), std::move(v));
  if (auth) ApplyRunnerAuth(req);
  return http_.Do(ctx, req);
}

// ---------------------------------------------------------------------------------------------
// Life-cycle calls

Result<AgentJoinBootstrap> Client::JoinWithCode(const Context& ctx, std::string_view code) {
  std::string c = trimmed(code);
  // Refused locally, before a request is made.
  if (c.empty()) return Fail("join code is required");
  OrderedJson req = OrderedJson::object();
  req["joinCode"] = c;
  // Sent without the runner token, even if one is set, because this call is what obtains one.
  auto resp = send(ctx, "POST", endpointURL("/api/agents/join"), DumpJson(req), kJSONContentType, /*auth=*/false);
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("join agent", &*resp));

  auto decoded = DecodeJoinResponse(resp->body);
  if (!decoded) return Fail(decoded.error());
  AgentJoinBootstrap& b = decoded->bootstrap;
  const AgentHandshake& h = decoded->handshake;
  // Trimmed before the checks, so a token or project ID of blanks only counts as missing.
  b.RunnerToken = trimmed(b.RunnerToken);
  b.ProjectID = trimmed(b.ProjectID);
  b.FirebaseCustomToken = trimmed(b.FirebaseCustomToken);
  if (b.RunnerToken.empty()) return Fail("join agent: missing runner token");
  if (b.ProjectID.empty()) return Fail("join agent: missing project id");
  // Applied only after all checks, so a failed join leaves the client unchanged. The token,
  // project ID and runner defaults are not stored: the caller must pass them to the setters before
  // registering.
  ApplyHandshake(h);
  // b is a reference into decoded, so a plain return would copy it.
  return std::move(b);
}

// Tries the registration paths in order until one is accepted, sending the same body to each.
Result<std::string> Client::RegisterRunner(const Context& ctx) {
  const std::string body = registrationBody();
  const std::vector<std::string> paths = RegistrationPaths();
  for (size_t i = 0; i < paths.size(); ++i) {
    auto resp = send(ctx, "POST", endpointURL(paths[i]), body, kJSONContentType);
    // A transport failure ends the attempt at once; the remaining paths are not tried.
    if (!resp) return Fail(resp.error());
    if (is2xx(resp->status)) {
      auto decoded = DecodeRegisterResponse(resp->body);
      if (!decoded) return Fail(decoded.error());
      // Checked before the handshake is applied, so an answer without a runner ID changes no
      // settings. The ID itself is returned untrimmed.
      if (TrimSpace(decoded->runner_id).empty()) return Fail("register runner: empty runner id");
      ApplyHandshake(decoded->handshake);
      return std::move(decoded->runner_id);
    }
    // Only 404 and 405 suggest that the server lacks this path, so other statuses are final. With
    // the two default paths, a 404 on the first leads to the second, and a 404 there is reported.
    if ((resp->status == 404 || resp->status == 405) && i + 1 < paths.size()) continue;
    return Fail(NewHTTPStatusError("register runner", &*resp));
  }
  return Fail("register runner: no registration path");  // not reached: paths is never empty
}

// The request has no body; the runner is named by the path alone.
Status Client::Heartbeat(const Context& ctx, std::string_view runnerID) {
  auto resp = send(ctx, "POST", endpointURL(resolvePath(heartbeatPathTemplate_, runnerID, "")), "", "");
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("heartbeat runner", &*resp));
  return {};
}

Result<std::optional<Lease>> Client::Poll(const Context& ctx, std::string_view runnerID, int64_t leaseSeconds) {
  // The lease parameter is added last, after the template has been resolved and joined to the base
  // URL.
  std::string url = endpointWithLeaseSeconds(endpointURL(resolvePath(pollPathTemplate_, runnerID, "")), leaseSeconds);
  auto resp = send(ctx, "POST", std::move(url), "", "");
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("poll", &*resp));

  return DecodePollResponse(resp->body);
}

// Uses a fixed path that no handshake can change: runner r1 and attempt a7 give
// "/api/runners/r1/attempts/a7/renew-lease".
Status Client::RenewLease(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                          int64_t leaseSeconds) {
  std::string path = "/api/runners/" + PathEscape(TrimSpace(runnerID)) + "/attempts/" +
                     PathEscape(TrimSpace(attemptID)) + "/renew-lease";
  auto resp = send(ctx, "POST", endpointWithLeaseSeconds(endpointURL(path), leaseSeconds), "", "");
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("renew-lease", &*resp));
  return {};
}

Status Client::DeregisterRunner(const Context& ctx, std::string_view runnerID) {
  auto resp = send(ctx, "DELETE", endpointURL("/api/runners/" + PathEscape(TrimSpace(runnerID))), "", "");
  if (!resp) return Fail(resp.error());
  // 404 counts as success: the runner is already gone, so the call can be repeated without harm.
  if (is2xx(resp->status) || resp->status == 404) return {};
  return Fail(NewHTTPStatusError("deregister runner", &*resp));
}

// ---------------------------------------------------------------------------------------------
// Attempt calls

Status Client::ReportAttempt(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                             std::string_view status, std::string_view errorMessage, std::string_view outputs,
                             std::string_view logs, const std::vector<Artifact>& artifacts,
                             const ContainerResourceUsage* usage) {
  // Written piecewise so the outputs go in as the task wrote them (only white space removed).
  std::string body = "{\"attemptId\":" + jsonString(attemptID) + ",\"status\":" + jsonString(status);
  // Optional fields are left out when they have nothing to carry, so the smallest report holds
  // just attemptId and status.
  if (!errorMessage.empty()) body += ",\"error\":" + jsonString(errorMessage);
  if (!logs.empty()) body += ",\"logs\":" + jsonString(logs);
  if (!TrimSpace(outputs).empty()) {
    // The parsed value is thrown away; it only proves that the text is valid JSON. Unchecked text
    // would break the whole document, and compactJSON depends on valid input. Bad outputs fail the
    // report before anything is sent.
    if (auto parsed = ParseJson(outputs); !parsed) return Fail(Wrap(parsed.error(), "encode report outputs"));
    body += ",\"outputs\":" + compactJSON(outputs);
  }
  if (!artifacts.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : artifacts) list.push_back(ArtifactJson(a));
    body += ",\"artifacts\":" + DumpJson(list);
  }
  // Usage without a single sample is treated like no usage at all.
  if (usage != nullptr && usage->Samples > 0) body += ",\"resourceUsage\":" + DumpJson(ContainerResourceUsageJson(*usage));
  body += "}";

  // The attempt ID travels in the body, so the path needs only the runner ID.
  auto resp = send(ctx, "POST", endpointURL(resolvePath(reportPathTemplate_, runnerID, "")), std::move(body),
                   kJSONContentType);
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("report attempt", &*resp));
  return {};
}

// One batch is one request. Nothing is kept here, so after an error the caller still owns the
// lines and decides whether to send them again.
Status Client::PushLogLines(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                            const std::vector<LogLine>& lines, bool done) {
  auto resp = send(ctx, "POST", endpointURL(resolvePath(logPushPathTemplate_, runnerID, attemptID)),
                   EncodeLogPushBody(lines, done), kJSONContentType);
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("push log lines", &*resp));
  return {};
}

Status Client::FlushAttemptLog(const Context& ctx, std::string_view runnerID, std::string_view attemptID,
                               std::string_view data) {
  // The suffix is added before the placeholders are filled, giving
  // "/api/runners/r1/attempts/a7/logs/flush". The data goes out as raw bytes, not wrapped in JSON.
  std::string path = resolvePath(logPushPathTemplate_ + "/flush", runnerID, attemptID);
  // The content length goes with every POST body, an empty one included.
  auto resp = send(ctx, "POST", endpointURL(path), std::string(data), "application/octet-stream");
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("flush attempt log", &*resp));
  return {};
}

Result<std::vector<PresignedUpload>> Client::PresignUploadArtifacts(
    const Context& ctx, std::string_view runnerID, std::string_view attemptID,
    const std::optional<std::vector<ArtifactUpload>>& uploads) {
  OrderedJson j = OrderedJson::object();
  if (uploads) {
    OrderedJson list = OrderedJson::array();
    for (const auto& u : *uploads) {
      OrderedJson e = OrderedJson::object();
      e["path"] = u.Path;
      // An unknown content type is left out instead of being sent as an empty string.
      if (!u.ContentType.empty()) e["contentType"] = u.ContentType;
      list.push_back(std::move(e));
    }
    j["artifacts"] = std::move(list);
  } else {
    j["artifacts"] = nullptr;
  }
  auto resp = send(ctx, "POST", endpointURL(resolvePath(presignUploadPathTemplate_, runnerID, attemptID)),
                   DumpJson(j), kJSONContentType);
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("presign upload artifacts", &*resp));

  auto decode = [&]() -> Result<std::vector<PresignedUpload>> {
    auto doc = ParseJson(resp->body);
    if (!doc) return Fail(doc.error());
    std::vector<PresignedUpload> out;
    // A null document, or one without "uploads", gives an empty list and no error. The entries are
    // not matched against the request, so the caller must not assume one for each artifact.
    if (doc->is_null()) return out;
    if (!doc->is_object()) return Fail(NotAnObject("presign response"));
    auto it = doc->find("uploads");
    if (it == doc->end() || it->is_null()) return out;
    if (!it->is_array()) return Fail(Error("json: field \"uploads\" is not an array"));
    for (const auto& e : *it) {
      // One bad entry fails the whole answer; no partial list is returned.
      if (!e.is_object()) return Fail(NotAnObject("upload entry"));
      PresignedUpload p;
      for (auto [key, dst] : {std::pair{"path", &p.Path}, std::pair{"bucket", &p.Bucket},
                              std::pair{"objectKey", &p.ObjectKey}, std::pair{"uploadUrl", &p.UploadURL}}) {
        // An absent string stays empty in the result, including the upload URL, so its presence is
        // for the caller to check.
        auto v = JsonOptString(e, key);
        if (!v) return Fail(v.error());
        if (*v) *dst = std::move(**v);
      }
      auto headers = JsonOptStringMap(e, "headers");
      if (!headers) return Fail(headers.error());
      p.Headers = std::move(*headers);
      out.push_back(std::move(p));
    }
    return out;
  };
  auto out = decode();
  if (!out) return Fail(Wrap(out.error(), "decode presign response"));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Metrics export

Status Client::ReportRunnerMetrics(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                                   const std::vector<RunnerMetric>& metrics) {
  // Compares with the value stored by SetMetricsExportProtocol, which is already normalised; other
  // values take the JSON route.
  if (metricsExportProtocol_ == kMetricsProtocolOTLP) return ReportRunnerMetricsOTLP(ctx, runnerID, resource, metrics);
  return ReportRunnerMetricsJSON(ctx, runnerID, resource, metrics);
}

Status Client::ReportRunnerMetricsJSON(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                                       const std::vector<RunnerMetric>& metrics) {
  auto resp = send(ctx, "POST", endpointURL(resolvePath(metricsPathTemplate_, runnerID, "")),
                   reportRunnerMetricsJSONBody(resource, metrics), kJSONContentType);
  if (!resp) return Fail(resp.error());
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("report runner metrics", &*resp));
  return {};
}

Status Client::ReportRunnerMetricsOTLP(const Context& ctx, std::string_view runnerID, const StringMap& resource,
                                       const std::vector<RunnerMetric>& metrics) {
  auto payload = EncodeOTLPMetricsExportRequest(runnerID, resource, metrics);
  // An encoding failure returns before any request is made.
  if (!payload) return Fail(Wrap(payload.error(), "marshal otlp metrics request"));
  std::vector<std::pair<std::string, std::string>> headers = {{"accept", std::string(kProtobufContentType)}};
  // The default OTLP path has no runner placeholder, so a header carries the ID; it is left out
  // when the ID is blank.
  if (auto id = trimmed(runnerID); !id.empty()) headers.emplace_back(kRunnerIDHeader, std::move(id));
  auto resp = send(ctx, "POST", endpointURL(resolvePath(metricsOTLPPath_, runnerID, "")), std::move(*payload),
                   kProtobufContentType, /*auth=*/true, std::move(headers));
  if (!resp) return Fail(resp.error());
  // A 2xx status is enough for success; the response body is not read.
  if (!is2xx(resp->status)) return Fail(NewHTTPStatusError("report runner metrics otlp", &*resp));
  return {};
}

}  // namespace pellora::runner
