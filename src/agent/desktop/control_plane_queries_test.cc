/*
 * Runs the control plane queries over loopback HTTP and checks both what they return and which
 * requests they send. A devcp server supplies seeded runs, injected faults and a request log,
 * while FakeControlPlane returns hand-written replies for answers devcp would not give. The
 * parsing, ranking and configuration helpers are called directly. Each test builds its own
 * servers, so faults and logged requests do not pass from one test to another. Within a test,
 * faults and routes have to be set before the query that should meet them, and the request log has
 * to be cleared before a count that must not include earlier calls.
 */
#include "agent/desktop/control_plane_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/http_client.h"
#include "base/text.h"
#include "runner/core/loopback_server_test_util.h"
#include "support/engine_env.h"
#include "tools/devcp/devcp.h"

namespace pellora::agent {
namespace {

using runner::testutil::FakeControlPlane;
using runner::testutil::Reply;
using runner::testutil::Seen;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One context serves the whole binary, and the static keeps the returned reference valid. The time
// limits handed to the queries are the only ones these tests set.
const Context& Bg() {
  static const Context c = Context::Background();
  return c;
}

// The parse result is dereferenced unchecked, so pass only literals that are known to parse.
SysTime At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// A devcp with one accepted runner token, started.
struct DevCP {
  // The options are finished inside the initializer because cp is built from them. The token list
  // is overwritten, so a caller's own runner_tokens are lost.
  explicit DevCP(devcp::Options o = {})
      : cp([&] {
          o.runner_tokens = {"tok-1"};
          return o;
        }()) {
    // ASSERT_TRUE contains a bare return and does not compile in a constructor, so a failed start
    // is recorded here and the test body still runs.
    EXPECT_TRUE(cp.Start());
  }
  devcp::DevControlPlane cp;
  std::string URL() const { return cp.BaseURL(); }
};

// A base URL where nothing listens.
std::string RefusingURL() {
  // Listening first yields a real port number. The string is built before s is destroyed, so the
  // port is still known when it stops listening.
  HttpServer s;
  EXPECT_TRUE(s.Listen());
  return "http://127.0.0.1:" + std::to_string(s.Port());  // closed when s goes
}

// The first answer that is not 404 settles the result. With /readyz at 404 the probe moves on to
// /healthz, whose 200 gives "healthy"; with /readyz at 503 it stops and reports "readyz returned
// 503". When both say 404 there is nothing left to try, so the last answer is reported as
// degraded.
TEST(CheckControlPlaneHealth, ProbeOutcomesAgainstDevcp) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> faults;  // path, status
    const char* status;
    int http_status;
    bool ready;
    const char* detail;
    bool healthz_asked;
  } cases[] = {
      {"healthy", {}, "healthy", 200, true, "", false},
      {"404 on readyz, healthz answers", {{"/readyz", 404}}, "healthy", 200, true, "", true},
      {"503 on readyz stops there", {{"/readyz", 503}}, "degraded", 503, false, "readyz returned 503", false},
      {"500 on healthz", {{"/readyz", 404}, {"/healthz", 500}}, "degraded", 500, false, "healthz returned 500", true},
      {"404 on both", {{"/readyz", 404}, {"/healthz", 404}}, "degraded", 404, false, "healthz returned 404", true},
  };
  for (const auto& c : cases) {
    // A fresh server for each row keeps one row's faults and request log out of the next.
    DevCP d;
    for (const auto& [path, status] : c.faults) d.cp.InjectFault({.method = "GET", .path = path, .status = status});
    FakeClock clock(At("2026-03-04T05:06:07Z"));
    // The base URL carries an extra slash on purpose: it must not reach the wire as "//readyz",
    // because the faults and the count below use the plain paths.
    auto h = CheckControlPlaneHealth(Bg(), d.URL() + "/", 5s, clock);
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(h.http_status, c.http_status) << c.name;
    EXPECT_EQ(h.ready_signal, c.ready) << c.name;
    EXPECT_EQ(h.detail, c.detail) << c.name;
    EXPECT_EQ(h.checked_at, At("2026-03-04T05:06:07Z")) << c.name;
    // Only the request log tells the first two rows apart, since both end as healthy with status
    // 200. It also proves that a 503 does not lead to a second request.
    EXPECT_EQ(d.cp.Requests("GET", "/healthz").size(), c.healthz_asked ? 1u : 0u) << c.name;
  }
}

