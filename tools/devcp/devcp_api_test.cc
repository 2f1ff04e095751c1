/*
 * Runs a DevControlPlane on its own base URL and talks to it over HTTP as a runner, a desktop
 * client and an admin would. The usual path is a join code, a runner token, a registration, then a
 * poll that hands out a lease for an enqueued task, followed by renewals, logs, uploads and a
 * report. Results are checked twice: in the HTTP answers, and through in-process views of
 * attempts, runs, runners and recorded requests. Tests on the fixture share its server and a fake
 * clock, so lease times can be compared exactly. Tests that need other options build a server of
 * their own.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "tools/devcp/devcp.h"
#include "tools/devcp/internal.h"
#include "tools/devcp/test_util.h"

namespace pellora::devcp {
namespace {

using testing::Api;
using testing::J;

// Gives a test a fresh server, so run lists, recorded requests and fault rules start empty. The
// api member has no token until JoinAndRegister or the test itself sets one.
class DevcpApiTest : public ::testing::Test {
 protected:
  // The options are filled in before the server is built from them, and the base URL is read only
  // once Start has succeeded. A failed assertion here is fatal, so gtest skips the test body
  // instead of running it against a dead server.
  void SetUp() override {
    opts.clock = &clock;
    opts.sweep_interval = 1h;  // expiry is checked on access; the fake clock decides
    cp = std::make_unique<DevControlPlane>(opts);
    ASSERT_TRUE(cp->Start());
    api.base = cp->BaseURL();
  }
  // Makes a stop within five seconds part of what the fixture's tests check: a request or thread
  // that hangs on fails the test that left it behind.
  void TearDown() override { ASSERT_TRUE(cp->Shutdown(5s)); }

  // Joins with a fresh code and registers; returns the runner id and sets api.token.
  std::string JoinAndRegister(Api& a, const std::string& project = "p1") {
    // The checks in this helper are EXPECTs because gtest's ASSERT macros return without a value
    // and so only compile in void functions. After a failure it therefore runs on, and may return
    // an empty id.
    JoinCodeDef js;
    js.project_id = project;
    js.pool_name = "builders";
    js.labels = {{"os", "linux"}};
    std::string code = cp->CreateJoinCode(js);
    auto join = a.Post("/api/agents/join", R"({"joinCode":")" + code + R"("})");
    EXPECT_EQ(join.status, 200) << join.body;
    // The token must be in place before the next call: registration is sent with it, and the
    // server ties the runner to the token's project.
    a.token = JsonString(J(join), "runnerToken");
    // The projectId has to be the one the join code was made for; another project is answered with
    // 403, as RunnerAuthentication shows. The capacity of 1 is what LeaseGoesToOneRunnerAtATime
    // relies on.
    auto reg = a.Post("/api/agents/register", R"({"acceptingWork":true,"capabilities":["docker"],"capacity":1,)"
                                              R"("executionMode":"docker","labels":{},"poolName":"builders",)"
                                              R"("projectId":")" +
                                                  project + R"(","version":"dev"})");
    EXPECT_EQ(reg.status, 200) << reg.body;
    return J(reg)["runner"].value("id", "");
  }

  // Declared before cp because opts holds a pointer to it: members are destroyed in reverse order,
  // so the clock outlives the server that reads it. Time moves only when a test calls Advance.
  FakeClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
  Options opts;
  std::unique_ptr<DevControlPlane> cp;
  Api api;
};

// Walks one runner through a whole session in the order a real one would follow, then looks at the
// same run through the queries. Later steps use ids and tokens from earlier ones, hence the
// ASSERTs on the values they need.
TEST_F(DevcpApiTest, ScriptedSessionFromJoinToReport) {
  JoinCodeDef js;
  js.project_id = "p1";
  js.pool_name = "builders";
  js.labels = {{"os", "linux"}};
  std::string code = cp->CreateJoinCode(js);

  auto join = api.Post("/api/agents/join", R"({"joinCode":")" + code + R"("})");
  ASSERT_EQ(join.status, 200) << join.body;
  Json jj = J(join);
  EXPECT_EQ(jj["projectId"], "p1");
  EXPECT_EQ(jj["runnerDefaults"]["poolName"], "builders");
  EXPECT_EQ(jj["runnerDefaults"]["labels"]["os"], "linux");
  // The path is a template: {runnerId} is sent literally, and the client puts in the id it gets
  // from registering.
  EXPECT_EQ(jj["handshake"]["poll"]["endpoint"]["path"], "/api/runners/{runnerId}/poll");
  api.token = JsonString(jj, "runnerToken");
  ASSERT_FALSE(api.token.empty());
  // The code is spent.
  EXPECT_EQ(api.Post("/api/agents/join", R"({"joinCode":")" + code + R"("})").status, 401);

  auto reg = api.Post("/api/agents/register",
                      R"({"acceptingWork":true,"capabilities":["docker"],"capacity":1,"executionMode":"docker",)"
                      R"("labels":{"os":"linux"},"poolName":"builders","projectId":"p1","version":"dev"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  Json rj = J(reg);
  std::string rid = rj["runner"].value("id", "");
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(rj["handshake"]["signals"]["driver"], "sse");
  EXPECT_EQ(rj["handshake"]["reportEndpoint"]["path"], "/api/runners/{runnerId}/report");
  const std::string r = "/api/runners/" + rid;

  EXPECT_EQ(api.Post(r + "/heartbeat").status, 200);
  // An empty queue is not an error: the poll answers 200 with a null lease, which a runner must
  // tell apart from a failed request.
  auto empty = api.Post(r + "/poll?leaseSeconds=30");
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(J(empty)["lease"].is_null());

  // Sets the optional fields that the lease must carry over, and leaves out the image and the
  // docker socket to see what a lease holds without them.
  TaskDef ts;
  ts.inputs_json = R"({"n":1})";
  ts.secrets = {{"API_KEY", "s3cret"}};
  ts.workspace_volume = "ws-1";
  ts.workspace_mode = "rw";
  ts.cache_policy = CachePolicyDef{std::vector<std::string>{"k1"}, std::vector<std::string>{"/cache"}};
  ts.inline_script = "echo hi";
  ts.workflow_name = "Nightly";
  TaskHandle h = cp->Enqueue(ts);

  auto polled = api.Post(r + "/poll?leaseSeconds=30");
  ASSERT_EQ(polled.status, 200);
  Json lease = J(polled)["lease"];
  ASSERT_TRUE(lease.is_object()) << polled.body;
  std::string aid = lease.value("attemptId", "");
  EXPECT_EQ(lease["runId"], h.run_id);
  EXPECT_EQ(lease["nodeId"], "task");
  // The task named no image, so this is the default one.
  EXPECT_EQ(lease["image"], "docker.io/library/busybox:latest");
  EXPECT_EQ(lease["inputs"]["n"], 1);
  EXPECT_EQ(lease["secrets"]["API_KEY"], "s3cret");
  EXPECT_EQ(lease["workspaceVolume"], "ws-1");
  EXPECT_EQ(lease["workspaceMode"], "rw");
  EXPECT_EQ(lease["cachePolicy"]["keys"][0], "k1");
  EXPECT_EQ(lease["cachePolicy"]["paths"][0], "/cache");
  EXPECT_EQ(lease["inlineScript"], "echo hi");
  // The key is left out, not sent as false, when the task did not ask for the socket.
  // AdminApiOverHttp covers the case where it did.
  EXPECT_FALSE(lease.contains("dockerSocket"));
  auto until = ParseRFC3339(lease.value("leasedUntil", ""));
  ASSERT_TRUE(until);
  // Exact equality works because the fake clock has not moved since the poll: the lease ends 30
  // seconds after the moment it was given.
  EXPECT_EQ(*until, clock.Now() + 30s);

  // A renewal counts from the time of the call, not from the old end. With the lease given at 0 s
  // and renewed at 20 s, the new end is 50 s, not 60 s.
  clock.Advance(20s);
  auto renew = api.Post(r + "/attempts/" + aid + "/renew-lease?leaseSeconds=30");
  ASSERT_EQ(renew.status, 200) << renew.body;
  EXPECT_EQ(*ParseRFC3339(JsonString(J(renew), "leasedUntil")), clock.Now() + 30s);

  EXPECT_EQ(api.Post(r + "/attempts/" + aid + "/logs",
                     R"({"lines":[{"time":"2026-01-02T03:04:05Z","stream":"stdout","text":"hi"}],"done":false})")
                .status,
            200);
  // Unlike the line-based log call, the flush takes the raw bytes as its body, and they are kept
  // apart from log_lines in flushed_log.
  EXPECT_EQ(
      api.Do("POST", r + "/attempts/" + aid + "/logs/flush", "hi\n", {{"content-type", "application/octet-stream"}})
          .status,
      200);
  auto rep = api.Post(r + "/report", R"({"attemptId":")" + aid + R"(","status":"SUCCEEDED","outputs":{"ok":true}})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // Sent after the report on purpose: a runner may close its log once the attempt is finished. The
  // empty list adds no line, so one line is still expected below, and only the done flag changes.
  EXPECT_EQ(api.Post(r + "/attempts/" + aid + "/logs", R"({"lines":[],"done":true})").status, 200);

  auto av = cp->Attempt(aid);
  ASSERT_TRUE(av);
  EXPECT_EQ(av->state, "SUCCEEDED");
  EXPECT_EQ(av->renewals, 1);
  ASSERT_EQ(av->log_lines.size(), 1u);
  EXPECT_EQ(av->log_lines[0].text, "hi");
  EXPECT_TRUE(av->log_done);
  EXPECT_EQ(av->flushed_log.value_or(""), "hi\n");
  EXPECT_EQ((*av->report)["outputs"]["ok"], true);
  // The run takes its final status from the report of its attempt; nothing else in the test
  // finishes it.
  EXPECT_EQ(cp->Run(h.run_id)->status, "SUCCEEDED");

  // Runs queries as the desktop makes them.
  auto runs = api.Do("GET", "/api/runs?limit=5", "", {{"Authorization", "Bearer " + api.token}});
  ASSERT_EQ(runs.status, 200);
  Json run0 = J(runs)["runs"][0];
  EXPECT_EQ(run0["id"], h.run_id);
  EXPECT_EQ(run0["status"], "SUCCEEDED");
  // The run carries a workflow text with the task's workflow_name as a quoted YAML string, so the
  // quotes are part of the match.
  EXPECT_NE(run0.value("workflowYAML", "").find("name: \"Nightly\""), std::string::npos);
  EXPECT_TRUE(ParseRFC3339(run0.value("updatedAt", "")).has_value());
  auto detail = api.Get("/api/runs/" + h.run_id);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(J(detail)["run"]["id"], h.run_id);
  EXPECT_EQ(J(detail)["taskInstances"][0]["status"], "SUCCEEDED");
  auto atts = api.Get("/api/runs/" + h.run_id + "/attempts");
  ASSERT_EQ(atts.status, 200);
  EXPECT_EQ(J(atts)["attempts"][0]["id"], aid);
  EXPECT_EQ(api.Get("/api/runs/nope").status, 404);

  // The first DELETE removes the runner, so the second no longer finds it.
  EXPECT_EQ(api.Do("DELETE", r).status, 200);
  EXPECT_EQ(api.Do("DELETE", r).status, 404);
}

// Two runners with their own tokens compete for tasks. Which of them polls first decides who gets
// the lease, so the order of the calls matters throughout.
TEST_F(DevcpApiTest, LeaseGoesToOneRunnerAtATime) {
  Api a(api.base), b(api.base);
  std::string ra = JoinAndRegister(a), rb = JoinAndRegister(b);
  cp->Enqueue(TaskDef{});
  Json la = J(a.Post("/api/runners/" + ra + "/poll?leaseSeconds=60"))["lease"];
  ASSERT_TRUE(la.is_object());
  // The only task is held by the first runner, so a free runner with valid credentials still gets
  // nothing.
  EXPECT_TRUE(J(b.Post("/api/runners/" + rb + "/poll?leaseSeconds=60"))["lease"].is_null());
  // Capacity 1: a second task is not leased to the busy runner.
  cp->Enqueue(TaskDef{});
  EXPECT_TRUE(J(a.Post("/api/runners/" + ra + "/poll?leaseSeconds=60"))["lease"].is_null());
  // Shows that the null just before came from the first runner's capacity and not from an empty
  // queue: the same task goes to the idle runner at once.
  EXPECT_TRUE(J(b.Post("/api/runners/" + rb + "/poll?leaseSeconds=60"))["lease"].is_object());
  // The other runner cannot renew or report someone else's attempt.
  std::string aid = la.value("attemptId", "");
  // Both calls carry a valid token and name an existing attempt, so the answer is 409, a conflict
  // over who holds the lease, and not 401 or 404.
  EXPECT_EQ(b.Post("/api/runners/" + rb + "/attempts/" + aid + "/renew-lease?leaseSeconds=60").status, 409);
  EXPECT_EQ(b.Post("/api/runners/" + rb + "/report", R"({"attemptId":")" + aid + R"(","status":"FAILED"})").status,
            409);
}

// Timeline in fake seconds: leased at 0 until 10, renewed at 8 until 18, still held at 16, expired
// at 27. The steps are chosen so that 16 lies past the first end but before the renewed one.
TEST_F(DevcpApiTest, ExpiredLeaseIsOfferedAgainAndRenewalsKeepItAlive) {
  Api a(api.base), b(api.base);
  std::string ra = JoinAndRegister(a), rb = JoinAndRegister(b);
  TaskHandle h = cp->Enqueue(TaskDef{});
  std::string ap = "/api/runners/" + ra, bp = "/api/runners/" + rb;
  std::string first = J(a.Post(ap + "/poll?leaseSeconds=10"))["lease"].value("attemptId", "");
  ASSERT_FALSE(first.empty());

  // Renewed in time, the lease outlives its first length.
  clock.Advance(8s);
  ASSERT_EQ(a.Post(ap + "/attempts/" + first + "/renew-lease?leaseSeconds=10").status, 200);
  clock.Advance(8s);
  EXPECT_TRUE(J(b.Post(bp + "/poll?leaseSeconds=10"))["lease"].is_null());

  // Not renewed, it expires: the task goes to the next poll as a new attempt.
  clock.Advance(11s);
  // Read before the next poll: looking at the run is enough to notice the expiry, and the run goes
  // back to pending without a new runner asking for it.
  EXPECT_EQ(cp->Run(h.run_id)->status, "RUN_PENDING");
  Json again = J(b.Post(bp + "/poll?leaseSeconds=10"))["lease"];
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["runId"], h.run_id);
  EXPECT_NE(again["attemptId"], first);
  EXPECT_EQ(cp->Attempt(first)->state, "EXPIRED");
  // The former holder can neither revive the lease nor finish the run. Without this, its late
  // success could overwrite the work of the runner that now has the task.
  EXPECT_EQ(a.Post(ap + "/attempts/" + first + "/renew-lease?leaseSeconds=10").status, 409);
  EXPECT_EQ(a.Post(ap + "/report", R"({"attemptId":")" + first + R"(","status":"SUCCEEDED"})").status, 409);
  // The expired attempt stays listed next to its replacement, so the history of the run is not
  // lost.
  EXPECT_EQ(cp->Run(h.run_id)->attempt_ids.size(), 2u);
}

// Covers who may call what. The runner token normally travels in a header of its own; some calls
// also take it as a bearer token, and the sign-in calls take it only that way.
TEST_F(DevcpApiTest, RunnerAuthentication) {
  std::string rid = JoinAndRegister(api);
  std::string r = "/api/runners/" + rid;
  Api anon(api.base);
  Api wrong(api.base, "not-a-token");
  // Holds the client by reference, so the Api objects must outlive the table; they are declared
  // above it for that reason.
  struct Case {
    const char* what;
    const Api& who;
    std::string method, path;
    int want;
  };
  // The 404 and 405 rows use the registered client, so a refused token cannot be what causes them.
  // For the runs query a missing token is accepted under the default options, while an unknown one
  // is refused. The "me" row fails although api has a valid token, because it is not sent as a
  // bearer token.
  const Case cases[] = {
      {"poll without token", anon, "POST", r + "/poll", 401},
      {"poll with a wrong token", wrong, "POST", r + "/poll", 401},
      {"heartbeat of an unknown runner", api, "POST", "/api/runners/runner-999/heartbeat", 404},
      {"register with an unknown token", wrong, "POST", "/api/agents/register", 401},
      {"runs with an unknown token", wrong, "GET", "/api/runs?limit=5", 401},
      {"runs without a token", anon, "GET", "/api/runs?limit=5", 200},
      {"runs with a bad limit", anon, "GET", "/api/runs?limit=x", 400},
      {"me without bearer", api, "GET", "/api/auth/me", 401},
      {"unknown path", api, "GET", "/api/nothing", 404},
      {"wrong method", api, "GET", "/api/agents/register", 405},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.who.Do(c.method, c.path, c.method == "POST" ? "{}" : "").status, c.want) << c.what;
  }
  // The stream and the runs queries may carry the token as a bearer token.
  EXPECT_EQ(anon.Do("POST", r + "/poll", "", {{"Authorization", "Bearer " + api.token}}).status, 200);

  // The project comes from the token, which got it from the join code; the request itself names
  // none.
  auto me = anon.Do("GET", "/api/auth/me", "", {{"Authorization", "Bearer " + api.token}});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(J(me)["projectId"], "p1");
  EXPECT_EQ(J(me)["defaultProjectId"], "default");
  auto link = anon.Do("POST", "/api/auth/tray/link", R"({"redirectPath":"/runners?trayConnect=1"})",
                      {{"Authorization", "Bearer " + api.token}, {"content-type", "application/json"}});
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(J(link)["url"], api.base + "/runners?trayConnect=1");

  // A token from a join is bound to its project.
  JoinCodeDef js;
  js.project_id = "p2";
  std::string code = cp->CreateJoinCode(js);
  // Joining needs no token, only the code, which is why the anonymous client can do it. The token
  // it returns belongs to p2, so registering for p1 is forbidden (403) and not unauthenticated
  // (401).
  Api other(api.base, JsonString(J(anon.Post("/api/agents/join", R"({"joinCode":")" + code + R"("})")), "runnerToken"));
  EXPECT_EQ(other.Post("/api/agents/register", R"({"projectId":"p1"})").status, 403);
}

// Sends malformed bodies to one live attempt: broken JSON, an unknown status, a missing or
// mistyped attemptId, null log lines, a numeric time, an empty artifact path and metrics of the
// wrong type.
TEST_F(DevcpApiTest, ReportAndLogBodiesAreChecked) {
  std::string rid = JoinAndRegister(api);
  cp->Enqueue(TaskDef{});
  std::string r = "/api/runners/" + rid;
  std::string aid = J(api.Post(r + "/poll"))["lease"].value("attemptId", "");
  const std::pair<std::string, std::string> bad[] = {
      {r + "/report", "not json"},
      {r + "/report", R"({"attemptId":")" + aid + R"(","status":"DONE"})"},
      {r + "/report", R"({"status":"SUCCEEDED"})"},
      {r + "/report", R"({"attemptId":7,"status":"SUCCEEDED"})"},
      {r + "/attempts/" + aid + "/logs", R"({"lines":null,"done":true})"},
      {r + "/attempts/" + aid + "/logs", R"({"lines":[{"time":1,"stream":"stdout","text":"x"}]})"},
      {r + "/attempts/" + aid + "/artifacts/presign-upload", R"({"artifacts":[{"path":""}]})"},
      {r + "/metrics", R"({"metrics":{}})"},
  };
  for (const auto& [path, body] : bad) EXPECT_EQ(api.Post(path, body).status, 400) << path << " " << body;
  // The rejected reports must leave no trace: the attempt is still leased and could be reported
  // properly.
  EXPECT_EQ(cp->Attempt(aid)->state, "LEASED");
  // This body is well formed, so it passes the checks above and fails only because the attempt
  // does not exist: 404 instead of 400.
  EXPECT_EQ(api.Post(r + "/report", R"({"attemptId":"attempt-404","status":"FAILED"})").status, 404);
}

TEST_F(DevcpApiTest, PresignedUploadsStoreBytesAndCheckHeaders) {
  std::string rid = JoinAndRegister(api);
  cp->Enqueue(TaskDef{});
  std::string r = "/api/runners/" + rid;
  std::string aid = J(api.Post(r + "/poll"))["lease"].value("attemptId", "");
  auto pre = api.Post(r + "/attempts/" + aid + "/artifacts/presign-upload",
                      R"({"artifacts":[{"path":"out/a.txt","contentType":"text/plain"},{"path":"b.bin"}]})");
  ASSERT_EQ(pre.status, 200) << pre.body;
  Json ups = J(pre)["uploads"];
  // The answers come in the order of the request, so index 0 is the text file and index 1 the
  // binary.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0]["path"], "out/a.txt");
  EXPECT_FALSE(ups[0].value("bucket", "").empty());
  EXPECT_FALSE(ups[0].value("objectKey", "").empty());
  std::string url = ups[0].value("uploadUrl", "");
  // rfind with position 0 matches only at the start, so this is a prefix test. It also makes the
  // substr that cuts off the base valid.
  ASSERT_EQ(url.rfind(api.base + "/uploads/", 0), 0u) << url;
  std::string path = url.substr(api.base.size());
  std::string tok = ups[0]["headers"].value("X-Devcp-Upload-Token", "");
  EXPECT_EQ(ups[0]["headers"]["Content-Type"], "text/plain");
  // No content type was given for this artifact, so none is handed out for the uploader to send
  // back.
  EXPECT_FALSE(ups[1]["headers"].contains("Content-Type"));

  Api raw(api.base);  // uploads carry no runner token
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  // The refused uploads come first and the good one last, so the stored bytes checked below can
  // only be from the last row. That row spells the token header in lower case, since HTTP header
  // names ignore case.
  const Case cases[] = {
      {"no headers", {}, 403},
      {"wrong token", {{"X-Devcp-Upload-Token", "x"}, {"Content-Type", "text/plain"}}, 403},
      {"wrong content type", {{"X-Devcp-Upload-Token", tok}, {"Content-Type", "text/html"}}, 403},
      {"as handed out", {{"x-devcp-upload-token", tok}, {"Content-Type", "text/plain"}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(raw.Do("PUT", path, "hello", c.headers).status, c.want) << c.what;
  // An unknown upload is 404 even without a token, whereas a known one without a token was 403.
  EXPECT_EQ(raw.Do("PUT", "/uploads/nope", "x").status, 404);

  auto av = cp->Attempt(aid);
  ASSERT_EQ(av->artifacts.size(), 2u);
  EXPECT_TRUE(av->artifacts[0].uploaded);
  EXPECT_EQ(av->artifacts[0].data, "hello");
  EXPECT_EQ(av->artifacts[0].sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Presigning alone creates the artifact entry; it counts as uploaded only once its bytes have
  // arrived.
  EXPECT_FALSE(av->artifacts[1].uploaded);
}

TEST_F(DevcpApiTest, MetricsInBothProtocols) {
  std::string rid = JoinAndRegister(api);
  EXPECT_EQ(api.Post("/api/runners/" + rid + "/metrics",
                     R"({"resource":{"service.name":"pellora-agent"},"metrics":[{"name":"x","value":1}]})")
                .status,
            200);
  // The length is passed because the body contains a zero byte: built from the bare literal, the
  // string would end after its first byte. This path has no runner id, so the id goes in a header.
  auto otlp = api.Do("POST", "/v1/metrics", std::string("\x0a\x00", 2),
                     {{"content-type", "application/x-protobuf"}, {"x-tarv-runner-id", rid}});
  EXPECT_EQ(otlp.status, 200);
  EXPECT_EQ(api.Do("POST", "/v1/metrics", "x", {{"content-type", "application/x-protobuf"}}).status, 404);
  auto rv = cp->Runner(rid);
  // Two and not three: the call without a runner id was answered 404 and stored for nobody.
  ASSERT_EQ(rv->metrics.size(), 2u);
  EXPECT_EQ(rv->metrics[0].protocol, "json");
  EXPECT_EQ(rv->metrics[1].protocol, "otlp");
  EXPECT_EQ(rv->metrics[1].body, std::string("\x0a\x00", 2));
}

// Goes through the three ways of telling a client when to retry: seconds in the header, a field in
// the body and an HTTP date. Polls are counted at the end, so adding one changes the expected
// record.
TEST_F(DevcpApiTest, FaultsAnswerWithRetryAfterThenPassThrough) {
  std::string rid = JoinAndRegister(api);
  std::string poll = "/api/runners/" + rid + "/poll";
  FaultRule f;
  f.method = "POST";
  f.path = "/api/runners/*/poll";
  f.status = 429;
  f.retry_after_seconds = 7;
  // The rule is used up after two matches, so the third poll reaches the real handler.
  f.times = 2;
  cp->InjectFault(f);
  for (int i = 0; i < 2; i++) {
    auto res = api.Post(poll);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.headers.Get("Retry-After"), "7");
  }
  EXPECT_EQ(api.Post(poll).status, 200);

  // The same rule object is reused with only the count and the form changed. The earlier rule is
  // spent by now and cannot match first.
  f.times = 1;
  f.retry_after_form = RetryAfterForm::kBody;
  cp->InjectFault(f);
  auto body = api.Post(poll);
  EXPECT_EQ(body.status, 429);
  EXPECT_FALSE(body.headers.Has("Retry-After"));
  EXPECT_EQ(J(body)["retryAfterSeconds"], 7);

  f.retry_after_form = RetryAfterForm::kHttpDate;
  cp->InjectFault(f);
  // The date can be predicted to the second because the server computes it from the fake clock, 7
  // seconds ahead.
  EXPECT_EQ(api.Post(poll).headers.Get("Retry-After"), HttpDate(clock.Now() + 7s));

  // A delay alone answers normally; status 503 on readiness, unlimited until cleared.
  FaultRule slow = testing::Fault("/api/runners/*/heartbeat");
  slow.delay = 20ms;
  cp->InjectFault(slow);
  EXPECT_EQ(api.Post("/api/runners/" + rid + "/heartbeat").status, 200);
  cp->InjectFault(testing::Fault("/readyz", 503, 0));
  EXPECT_EQ(api.Get("/readyz").status, 503);
  // Asked twice to show that a count of 0 means no limit and not a single use.
  EXPECT_EQ(api.Get("/readyz").status, 503);
  EXPECT_EQ(api.Get("/healthz").status, 200);
  cp->ClearFaults();
  EXPECT_EQ(api.Get("/readyz").status, 200);

  auto rec = cp->Requests("POST", "/api/runners/*/poll");
  // Two faulted polls, one that passed, one with the body form and one with the date form make
  // five. Faulted requests are recorded too, so index 2 is the one that passed.
  ASSERT_EQ(rec.size(), 5u);
  EXPECT_TRUE(rec[0].faulted);
  EXPECT_EQ(rec[0].status, 429);
  EXPECT_FALSE(rec[2].faulted);
  EXPECT_EQ(rec[2].status, 200);
  EXPECT_EQ(rec[2].Header("X-Tarv-Runner-Token"), api.token);
}

