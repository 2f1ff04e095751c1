// The control-plane client against the development control plane, in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/text.h"
#include "runner/container/executor.h"
#include "runner/core/client.h"
#include "runner/core/metrics.h"
#include "runner/core/proto_wire.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using runner::Client;
using runner::HTTPStatusError;

// Drives the runner's client over HTTP against an in-process development control plane, then reads
// the server's own records to check what arrived. SetUp starts the server and points the client at
// it. JoinAndRegister then gives the client the token, project and defaults that later calls rely
// on, so each test calls it first and goes on with the runner ID it returns. Faults are injected
// into the server, so the client's error handling runs on responses that really crossed the
// connection.
class ClientDevcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cp = std::make_unique<devcp::DevControlPlane>();
    ASSERT_TRUE(cp->Start());
    // The base URL goes in with a trailing slash here and without one for the short-timeout client
    // further down, so both forms have to work.
    auto c = runner::NewClient(cp->BaseURL() + "/");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client = *c;
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal assertion has ended SetUp early, hence the null
    // check.
    if (cp) {
      EXPECT_TRUE(cp->Shutdown(5s));
    }
  }

  // Joins with a fresh code and registers, as the work loop does.
  std::string JoinAndRegister() {
    devcp::JoinCodeDef want;
    want.project_id = "proj-a";
    want.pool_name = "mac";
    want.capabilities = {"docker", "arm64"};
    want.labels = {{"os", "macos"}};
    std::string code = cp->CreateJoinCode(want);
    auto b = client->JoinWithCode(ctx, code);
    // ASSERT macros return void and cannot be used in a function that returns a string. The
    // failure is recorded with EXPECT and signalled by an empty ID, which callers must check. The
    // streamed message is evaluated on failure alone, so error() is not touched on success.
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    if (!b) return "";
    // The join answer has to be applied before registering: the registration body carries this
    // project, pool, capabilities and labels.
    client->SetControlPlaneToken(b->RunnerToken);
    client->SetRunnerProjectID(b->ProjectID);
    client->ApplyRunnerDefaults(b->RunnerDefaults.PoolName, b->RunnerDefaults.ExecutionMode,
                                b->RunnerDefaults.Capabilities, b->RunnerDefaults.Labels);
    auto id = client->RegisterRunner(ctx);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or("");
  }

  const Context ctx = Context::Background();
  std::unique_ptr<devcp::DevControlPlane> cp;
  std::shared_ptr<Client> client;
};