TEST(CheckControlPlaneHealth, UnreachableCases) {
  // A blank URL is reported in the same struct as a failed probe, and checked_at is filled even
  // though nothing was asked.
  auto blank = CheckControlPlaneHealth(Bg(), "  ", 1s);
  EXPECT_EQ(blank.status, "unreachable");
  EXPECT_EQ(blank.detail, "empty control plane URL");
  ASSERT_TRUE(blank.checked_at.has_value());

  std::string url = RefusingURL();
  auto refused = CheckControlPlaneHealth(Bg(), url, 1s);
  EXPECT_EQ(refused.status, "unreachable");
  // The detail names the address that was tried, so the URL must stay in front of the system's own
  // error text.
  EXPECT_THAT(refused.detail, StartsWith("Get \"" + url + "/readyz\": "));
  EXPECT_THAT(refused.detail, HasSubstr("refused"));

  DevCP d;  // answers past the limit
  // The delay is twenty times the 100ms limit, so even a slow machine sees the timeout and not an
  // answer.
  d.cp.InjectFault({.method = "GET", .path = "/readyz", .delay = 2s});
  auto slow = CheckControlPlaneHealth(Bg(), d.URL(), 100ms);
  EXPECT_EQ(slow.status, "unreachable");
  EXPECT_THAT(slow.detail, HasSubstr("timeout"));
}

TEST(CheckControlPlaneHealth, LargeOrHtmlAnswersStillDecideByStatus) {
  FakeControlPlane fake;
  fake.SetRoute([](const Seen& s) {
    // The body is a little over 1 MiB, far past the 64 KiB allowed for probe answers. The status
    // alone has to decide: neither the size nor the HTML may turn a degraded server into an
    // unreachable one.
    if (s.path == "/readyz") return Reply(503, "<html><body>" + std::string(1 << 20, 'x') + "</body></html>");
    return Reply(200);
  });
  auto h = CheckControlPlaneHealth(Bg(), fake.URL(), 5s);
  EXPECT_EQ(h.status, "degraded");
  EXPECT_EQ(h.detail, "readyz returned 503");
}

TEST(ControlPlaneHealthJson, KeysAndOmissions) {
  ControlPlaneHealth h;
  h.status = "manual";
  // An empty detail, an HTTP status of 0 and a false ready signal are left out, while checkedAt is
  // written even without a time, as the year 1 value.
  EXPECT_EQ(DumpJson(ControlPlaneHealthJson(h)), R"({"status":"manual","checkedAt":"0001-01-01T00:00:00Z"})");
  h = {.status = "healthy",
       .checked_at = At("2026-01-02T03:04:05.5Z"),
       .detail = "d",
       .http_status = 200,
       .ready_signal = true};
  EXPECT_EQ(
      DumpJson(ControlPlaneHealthJson(h)),
      R"({"status":"healthy","checkedAt":"2026-01-02T03:04:05.5Z","detail":"d","httpStatus":200,"readySignal":true})");
  // The detail arrives with blanks around it to show that it is trimmed.
  auto m = ManualControlPlaneHealth("  cloud status checked on demand ");
  EXPECT_EQ(m.status, "manual");
  EXPECT_EQ(m.detail, "cloud status checked on demand");
}