// A slow heartbeat (held by a delay fault) and a quick poll after it: a wait hands a request out
// only with its answer, and in the order they came, so that waiting on from the last seq seen
// skips none.
TEST_F(DevcpApiTest, WaitForRequestHandsOutARequestOnceAnswered) {
  const std::string r = "/api/runners/" + JoinAndRegister(api);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  CancelOnExit g(cancel);
  // Marks the end of the setup traffic, so the waits below see only what comes later. The list
  // cannot be empty here, since joining and registering were recorded.
  const uint64_t before = cp->Requests().back().seq;
  cp->InjectFault({.path = "/api/runners/*/heartbeat", .delay = 1s});
  TaskGroup tg;
  tg.Go("slow-heartbeat", [&] { EXPECT_EQ(api.Post(r + "/heartbeat").status, 200); });
  // A request is recorded on arrival, before its answer. Waiting for that entry makes sure the
  // heartbeat came first; without it the poll could overtake the new thread and reverse the order
  // under test.
  ASSERT_TRUE(cp->WaitUntil(ctx, [&] { return !cp->Requests("POST", "/api/runners/*/heartbeat").empty(); }));
  ASSERT_EQ(api.Post(r + "/poll").status, 200);

  // At this point the poll has normally been answered and the heartbeat is still held. The wait
  // must nevertheless return the heartbeat, and only with its status filled in.
  auto first = cp->WaitForRequest(ctx, "POST", "/api/runners/*/*", before);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->path, r + "/heartbeat");
  EXPECT_EQ(first->status, 200);
  // A rule that only delays does not mark the request as faulted; the real handler answered it.
  EXPECT_FALSE(first->faulted);
  // Continues from the seq just returned. Had the wait given out the poll first, this step would
  // have passed over the heartbeat for good.
  auto next = cp->WaitForRequest(ctx, "POST", "/api/runners/*/*", first->seq);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->path, r + "/poll");
  EXPECT_EQ(next->status, 200);
  tg.Wait();
}