TEST_F(ClientDevcpTest, JoinRegisterLeaseReportLifeCycle) {
  std::string rid = JoinAndRegister();
  ASSERT_FALSE(rid.empty());
  EXPECT_EQ(client->WorkSignalBootstrap().Driver, "sse");

  auto runner = cp->Runner(rid);
  ASSERT_TRUE(runner.has_value());
  EXPECT_EQ(runner->project_id, "proj-a");
  EXPECT_EQ(runner->pool_name, "mac");
  EXPECT_THAT(runner->capabilities, ElementsAre("docker", "arm64"));
  EXPECT_THAT(runner->labels, ElementsAre(Pair("os", "macos")));
  EXPECT_TRUE(runner->has_token);
  auto reg = cp->Requests("POST", "/api/agents/register");
  ASSERT_EQ(reg.size(), 1u);
  // Compared as exact text, so the keys must come out in alphabetical order and without spaces. A
  // new registration field changes this string.
  EXPECT_EQ(reg[0].body,
            R"({"acceptingWork":true,"capabilities":["docker","arm64"],"capacity":1,"executionMode":"docker",)"
            R"("labels":{"os":"macos"},"poolName":"mac","projectId":"proj-a","version":"dev"})");

  ASSERT_TRUE(client->Heartbeat(ctx, rid).has_value());
  // Poll has two layers: the outer result says whether the call worked, the inner optional whether
  // there was a lease. An empty queue is therefore a success holding nothing.
  auto none = client->Poll(ctx, rid, 60);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  devcp::TaskDef task;
  // The keys are out of alphabetical order on purpose of the check below: the lease must return
  // the inputs as the same text, not parsed and sorted again.
  task.inputs_json = R"({"b":1,"a":"x"})";
  task.secrets = {{"TOKEN", "s3cret"}};
  task.cache_policy = devcp::CachePolicyDef{std::vector<std::string>{"k1"}, std::vector<std::string>{"/c"}};
  task.inline_script = "echo hi";
  devcp::TaskHandle h = cp->Enqueue(task);
  auto got = client->Poll(ctx, rid, 60);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // Refers into `got`, which has to stay alive and unchanged for the rest of the test.
  const runner::Lease& l = **got;
  EXPECT_EQ(l.RunID, h.run_id);
  EXPECT_EQ(l.Image, task.image);
  EXPECT_EQ(l.Inputs, R"({"b":1,"a":"x"})");
  EXPECT_THAT(l.Secrets, ElementsAre(Pair("TOKEN", "s3cret")));
  ASSERT_TRUE(l.CachePolicy.has_value());
  EXPECT_THAT(l.CachePolicy->Paths, ElementsAre("/c"));
  EXPECT_EQ(l.InlineScript, "echo hi");
  EXPECT_GT(l.LeasedUntil, SystemClock::Instance().Now());
  auto attempt = cp->Attempt(l.AttemptID);
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->lease_seconds, 60);

  ASSERT_TRUE(client->RenewLease(ctx, rid, l.AttemptID, 90).has_value());
  EXPECT_EQ(cp->Attempt(l.AttemptID)->renewals, 1);

  std::vector<runner::LogLine> lines = {{*ParseRFC3339("2026-03-01T12:00:00Z"), "stdout", "hello"},
                                {*ParseRFC3339("2026-03-01T12:00:01.5Z"), "stderr", "oops"}};
  ASSERT_TRUE(client->PushLogLines(ctx, rid, l.AttemptID, lines, false).has_value());
  // An empty batch with the last argument true adds no lines but marks the log as done; the checks
  // below expect two lines and log_done.
  ASSERT_TRUE(client->PushLogLines(ctx, rid, l.AttemptID, {}, true).has_value());
  ASSERT_TRUE(client->FlushAttemptLog(ctx, rid, l.AttemptID, "hello\noops\n").has_value());

  auto uploads = client->PresignUploadArtifacts(ctx, rid, l.AttemptID,
                                                std::vector<runner::ArtifactUpload>{{"out/a.txt", "text/plain"}});
  ASSERT_TRUE(uploads.has_value()) << uploads.error().Text();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].Path, "out/a.txt");
  EXPECT_FALSE((*uploads)[0].UploadURL.empty());
  EXPECT_TRUE((*uploads)[0].Headers.has_value());

  runner::ContainerResourceUsage usage;
  usage.PeakMemoryBytes = 2048;
  usage.Samples = 1;
  usage.MemorySamples = {2048};
  // Bucket and object key come from the presign answer, so presigning has to precede the report.
  runner::Artifact art{"out/a.txt", (*uploads)[0].Bucket, (*uploads)[0].ObjectKey, 3, std::string(64, '0'), "text/plain"};
  ASSERT_TRUE(client->ReportAttempt(ctx, rid, l.AttemptID, "SUCCEEDED", "", R"({"ok": true})", "hello\n", {art}, &usage)
                  .has_value());

  auto done = cp->Attempt(l.AttemptID);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, "SUCCEEDED");
  ASSERT_EQ(done->log_lines.size(), 2u);
  EXPECT_EQ(done->log_lines[1].time, "2026-03-01T12:00:01.5Z");
  EXPECT_EQ(done->log_lines[1].stream, "stderr");
  EXPECT_TRUE(done->log_done);
  EXPECT_EQ(done->flushed_log, "hello\noops\n");
  ASSERT_TRUE(done->report.has_value());
  // Outputs are sent as JSON, not as a quoted string: the space in the reported text is gone once
  // the server has parsed it and dumped it again.
  EXPECT_EQ((*done->report)["outputs"].dump(), R"({"ok":true})");
  // CPU samples were left unset and must be absent from the JSON, not present as an empty list.
  EXPECT_EQ((*done->report)["resourceUsage"].dump(), R"({"memorySamples":[2048],"peakMemoryBytes":2048,"samples":1})");
  // Counted before the refused report below, which would make it two.
  auto report = cp->Requests("POST", "/api/runners/*/report");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Header("content-type"), "application/json");
  EXPECT_EQ(report[0].Header("x-tarv-runner-token"), client->ControlPlaneToken());

  // A refused report comes back as a typed status error.
  auto refused = client->ReportAttempt(ctx, rid, l.AttemptID, "MAYBE", "", "", "", {});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<HTTPStatusError>(), nullptr);
  EXPECT_EQ(refused.error().As<HTTPStatusError>()->StatusCode, 400);
  EXPECT_TRUE(HasPrefix(refused.error().Text(), "report attempt: status=400")) << refused.error().Text();

  ASSERT_TRUE(client->DeregisterRunner(ctx, rid).has_value());
  ASSERT_TRUE(client->DeregisterRunner(ctx, rid).has_value());  // now 404: still done
  EXPECT_TRUE(cp->Runner(rid)->deregistered);
}