// Ordering, naming and trimming in one list. devcp answers r1, r2, r3, r4 with ranks 2, 0, 3, 0,
// and sorting by rank gives r2, r4, r1, r3. The two running runs keep the order of the answer, so
// the sort has to be stable.
TEST(FetchRecentRuns, OrdersAndNamesSeededRuns) {
  DevCP d;
  auto seed = [&](const char* status, const char* yaml) {
    // All seeds share one update time, so the time cannot be what orders the result.
    return d.cp.SeedRun({.status = status, .workflow_yaml = yaml, .updated_at = At("2026-05-06T07:08:09Z")}).run_id;
  };
  // devcp answers newest first: the seeds go in reverse of the answer order.
  std::string r4 = seed("RUNNING", "name: CI\n");
  // This text is not valid YAML. The run must still be listed, under the fallback name "workflow".
  std::string r3 = seed("FAILED", "{not: yaml: [");
  // The status is trimmed but keeps its lower case in the result, yet it ranks with RUNNING. The
  // name under metadata wins over the top-level one and is trimmed too.
  std::string r2 = seed(" running ", "metadata:\n  name: ' Nightly '\nname: CI\n");
  // An empty metadata name does not count as a name, so the top-level "Deploy" is used.
  std::string r1 = seed("SUCCEEDED", "metadata:\n  name: ''\nname: Deploy\n");

  auto runs = FetchRecentRuns(Bg(), d.URL(), 5, 5s, "");
  ASSERT_TRUE(runs) << runs.error().Text();
  ASSERT_EQ(runs->size(), 4u);
  struct Want {
    std::string id, name, status;
  } want[] = {
      {r2, "Nightly", "running"}, {r4, "CI", "RUNNING"}, {r1, "Deploy", "SUCCEEDED"}, {r3, "workflow", "FAILED"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*runs)[i].id, want[i].id) << i;
    EXPECT_EQ((*runs)[i].workflow_name, want[i].name) << i;
    EXPECT_EQ((*runs)[i].status, want[i].status) << i;
    EXPECT_EQ((*runs)[i].updated_at, At("2026-05-06T07:08:09Z")) << i;
  }
  EXPECT_EQ(DumpJson(RecentRunSummaryJson((*runs)[0])),
            R"({"id":")" + r2 + R"(","workflowName":"Nightly","status":"running","updatedAt":"2026-05-06T07:08:09Z"})");
  // An empty list is encoded as null and not as [], so readers of this JSON have to accept null.
  EXPECT_TRUE(RecentRunSummariesJson({}).is_null());
}

// The query asks for four times the limit but at least 20: 6 gives 24, 5 gives exactly 20, and 0
// or -3 would give 0 or -12 and are raised to 20. A token is trimmed and sent in both headers.
TEST(FetchRecentRuns, RequestCountAndToken) {
  DevCP d;
  struct Case {
    int limit;
    const char* token;
    const char* query;
  } cases[] = {{5, "", "limit=20"}, {6, " tok-1 ", "limit=24"}, {0, "", "limit=20"}, {-3, "", "limit=20"}};
  for (const auto& c : cases) {
    // The server is shared by all rows, so the log is emptied first; otherwise the count of one
    // request below would fail from the second row on.
    d.cp.ClearRequests();
    ASSERT_TRUE(FetchRecentRuns(Bg(), d.URL() + "//", c.limit, 5s, c.token));
    auto reqs = d.cp.Requests("GET", "/api/runs");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, c.query);
    std::string token(TrimSpace(c.token));
    EXPECT_EQ(reqs[0].Header("x-tarv-runner-token"), token);
    EXPECT_EQ(reqs[0].Header("Authorization"), token.empty() ? "" : "Bearer " + token);
    // Header gives an empty string for a header that was not sent, so only HasHeader can show that
    // no empty Authorization header goes out.
    EXPECT_EQ(reqs[0].HasHeader("Authorization"), !token.empty());
  }
}

TEST(FetchRecentRuns, BadAnswersAreClearErrors) {
  // This is valid JSON whose first run is itself a list, so the expected error is about its type.
  // The 100000 levels check that depth alone does not bring the decoder down.
  const std::string deep = R"({"runs":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The 9 MiB string passes the 8 MiB limit (8 << 20 = 8388608 bytes), so the error has to be
  // about size although the JSON is well formed.
  std::string big = R"({"runs":[{"id":"x","workflowYAML":")" + std::string(9 << 20, 'a') + R"("}]})";
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"500", Reply(500, R"({"error":"boom"})"), "list runs returned status 500"},
      {"HTML error page", Reply(502, "<html>Bad gateway</html>"), "list runs returned status 502"},
      {"HTML with 200", Reply(200, "<!DOCTYPE html><html><body>Sign in</body></html>"),
       "decode runs: response is an HTML page, not JSON"},
      {"malformed", Reply(200, R"({"runs":[{"id":)"), "decode runs: invalid JSON"},
      {"wrong member type", Reply(200, R"({"runs":[{"id":5}]})"), "decode runs: json: field \"id\""},
      {"runs not a list", Reply(200, R"({"runs":{"id":"a"}})"), "decode runs: json: field \"runs\" is not an array"},
      {"bad time", Reply(200, R"({"runs":[{"id":"a","updatedAt":"yesterday"}]})"), "decode runs: parsing time"},
      {"deeply nested", Reply(200, deep), "decode runs: json: a run is not an object"},
      {"oversized", Reply(200, big), "decode runs: response body exceeds 8388608 bytes"},
  };
  FakeControlPlane fake;
  for (const auto& c : cases) {
    // The row is captured by reference, which holds because the route is replaced before each
    // row's request and no request follows the loop.
    fake.SetRoute([&](const Seen&) { return c.reply; });
    auto runs = FetchRecentRuns(Bg(), fake.URL(), 5, 10s, "");
    ASSERT_FALSE(runs) << c.name;
    // Only the beginning is compared, as some messages go on with details from the parser.
    EXPECT_THAT(runs.error().Text(), StartsWith(c.error)) << c.name;
  }
}