// A fault makes the first registration path look absent, as on a server that lacks it, and the
// client then uses the second path.
TEST_F(DevcpApiTest, RegistrationFallsBackWhenTheFirstPathIs404) {
  cp->InjectFault(testing::Fault("/api/agents/register", 404));
  EXPECT_EQ(api.Post("/api/agents/register", "{}").status, 404);
  auto reg = api.Post("/api/runners/register", "{}");
  ASSERT_EQ(reg.status, 200);
  auto rv = cp->Runner(J(reg)["runner"].value("id", ""));
  ASSERT_TRUE(rv);
  // The body was empty and no token was sent, so these are the defaults for a runner that says
  // nothing about itself.
  EXPECT_EQ(rv->project_id, "default");
  EXPECT_EQ(rv->capacity, 1);
  EXPECT_FALSE(rv->has_token);
}

TEST(DevcpOptionsTest, RequiredTokenAndPresharedTokens) {
  Options o;
  o.require_runner_token = true;
  o.runner_tokens = {"pre-shared"};
  DevControlPlane cp(o);
  ASSERT_TRUE(cp.Start());
  Api anon(cp.BaseURL());
  // With the token required, even the runs query is closed to anonymous callers, unlike under the
  // default options in RunnerAuthentication.
  EXPECT_EQ(anon.Post("/api/agents/register", "{}").status, 401);
  EXPECT_EQ(anon.Get("/api/runs").status, 401);
  Api pre(cp.BaseURL(), "pre-shared");
  // A pre-shared token did not come from a join code, so it is not bound to a project and may
  // register for the one named here.
  EXPECT_EQ(pre.Post("/api/agents/register", R"({"projectId":"any"})").status, 200);
  // Requests are recorded with their headers and bodies, token included, for in-process tests.
  auto rec = cp.Requests("POST", "/api/agents/register");
  // The refused registration is recorded as well and comes first, which puts the accepted one at
  // index 1.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].Header("x-tarv-runner-token"), "pre-shared");
  EXPECT_EQ(rec[1].body, R"({"projectId":"any"})");
  EXPECT_EQ(rec[1].status, 200);
}