TEST_F(ClientDevcpTest, MetricsInBothProtocols) {
  std::string rid = JoinAndRegister();
  ASSERT_FALSE(rid.empty());
  // One snapshot serves both exports, so the JSON body can be rebuilt from it and compared byte
  // for byte.
  auto snap = runner::CollectRunnerMetricSnapshot(2s);

  ASSERT_TRUE(client->ReportRunnerMetrics(ctx, rid, snap.Resource, snap.Metrics).has_value());
  client->SetMetricsExportProtocol("otlp");
  ASSERT_TRUE(client->ReportRunnerMetrics(ctx, rid, snap.Resource, snap.Metrics).has_value());

  auto view = cp->Runner(rid);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->metrics.size(), 2u);
  EXPECT_EQ(view->metrics[0].protocol, "json");
  EXPECT_EQ(view->metrics[0].body, runner::reportRunnerMetricsJSONBody(snap.Resource, snap.Metrics));
  EXPECT_EQ(view->metrics[1].protocol, "otlp");
  // The OTLP body is a well-formed protocol-buffer message with one resource-metrics entry.
  auto fields = runner::ParseProtoWire(view->metrics[1].body);
  ASSERT_TRUE(fields.has_value()) << fields.error().Text();
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].number, 1);
  EXPECT_EQ((*fields)[0].type, runner::ProtoWireType::kLengthDelimited);

  auto otlp = cp->Requests("POST", "/v1/metrics");
  ASSERT_EQ(otlp.size(), 1u);
  EXPECT_EQ(otlp[0].Header("content-type"), "application/x-protobuf");
  EXPECT_EQ(otlp[0].Header("accept"), "application/x-protobuf");
  // The OTLP path has no runner ID in it, so the header is what ties the metrics to the runner.
  EXPECT_EQ(otlp[0].Header("x-tarv-runner-id"), rid);
}

TEST_F(ClientDevcpTest, FaultsBecomeTypedStatusErrors) {
  std::string rid = JoinAndRegister();
  ASSERT_FALSE(rid.empty());

  struct Case {
    devcp::RetryAfterForm form;
    // Header and body carry the 7 seconds as a number and lose nothing. An HTTP date has whole
    // seconds and is measured against the clock on arrival: sent at 0.9 s it names 7 s instead of
    // 7.9 s, leaving about 6.1 s, so 5 s is the lower bound there.
    Duration atLeast;
  } cases[] = {{devcp::RetryAfterForm::kHeader, 7s}, {devcp::RetryAfterForm::kBody, 7s},
               {devcp::RetryAfterForm::kHttpDate, 5s}};
  for (const auto& c : cases) {
    devcp::FaultRule f;
    f.method = "POST";
    f.path = "/api/runners/*/poll";
    f.status = 429;
    f.retry_after_seconds = 7;
    f.retry_after_form = c.form;
    cp->InjectFault(f);
    auto polled = client->Poll(ctx, rid, 30);
    ASSERT_FALSE(polled.has_value());
    // Points into the error held by `polled`, so it is valid for this round of the loop.
    const auto* d = polled.error().As<HTTPStatusError>();
    ASSERT_NE(d, nullptr) << polled.error().Text();
    EXPECT_EQ(d->StatusCode, 429);
    EXPECT_GE(d->RetryAfter, c.atLeast) << polled.error().Text();
    EXPECT_LE(d->RetryAfter, 8s) << polled.error().Text();
    EXPECT_TRUE(runner::IsRateLimited(polled.error()));
  }
  // The fault was used up: the next poll answers normally.
  EXPECT_TRUE(client->Poll(ctx, rid, 30).has_value());

  // Registration stops at the first path on anything but 404/405.
  devcp::FaultRule unauthorized;
  unauthorized.path = "/api/agents/register";
  unauthorized.status = 401;
  cp->InjectFault(unauthorized);
  // Empties the request record so that the count below covers this registration alone; a fallback
  // to the second path would make it two.
  cp->ClearRequests();
  auto reg = client->RegisterRunner(ctx);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().As<HTTPStatusError>()->StatusCode, 401);
  EXPECT_EQ(cp->Requests().size(), 1u);

  // A join code works once.
  std::string code = cp->CreateJoinCode({});
  ASSERT_TRUE(client->JoinWithCode(ctx, code).has_value());
  auto second = client->JoinWithCode(ctx, code);
  ASSERT_FALSE(second.has_value());
  ASSERT_NE(second.error().As<HTTPStatusError>(), nullptr);
  EXPECT_EQ(second.error().As<HTTPStatusError>()->Operation, "join agent");

  // A slow answer runs into the client's own limit (shortened here).
  HttpClientOptions quick;
  // A tenth of the injected one-second delay, so the client gives up well before the answer is
  // due.
  quick.timeout = 100ms;
  auto impatient = runner::NewClient(cp->BaseURL(), quick);
  ASSERT_TRUE(impatient.has_value());
  devcp::FaultRule slow;
  slow.path = "/api/runners/*/heartbeat";
  slow.delay = 1s;
  cp->InjectFault(slow);
  auto hb = (*impatient)->Heartbeat(ctx, rid);
  ASSERT_FALSE(hb.has_value());
  // No response arrived, so there is no status to carry and the error must not be an
  // HTTPStatusError.
  EXPECT_EQ(hb.error().As<HTTPStatusError>(), nullptr) << hb.error().Text();
}

}  // namespace
}  // namespace pellora