TEST(FetchRecentRuns, TransportFailures) {
  // A blank URL fails with its own message, so no transport error appears in the text.
  EXPECT_EQ(FetchRecentRuns(Bg(), " ", 5, 1s, "").error().Text(), "empty control plane URL");
  std::string url = RefusingURL();
  auto refused = FetchRecentRuns(Bg(), url, 5, 1s, "");
  ASSERT_FALSE(refused);
  // The quoted URL ends at the path: the limit parameter is not part of the message.
  EXPECT_THAT(refused.error().Text(), StartsWith("Get \"" + url + "/api/runs\": "));  // unchanged

  DevCP d;
  d.cp.InjectFault({.method = "GET", .path = "/api/runs", .delay = 2s});
  auto slow = FetchRecentRuns(Bg(), d.URL(), 5, 100ms, "");
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().Text(), HasSubstr("timeout"));
}

TEST(FetchRunDetail, PassesTheSeededRunThrough) {
  DevCP d;
  std::string id = d.cp.SeedRun({.status = "FAILED"}).run_id;
  // The blanks around the id must be trimmed before it goes into the path, or the run would not be
  // found.
  auto detail = FetchRunDetail(Bg(), d.URL(), " " + id + " ", 5s, "tok-1");
  ASSERT_TRUE(detail) << detail.error().Text();
  // The response is put together from raw text, so parsing it again proves that the joined pieces
  // still form valid JSON.
  auto j = ParseJson(EncodeRunDetailResponse(*detail));
  ASSERT_TRUE(j) << EncodeRunDetailResponse(*detail);
  EXPECT_EQ(JsonString((*j)["run"], "id"), id);
  EXPECT_EQ(JsonString((*j)["run"], "status"), "FAILED");
  EXPECT_TRUE((*j)["taskInstances"].is_array());
  EXPECT_TRUE((*j)["attempts"].is_array());
  // The detail takes two requests, one for the run and one for its attempts. Checking the second
  // shows that the token goes along with it as well.
  auto reqs = d.cp.Requests("GET", "/api/runs/*/attempts");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");

  auto missing = FetchRunDetail(Bg(), d.URL(), "run-unknown", 5s, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "get run returned status 404");
}

// The detail must be cut out of the answer as text, not decoded and written again, because that
// could change 1.50 to 1.5 or drop spaces.
TEST(FetchRunDetail, ValuesAreKeptByteForByte) {
  FakeControlPlane fake;
  fake.SetRoute([](const Seen& s) {
    if (HasSuffix(s.path, "/attempts")) return Reply(200, "{\"attempts\" : [ {\"n\": 1.50} ] }");
    // Made to mislead a simple scanner: the string "x,]}" holds closing brackets that close
    // nothing, an unrelated member sits in between, and "run" occurs twice.
    return Reply(200, "{\"run\": {\"b\":1,  \"a\":[1,\"x,]}\"]} , \"extra\": {}, \"run\": {\"z\": 2.0}}");
  });
  // The id holds a slash and a space, which must be escaped so that it stays a single path
  // segment.
  auto d = FetchRunDetail(Bg(), fake.URL(), "a/b c", 5s, "");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->run, "{\"z\": 2.0}");  // the last of a repeated name, as decoders take it
  EXPECT_EQ(d->task_instances, "null");
  EXPECT_EQ(d->attempts, "[ {\"n\": 1.50} ]");
  EXPECT_EQ(EncodeRunDetailResponse(*d),
            "{\"run\":{\"z\": 2.0},\"taskInstances\":null,\"attempts\":[ {\"n\": 1.50} ]}");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/runs/a%2Fb%20c");  // one path segment
  EXPECT_EQ(reqs[1].target, "/api/runs/a%2Fb%20c/attempts");
}