// This server has no fake clock. The interval is an hour so that the second poll falls inside it
// however slow the machine is, and the header gives that hour in seconds.
TEST(DevcpOptionsTest, PollingTooOftenIsRateLimited) {
  Options o;
  o.min_poll_interval = 1h;
  DevControlPlane cp(o);
  ASSERT_TRUE(cp.Start());
  Api api(cp.BaseURL());
  std::string rid = J(api.Post("/api/runners/register", "{}"))["runner"].value("id", "");
  EXPECT_EQ(api.Post("/api/runners/" + rid + "/poll").status, 200);
  auto again = api.Post("/api/runners/" + rid + "/poll");
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.headers.Get("Retry-After"), "3600");
}

// Changed paths must be both announced in the handshake and actually served, or a client that
// follows the handshake would get nowhere.
TEST(DevcpOptionsTest, HandshakePathsAreServed) {
  Options o;
  o.paths.register_path = "/api/v2/register";
  o.paths.poll = "/api/v2/runners/{runnerId}/poll";
  o.paths.report = "/api/v2/runners/{runnerId}/report";
  o.signals = {{"driver", "gcp_pubsub"}, {"pubsubTopic", "work"}};
  DevControlPlane cp(o);
  ASSERT_TRUE(cp.Start());
  Api api(cp.BaseURL());
  auto reg = api.Post("/api/v2/register", "{}");
  ASSERT_EQ(reg.status, 200);
  Json hs = J(reg)["handshake"];
  EXPECT_EQ(hs["registerEndpoint"]["path"], "/api/v2/register");
  EXPECT_EQ(hs["poll"]["endpoint"]["path"], "/api/v2/runners/{runnerId}/poll");
  EXPECT_EQ(hs["signals"]["driver"], "gcp_pubsub");
  EXPECT_EQ(hs["signals"]["pubsubTopic"], "work");
  std::string rid = J(reg)["runner"].value("id", "");
  cp.Enqueue(TaskDef{});
  // The custom poll path replaces the default one instead of being added to it. The 404 also
  // leaves the task in the queue for the next poll.
  EXPECT_EQ(api.Post("/api/runners/" + rid + "/poll").status, 404);
  std::string aid = J(api.Post("/api/v2/runners/" + rid + "/poll"))["lease"].value("attemptId", "");
  ASSERT_FALSE(aid.empty());
  EXPECT_EQ(
      api.Post("/api/v2/runners/" + rid + "/report", R"({"attemptId":")" + aid + R"(","status":"FAILED"})").status,
      200);
}