// Each failure names the step it came from, so the user can tell a run that did not load from
// attempts that did not. In the rows about bad attempts the run answer is just {}, which is
// accepted: a missing member becomes null and is no error.
TEST(FetchRunDetail, Errors) {
  FakeControlPlane fake;
  int calls = 0;
  struct Case {
    const char* name;
    Reply run;
    Reply attempts;
    const char* error;
  } cases[] = {
      {"run 500", Reply(500), Reply(200), "get run returned status 500"},
      {"attempts 503", Reply(200, R"({"run":{}})"), Reply(503), "list attempts returned status 503"},
      {"run malformed", Reply(200, R"({"run":)"), Reply(200), "decode run: invalid JSON"},
      {"run HTML", Reply(200, "<html><body>oops</body></html>", {{"Content-Type", "text/html"}}), Reply(200),
       "decode run: response is an HTML page, not JSON"},
      {"run not an object", Reply(200, "[1,2]"), Reply(200), "decode run: json: answer is not an object"},
      {"attempts malformed", Reply(200, "{}"), Reply(200, "{\"attempts\":[}"), "decode attempts: invalid JSON"},
      {"attempts oversized", Reply(200, "{}"), Reply(200, "[\"" + std::string(9 << 20, 'x') + "\"]"),
       "decode attempts: response body exceeds 8388608 bytes"},
  };
  for (const auto& c : cases) {
    fake.SetRoute([&](const Seen& s) {
      ++calls;
      return HasSuffix(s.path, "/attempts") ? c.attempts : c.run;
    });
    auto d = FetchRunDetail(Bg(), fake.URL(), "r1", 10s, "");
    ASSERT_FALSE(d) << c.name;
    EXPECT_THAT(d.error().Text(), StartsWith(c.error)) << c.name;
  }
  // The count restarts here so that it covers only the two calls that follow. A blank run id or
  // URL must be refused before any request goes out.
  calls = 0;
  EXPECT_EQ(FetchRunDetail(Bg(), fake.URL(), "   ", 1s, "").error().Text(), "empty run ID");
  EXPECT_EQ(FetchRunDetail(Bg(), "", "r1", 1s, "").error().Text(), "empty control plane URL");
  EXPECT_EQ(calls, 0);
  auto refused = FetchRunDetail(Bg(), RefusingURL(), "r1", 1s, "");
  ASSERT_FALSE(refused);
  // Transport errors get a "fetch run: " prefix here, whereas FetchRecentRuns passes them on
  // unchanged.
  EXPECT_THAT(refused.error().Text(), StartsWith("fetch run: Get "));
}

// API and console share one address per target, so a test can point a whole target at a single
// server.
ControlPlaneTargets Targets(const char* active, const std::string& local, const std::string& cloud) {
  return ControlPlaneTargets{.active_target = active,
                             .local_api_url = local,
                             .local_console_url = local,
                             .cloud_api_url = cloud,
                             .cloud_console_url = cloud};
}