TEST(DevcpOptionsTest, ConsolePagesListRuns) {
  DevControlPlane cp;
  ASSERT_TRUE(cp.Start());
  TaskDef ts;
  // The angle brackets would be read as a tag if a page printed them raw, so the pages must
  // contain the escaped form.
  ts.project_id = "<p>";
  TaskHandle h = cp.Enqueue(ts);
  Api api(cp.BaseURL());
  for (const std::string& path : std::vector<std::string>{"/runs", "/runs/" + h.run_id, "/login"}) {
    auto page = api.Get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find(h.run_id), std::string::npos) << path;
    EXPECT_NE(page.body.find("&lt;p&gt;"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace pellora::devcp

namespace pellora::devcp {
namespace {

// Does over HTTP what the other tests do through the C++ object: makes a join code, enqueues,
// injects faults, cancels and inspects. Admin calls need their own token, which is separate from
// the runner's.
TEST(DevcpAdminTest, AdminApiOverHttp) {
  Options o;
  o.admin_token = "adm-secret";
  DevControlPlane cp(o);
  ASSERT_TRUE(cp.Start());
  Api admin(cp.BaseURL());
  auto as_admin = [&](std::string method, const std::string& path, std::string body = "") {
    return admin.Do(std::move(method), path, std::move(body), {{"x-devcp-admin-token", "adm-secret"}});
  };
  EXPECT_EQ(admin.Post("/admin/tasks", "{}").status, 401);
  // Differs from the real token only in the case of its last letter, so the comparison has to be
  // exact.
  EXPECT_EQ(admin.Do("POST", "/admin/tasks", "{}", {{"x-devcp-admin-token", "adm-secreT"}}).status, 401);
  EXPECT_EQ(as_admin("POST", "/admin/tasks", R"({"image":""})").status, 400);
  EXPECT_EQ(as_admin("POST", "/admin/tasks", R"({"secrets":{"a":1}})").status, 400);

  auto code = as_admin("POST", "/admin/join-codes", R"({"projectId":"p9","poolName":"gpu"})");
  ASSERT_EQ(code.status, 201);
  Api runner(cp.BaseURL());
  auto join = runner.Post("/api/agents/join", R"({"joinCode":")" + JsonString(J(code), "joinCode") + R"("})");
  ASSERT_EQ(join.status, 200);
  runner.token = JsonString(J(join), "runnerToken");
  std::string rid =
      J(runner.Post("/api/agents/register", R"({"projectId":"p9","poolName":"gpu"})"))["runner"].value("id", "");
  std::string r = "/api/runners/" + rid;

  auto enq =
      as_admin("POST", "/admin/tasks",
               R"({"image":"alpine:3","inputs":[1,2],"secrets":{"K":"V"},"workspaceVolume":"w","workspaceMode":"ro",)"
               R"("cachePolicy":{"keys":["a"]},"inlineScript":"true","dockerSocket":true,"projectId":"p9"})");
  ASSERT_EQ(enq.status, 201) << enq.body;
  std::string run_id = JsonString(J(enq), "runId");
  Json lease = J(runner.Post(r + "/poll?leaseSeconds=60"))["lease"];
  ASSERT_TRUE(lease.is_object());
  EXPECT_EQ(lease["image"], "alpine:3");
  EXPECT_EQ(lease["inputs"][1], 2);
  EXPECT_EQ(lease["dockerSocket"], true);
  // Only keys were given, so paths is left out of the lease and not sent as an empty list.
  EXPECT_FALSE(lease["cachePolicy"].contains("paths"));
  std::string aid = lease.value("attemptId", "");

  auto fault = as_admin("POST", "/admin/faults",
                        R"({"path":"/api/runners/*/poll","status":429,"retryAfterSeconds":3,"retryAfterIn":"body"})");
  ASSERT_EQ(fault.status, 201) << fault.body;
  // A path alone is not a complete rule: it says which requests to match but not what to do with
  // them.
  EXPECT_EQ(as_admin("POST", "/admin/faults", R"({"path":"/x"})").status, 400);
  auto limited = runner.Post(r + "/poll");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(J(limited)["retryAfterSeconds"], 3);

  EXPECT_EQ(as_admin("POST", "/admin/attempts/" + aid + "/cancel", R"({"reason":"stop"})").status, 200);
  EXPECT_EQ(as_admin("POST", "/admin/attempts/nope/cancel").status, 404);
  // Cancelling only records the request. The attempt goes on until the runner reports CANCELED,
  // and in between it can still upload, as the next steps do.
  EXPECT_TRUE(cp.Attempt(aid)->cancel_requested);

  auto pre = runner.Post(r + "/attempts/" + aid + "/artifacts/presign-upload", R"({"artifacts":[{"path":"x.txt"}]})");
  Json up = J(pre)["uploads"][0];
  Api raw(cp.BaseURL());
  // The upload URL is absolute while Do takes a path, so the base is cut off first.
  ASSERT_EQ(raw.Do("PUT", up.value("uploadUrl", "").substr(cp.BaseURL().size()), "data",
                   {{"X-Devcp-Upload-Token", up["headers"].value("X-Devcp-Upload-Token", "")}})
                .status,
            200);
  EXPECT_EQ(runner.Post(r + "/report", R"({"attemptId":")" + aid + R"(","status":"CANCELED"})").status, 200);

  Json att = J(as_admin("GET", "/admin/attempts/" + aid));
  EXPECT_EQ(att["state"], "CANCELED");
  EXPECT_EQ(att["cancelReason"], "stop");
  EXPECT_EQ(att["report"]["status"], "CANCELED");
  // The size of the uploaded body "data", 4 bytes.
  EXPECT_EQ(att["artifacts"][0]["sizeBytes"], 4);
  auto obj = as_admin("GET", "/admin/objects?key=" + up.value("objectKey", ""));
  EXPECT_EQ(obj.status, 200);
  EXPECT_EQ(obj.body, "data");
  EXPECT_EQ(J(as_admin("GET", "/admin/runs"))["runs"][0]["status"], "CANCELED");
  EXPECT_EQ(J(as_admin("GET", "/admin/runs/" + run_id))["attempts"][0]["attemptId"], aid);
  EXPECT_EQ(J(as_admin("GET", "/admin/runners"))["runners"][0]["runnerId"], rid);

  // Recorded requests are listed with token values redacted.
  auto reqs = as_admin("GET", "/admin/requests?method=POST&path=/api/runners/*/poll");
  ASSERT_EQ(reqs.status, 200);
  Json list = J(reqs)["requests"];
  // The poll that got the lease and the one that hit the fault, in that order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["status"], 429);
  EXPECT_EQ(list[1]["faulted"], true);
  // Searches the whole raw answer, not one field, so the token may not turn up anywhere in it. The
  // marker expected next keeps only its length.
  EXPECT_EQ(reqs.body.find(runner.token), std::string::npos);
  EXPECT_NE(reqs.body.find("[redacted, " + std::to_string(runner.token.size()) + " bytes]"), std::string::npos);
  // So are join codes in recorded bodies.
  auto joins = as_admin("GET", "/admin/requests?path=/api/agents/join");
  Json joined = J(joins)["requests"];
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joins.body.find(JsonString(J(code), "joinCode")), std::string::npos);
  EXPECT_NE(joined[0].value("body", "").find("[redacted, "), std::string::npos);
  // "*" stands for the token's project, never for every project.
  auto any = runner.Post("/api/agents/register", R"({"projectId":"*"})");
  ASSERT_EQ(any.status, 200) << any.body;
  // Registering with "*" yields p9, the project of the join code this token came from.
  EXPECT_EQ(J(any)["runner"].value("projectId", ""), "p9");
  EXPECT_EQ(as_admin("DELETE", "/admin/faults").status, 200);
  EXPECT_EQ(J(as_admin("GET", "/admin/faults"))["faults"].size(), 0u);
}

}  // namespace
}  // namespace pellora::devcp