TEST(RefreshTrayControlPlaneSnapshot, CloudAndLocalTargets) {
  DevCP d;
  d.cp.SeedRun({.status = "SUCCEEDED"});

  // Cloud without a token: nothing is asked.
  auto noToken = RefreshTrayControlPlaneSnapshot(Bg(), Targets("cloud", "", d.URL()), 5, 2s, "  ");
  // A token made only of blanks counts as no token, so the cloud side stays at "manual" with
  // neither runs nor an error.
  EXPECT_EQ(noToken.health.status, "manual");
  EXPECT_EQ(noToken.health.detail, "cloud status checked on demand");
  EXPECT_TRUE(noToken.runs.empty());
  EXPECT_EQ(noToken.runs_error, "");
  EXPECT_TRUE(d.cp.Requests().empty());

  // Cloud with a token: runs with the token, no probe.
  auto cloud = RefreshTrayControlPlaneSnapshot(Bg(), Targets(" Cloud ", "", d.URL()), 5, 2s, "tok-1");
  EXPECT_EQ(cloud.health.status, "manual");
  EXPECT_EQ(cloud.runs.size(), 1u);
  EXPECT_TRUE(d.cp.Requests("GET", "/readyz").empty());
  // at(0) throws when no request was logged, which fails the test cleanly where an index would
  // read past the end.
  EXPECT_EQ(d.cp.Requests("GET", "/api/runs").at(0).Header("x-tarv-runner-token"), "tok-1");
  // Without this the cloud request above would be counted with the local one below, giving two
  // instead of one.
  d.cp.ClearRequests();

  // Local: probe and runs, never the token.
  auto local = RefreshTrayControlPlaneSnapshot(Bg(), Targets("local", d.URL(), "https://cp.example"), 5, 2s, "tok-1");
  EXPECT_EQ(local.health.status, "healthy");
  EXPECT_EQ(local.runs.size(), 1u);
  auto runsReq = d.cp.Requests("GET", "/api/runs");
  ASSERT_EQ(runsReq.size(), 1u);
  EXPECT_FALSE(runsReq[0].HasHeader("x-tarv-runner-token"));

  // Local with a failing runs query: health still returned, the error as text.
  d.cp.InjectFault({.method = "GET", .path = "/api/runs", .status = 500});
  auto failing = RefreshTrayControlPlaneSnapshot(Bg(), Targets("local", d.URL(), ""), 5, 2s, "");
  EXPECT_EQ(failing.health.status, "healthy");
  EXPECT_TRUE(failing.runs.empty());
  EXPECT_EQ(failing.runs_error, "list runs returned status 500");

  // With nothing listening, the probe and the runs query each report their own failure; a failed
  // probe does not leave runs_error empty.
  auto down = RefreshTrayControlPlaneSnapshot(Bg(), Targets("local", RefusingURL(), ""), 5, 1s, "");
  EXPECT_EQ(down.health.status, "unreachable");
  EXPECT_THAT(down.runs_error, HasSubstr("refused"));
}

// The desktop's view of one machine: devcp as the local control plane (CONTROLPLANE_URL on
// 127.0.0.1) and as the cloud console; every page the targets build answers.
TEST(ControlPlaneDesktopEndToEnd, TargetsQueriesAndPagesAgainstDevcp) {
  DevCP d;
  std::string failed = d.cp.SeedRun({.status = "FAILED", .workflow_name = "Nightly"}).run_id;
  std::string running = d.cp.SeedRun({.status = "RUNNING", .workflow_yaml = "name: CI\n"}).run_id;
  // An empty home directory has no prefs file, so the machine's real preferences cannot influence
  // the result.
  testsupport::TempDir home;
  // The lookup answers two variables only. The loopback CONTROLPLANE_URL turns the default cloud
  // choice into Local, and its trailing slash is removed, which is why the active URL equals
  // d.URL() below.
  TargetsEnvironment env{[&](const std::string& n) -> std::optional<std::string> {
                           if (n == "CONTROLPLANE_URL") return d.URL() + "/";
                           if (n == "CLOUD_CONSOLE_URL") return d.URL();
                           return std::nullopt;
                         },
                         false, home.str()};
  auto targets = SelectStartupControlPlaneTargets(nullptr, d.URL(), false, env);
  ASSERT_EQ(targets.ActiveTargetLabel(), "Local");
  ASSERT_EQ(targets.ActiveAPIURL(), d.URL());

  auto snap = RefreshTrayControlPlaneSnapshot(Bg(), targets, 5, 2s, "");
  EXPECT_EQ(snap.health.status, "healthy");
  EXPECT_EQ(snap.runs_error, "");
  ASSERT_EQ(snap.runs.size(), 2u);
  EXPECT_EQ(snap.runs[0].id, running);
  // One name comes from the seeded YAML, the other from the seeded workflow name.
  EXPECT_EQ(snap.runs[0].workflow_name, "CI");
  EXPECT_EQ(snap.runs[1].workflow_name, "Nightly");
  auto detail = FetchRunDetail(Bg(), targets.ActiveAPIURL(), failed, 5s, "");
  ASSERT_TRUE(detail) << detail.error().Text();

  // Only the active target changes in the copy. The cloud console address already points at devcp
  // through CLOUD_CONSOLE_URL, and the cloud pages below are built from it and not from the cloud
  // API address.
  auto cloud = targets;
  cloud.active_target = "cloud";
  HttpClient client(HttpClientOptions{.timeout = 5s});
  for (const std::string& url : {RunsPageURL(targets), RunDetailsURL(targets, failed), RunsPageURL(cloud),
                                 RunDetailsURL(cloud, failed), CloudConsolePathURL(cloud, "/runners?x=1"),
                                 CloudConsolePathURL(cloud, "/login?redirect=%2Fruns"), cloud.ActiveConsoleURL()}) {
    auto res = client.Do(Bg(), HttpRequest{.url = url});
    ASSERT_TRUE(res) << url << ": " << res.error().Text();
    EXPECT_EQ(res->status, 200) << url;
  }
}

// A metadata value that is not a map is passed over in favour of the top-level name, and a list is
// not accepted as a name. With several documents in the text only the first one counts.
TEST(WorkflowNameFromYAML, Names) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"metadata:\n  name: Nightly\nname: CI\n", "Nightly"},
      {"name: CI\n", "CI"},
      {"metadata: Nightly\nname: ' CI '\n", "CI"},
      {"metadata:\n  name: \"  \"\n", ""},
      {"name: [a, b]\n", ""},
      {"- name: CI\n", ""},
      {"{not: yaml: [", ""},
      {"", ""},
      {"--- \nname: first\n---\nname: second\n", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkflowNameFromYAML(c.yaml), c.want) << c.yaml;
}

// Builds one map inside another, two spaces deeper each time. NestedMaps(2) gives "name: deep",
// "k0:", "  k1:" and "    v: 1" on four lines.
std::string NestedMaps(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
  return "name: deep\n" + s + std::string(2 * levels, ' ') + "v: 1\n";
}

// Each text opens with an ordinary name line, so an empty result together with a failed check
// points to a refusal and not to a missing name.
TEST(WorkflowNameFromYAML, HostileDefinitionsAreNotParsed) {
  // Nine strings in a, nine copies of a in b and nine copies of b in c: expanded, c holds 9 × 9 ×
  // 9 = 729 strings from three short lines.
  const std::string bomb =
      "name: bomb\n"
      "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n"
      "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
  struct Case {
    const char* name;
    std::string yaml;
  } cases[] = {
      {"flow nesting 100000 deep", "name: x\nv: " + std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"flow maps 100000 deep", "name: x\nv: " + std::string(100000, '{') + "\n"},
      {"block nesting past 64", NestedMaps(70)},
      {"compact sequences past 64", "name: x\nv:\n" +
                                        [] {
                                          std::string s;
                                          // Every "- " opens another list on the same line, so the
                                          // depth reaches 70 without any growth in indentation.
                                          for (int i = 0; i < 70; ++i) s += "- ";
                                          return s + "x\n";
                                        }()},
      {"compact sequences over many lines", "name: x\n" +
                                                [] {
                                                  std::string s;
                                                  // No line has more than four dashes, but each starts
                                                  // eight columns further in. The estimate must carry
                                                  // depth from line to line to reach 20 × 4 = 80, past
                                                  // the limit of 64.
                                                  for (int l = 0; l < 20; ++l)
                                                    s += std::string(8 * l, ' ') + "- - - - x\n";
                                                  return s;
                                                }()},
      {"alias bomb", bomb},
      {"one anchor", "name: x\nbase: &b {k: 1}\n"},
      {"merge key with alias", "name: x\nbase: {k: 1}\nother:\n  <<: *b\n"},
      {"quoted closers hide nothing", "name: x\nv: " +
                                          [] {
                                            std::string s;
                                            // Each round opens one real bracket and puts four
                                            // closing ones inside quotes. Counting the quoted ones
                                            // would hide the depth of 70.
                                            for (int i = 0; i < 70; ++i) s += "[\"]]]]\", ";
                                            return s;
                                          }()},
      {"a quote in a plain scalar hides nothing", "name: x\na: foo\n  'bar\nb: &x 1\nc: *x\n"},
      {"over 256 KiB", "name: big\npad: \"" + std::string(256 << 10, 'p') + "\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(WorkflowYAMLParseable(c.yaml)) << c.name;
    EXPECT_EQ(WorkflowNameFromYAML(c.yaml), "") << c.name;
  }
}

// The counterpart to the refusals above: definitions that only look suspicious must still be
// parsed. Depths of 60 and 70 lie on either side of the limit of 64 and leave room for the
// estimate to be off by a little.
TEST(WorkflowNameFromYAML, OrdinaryDefinitionsPass) {
  std::string many = "metadata:\n  name: Matrix\ntasks:\n";
  // Brackets open and close within each task, so 200 tasks must not add up to depth. The doubled
  // quote in 'it''s' and the escaped quotes around ] check that the scan finds where a string
  // really ends.
  for (int i = 0; i < 200; ++i) {
    many += "  - id: t" + std::to_string(i) +
            "\n    image: \"repo/img:[tag]\"\n    env: {A: \"${{ inputs.a }}\"}\n"
            "    args: ['it''s', \"a \\\"]\\\" b\"]\n";
  }
  struct Case {
    const char* name;
    std::string yaml;
    const char* want;
  } cases[] = {
      {"scripts in block scalars",
       "metadata:\n  name: Build # the nightly one\ntasks:\n  - id: build\n    run: |\n      make && make test\n"
       "      ls *.txt [ -f x ] {\n      echo 'unbalanced \" quote\n    after: >-\n      &folded *text\n",
       "Build"},
      {"plain scalars with & and *", "name: \"R&D\"\nrun: make && ls *.o\ndesc: it's fine\n", "R&D"},
      {"200 tasks with brackets in quotes", many, "Matrix"},
      {"nesting of 60", NestedMaps(60), "deep"},
  };
  // Shell text such as &&, *.o or an unmatched [ inside a script is content, not an anchor, alias
  // or open list. Checking the name as well shows that the text was really parsed.
  for (const auto& c : cases) {
    EXPECT_TRUE(WorkflowYAMLParseable(c.yaml)) << c.name;
    EXPECT_EQ(WorkflowNameFromYAML(c.yaml), c.want) << c.name;
  }
}

// Case and surrounding blanks do not matter, but spelling does: CANCELLED with two Ls is not a
// known status and ranks 5, like an empty one.
TEST(StatusPriority, Ranks) {
  struct Case {
    const char* status;
    int rank;
  } cases[] = {{"RUNNING", 0},   {" running ", 0}, {"RUN_PENDING", 1}, {"Succeeded", 2}, {"FAILED", 3}, {"CANCELED", 4},
               {"CANCELLED", 5}, {"", 5},          {"EXPIRED", 5}};
  for (const auto& c : cases) EXPECT_EQ(StatusPriority(c.status), c.rank) << c.status;
}

TEST(AnalyzeConfig, IssuesInOrder) {
  runner::Config cfg;
  // A URL of blanks is as good as missing.
  cfg.ControlPlaneURL = " ";
  cfg.RunnerCapacity = 0;
  cfg.RunnerPoolName = "";
  // ElementsAre fixes both the order and the number of problems, so an extra or swapped message
  // fails.
  EXPECT_THAT(AnalyzeConfig(cfg), ::testing::ElementsAre("CONTROLPLANE_URL missing", "RUNNER_CAPACITY must be > 0",
                                                         "RUNNER_POOL_NAME missing"));
  cfg.ControlPlaneURL = "http://localhost:4444";
  // A negative capacity gives the same message as zero, and the corrected fields no longer add
  // theirs.
  cfg.RunnerCapacity = -1;
  cfg.RunnerPoolName = "default";
  EXPECT_THAT(AnalyzeConfig(cfg), ::testing::ElementsAre("RUNNER_CAPACITY must be > 0"));
  cfg.RunnerCapacity = 2;
  EXPECT_TRUE(AnalyzeConfig(cfg).empty());
}

}  // namespace
}  // namespace pellora::agent
