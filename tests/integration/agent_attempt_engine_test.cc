// The real `pellora-agent -headless` running leased attempts in real containers against the
// development control plane: outcomes, artifacts, logs, secrets, cancellation and shutdown.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "support/agent_fixture.h"
#include "support/agent_process.h"
#include "support/engine_env.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::AgentProcess;
using testsupport::AgentSandbox;

using testsupport::kGate;
using testsupport::SeenContainer;

// Adds nothing to the shared fixture; it names the suite and serves as the base of the
// parameterized outcome tests.
class AgentAttemptTest : public testsupport::AgentEngineTest {};

// Follows one attempt from lease to clean-up. The script stops at the gate, so the container can
// be examined while it surely still exists, and then writes its artifact and outputs.
TEST_F(AgentAttemptTest, SucceedsWithOutputsAndArtifact) {
  StartAgent();
  auto task = Task(std::string("echo started\ncat \"$TARV_INPUT_PATH\"; echo\n") + kGate +
                       "mkdir -p \"$TARV_ARTIFACT_DIR/sub\"\n"
                       "printf 'artifact-bytes-1' > \"$TARV_ARTIFACT_DIR/sub/result.txt\"\n"
                       "sum=$(sha256sum \"$TARV_ARTIFACT_DIR/sub/result.txt\" | cut -d' ' -f1)\n"
                       "printf '{\"answer\":42,\"sum\":\"%s\"}' \"$sum\" > \"$TARV_OUTPUT_PATH\"\n"
                       "exit 0\n",
                   {{"TOKEN", "token-value-1"}});
  task.inputs_json = R"({"greeting":"hello-input"})";
  auto h = cp_.Enqueue(task);
  auto lease = cp_.WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  // Has to come before the gate opens: afterwards the task may finish and its container be removed
  // before the test has seen it.
  auto c = WaitForContainer(task.workspace_volume);
  EXPECT_EQ(c.volumes.size(), 2u) << "workspace and secrets";
  OpenGate(c);

  auto done = Reported(lease->attempt_id);
  ASSERT_TRUE(done.report);
  const Json& rep = *done.report;
  EXPECT_EQ(JsonString(rep, "status"), "SUCCEEDED");
  EXPECT_FALSE(rep.contains("error")) << rep.dump();
  ASSERT_TRUE(rep.contains("outputs") && rep["outputs"].is_object()) << rep.dump();
  // A missing key yields the default 0, so the test fails with a readable mismatch.
  EXPECT_EQ(rep["outputs"].value("answer", 0), 42);
  std::string sum = rep["outputs"].value("sum", "");
  // SHA-256 in hex is 64 characters. This sum was computed inside the container and is the
  // reference for the agent's report and the stored artifact below.
  EXPECT_EQ(sum.size(), 64u);
  EXPECT_THAT(JsonString(rep, "logs"), HasSubstr("hello-input"));

  ASSERT_TRUE(rep.contains("artifacts") && rep["artifacts"].is_array()) << rep.dump();
  ASSERT_EQ(rep["artifacts"].size(), 1u);
  const Json& art = rep["artifacts"][0];
  EXPECT_EQ(art.value("path", ""), "sub/result.txt");
  // "artifact-bytes-1" is 16 bytes, as printf adds no newline.
  EXPECT_EQ(art.value("sizeBytes", 0), 16);
  EXPECT_EQ(art.value("sha256", ""), sum);
  ASSERT_EQ(done.artifacts.size(), 1u);
  EXPECT_TRUE(done.artifacts[0].uploaded);
  EXPECT_EQ(done.artifacts[0].data, "artifact-bytes-1");
  EXPECT_EQ(done.artifacts[0].sha256, sum);
  // The object key ties the artifact entry in the report to the upload the control plane received.
  EXPECT_EQ(done.artifacts[0].object_key, art.value("objectKey", ""));

  // The live log reached the control plane, closed with done.
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return cp_.Attempt(lease->attempt_id)->log_done; }));
  // Fetched again once the log is closed, because lines may still arrive after the report does.
  auto pushed = cp_.Attempt(lease->attempt_id)->log_lines;
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.front().text, "started");

  auto fin = agent_->WaitForMsg(ctx_, "attempt finished");
  ASSERT_TRUE(fin) << fin.error().Text();
  EXPECT_EQ(JsonString(*fin, "status"), "SUCCEEDED");
  EXPECT_EQ(JsonInt(*fin, "artifact_count"), 1);
  // Checked while the agent is still running, so the clean-up is credited to the end of the
  // attempt and not to the agent's shutdown.
  ExpectNothingLeft(c, task.workspace_volume);
  StopAgent();
}

// Outcomes decided by the task alone.
struct OutcomeCase {
  const char* name;
  const char* script;
  const char* status;
  const char* error_part;    // in the report's "error"; "" when none is expected
  const char* outputs_part;  // in the report's outputs, dumped; "" to skip
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class AgentOutcomeTest : public AgentAttemptTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AgentOutcomeTest, Reports) {
  const auto& tc = GetParam();
  StartAgent();
  auto task = Task(tc.script);
  auto h = cp_.Enqueue(task);
  auto lease = cp_.WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto done = Reported(lease->attempt_id);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(JsonString(*done.report, "status"), tc.status) << done.report->dump();
  // Looks at the first character: an empty string skips the check.
  if (*tc.error_part) {
    EXPECT_THAT(JsonString(*done.report, "error"), HasSubstr(tc.error_part));
  }
  if (*tc.outputs_part) {
    ASSERT_TRUE(done.report->contains("outputs")) << done.report->dump();
    // Searching the dumped JSON works whatever the type: an array that holds "arr-x" and a plain
    // string both contain the expected text.
    EXPECT_THAT((*done.report)["outputs"].dump(), HasSubstr(tc.outputs_part));
  }
  // Clean-up runs after the report: the container goes first, the attempt directory after it.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return testsupport::ContainersUsingVolume(task.workspace_volume).empty(); }, 30s));
  // The result is dropped on purpose: the check on the next line fails if anything remains and
  // then prints the leftover directories.
  testsupport::Eventually([&] { return box_.LeftoverAttemptDirs().empty(); }, 30s);
  EXPECT_THAT(box_.LeftoverAttemptDirs(), IsEmpty());
}

// The last argument names the instances, as in Cases/AgentOutcomeTest.Reports/ExitCode2.
// GoogleTest accepts only letters, digits and underscores there, which limits what the name field
// may hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentOutcomeTest,
    ::testing::Values(
        OutcomeCase{"ExitCode2", "echo failing\nexit 2\n", "FAILED", "task exit code 2", ""},
        // Outputs that are no JSON object must still reach the control plane.
        OutcomeCase{"OutputsArray", "printf '[1,2,\"arr-x\"]' > \"$TARV_OUTPUT_PATH\"\nexit 0\n", "SUCCEEDED",
                    "", "arr-x"},
        OutcomeCase{"OutputsNotJSON", "printf 'plain text-y' > \"$TARV_OUTPUT_PATH\"\nexit 0\n", "SUCCEEDED",
                    "", "plain text-y"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentAttemptTest, CancelFromControlPlane) {
  StartAgent();
  // The task sleeps for 300 s, so an early end comes from the cancel and not from the script.
  auto task = Task("echo running\nsleep 300\n", {{"TOKEN", "token-value-2"}});
  auto h = cp_.Enqueue(task);
  auto lease = cp_.WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto c = WaitForContainer(task.workspace_volume);
  // A first log line proves that the script is running, so the cancel meets a live task and not
  // one still starting up.
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return !cp_.Attempt(lease->attempt_id)->log_lines.empty(); }));
  ASSERT_TRUE(cp_.CancelAttempt(lease->attempt_id, "test cancel"));

  auto done = Reported(lease->attempt_id);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(JsonString(*done.report, "status"), "CANCELED") << done.report->dump();
  EXPECT_FALSE(JsonString(*done.report, "error").empty());
  ExpectNothingLeft(c, task.workspace_volume);
  StopAgent();
}

// Unlike a cancel from the control plane, a shutdown in mid-attempt sends neither a report nor a
// log flush; the agent just removes the container and deregisters.
TEST_F(AgentAttemptTest, SigtermMidAttemptCleansUpAndDeregisters) {
  StartAgent();
  auto task = Task("echo running\nsleep 300\n", {{"TOKEN", "token-value-3"}});
  auto h = cp_.Enqueue(task);
  auto lease = cp_.WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto c = WaitForContainer(task.workspace_volume);
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return !cp_.Attempt(lease->attempt_id)->log_lines.empty(); }));

  StopAgent(SIGTERM);
  // Checked after the stop this time, because here the shutdown itself has to do the cleaning.
  ExpectNothingLeft(c, task.workspace_volume);
  auto a = cp_.Attempt(lease->attempt_id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->report_count, 0);
  EXPECT_FALSE(a->flushed_log.has_value());
  // Looks at the raw requests as well as the attempt record, so a report sent under another
  // attempt would be noticed too.
  EXPECT_THAT(cp_.Requests("POST", "/api/runners/*/report"), IsEmpty());
  EXPECT_THAT(cp_.Requests("POST", "/api/runners/*/attempts/*/logs/flush"), IsEmpty());
  auto r = cp_.Runner(runner_id_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->deregistered);
  EXPECT_THAT(agent_->RecordsWithMsg("shutdown requested"), Not(IsEmpty()));
  EXPECT_THAT(agent_->RecordsWithMsg("runner deregistered"), Not(IsEmpty()));
}

TEST_F(AgentAttemptTest, LargeLogFlushesHeadAndReportsWhole) {
  StartAgent();
  // About 12 MiB of log text: 11500 lines of 1100 bytes plus their time stamps.
  auto task = Task(
      "pad=$(printf '%1090s' '' | tr ' ' x)\n"
      "i=0; while [ $i -lt 11500 ]; do echo \"$i $pad\"; i=$((i+1)); done\n"
      "echo last-line\nexit 0\n");
  auto h = cp_.Enqueue(task);
  auto lease = cp_.WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto done = Reported(lease->attempt_id);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(JsonString(*done.report, "status"), "SUCCEEDED");
  std::string logs = JsonString(*done.report, "logs");
  // 12u << 20 is 12582912. The numbered lines alone exceed it: 11500 lines of 1092 bytes (padding,
  // blank, newline) make 12558000, and the 46390 digits of the counters bring that to 12604390,
  // before time stamps. A shorter pad or fewer lines can break this check.
  EXPECT_GT(logs.size(), 12u << 20);
  // The last line being there shows that the report was not cut off at its end.
  EXPECT_THAT(logs, HasSubstr("stdout] last-line\n"));
  ASSERT_TRUE(done.flushed_log.has_value());
  // Exactly 10 MiB, 10 * 1024 * 1024: the flush holds the head of the log, cut by size, so it may
  // end in the middle of a line.
  EXPECT_EQ(done.flushed_log->size(), 10485760u);
  // The flushed part must match the start of the reported log byte for byte, so masking and time
  // stamps have to come out the same in both.
  EXPECT_TRUE(logs.starts_with(*done.flushed_log));
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return cp_.Attempt(lease->attempt_id)->log_done; }));
  // The streamed copy is best effort (a push that fails is not retried): only its end is checked.
}

TEST_F(AgentAttemptTest, SecretsMaskedInEveryCopy) {
  StartAgent();
  const std::string key = "sup3r-s3cret-value";
  // Prints secrets on both sides of the gate and on both output streams, so masking is tested on
  // stdout and on stderr.
  auto task = Task(std::string("echo \"key=$API_KEY\"\necho \"ml=$ML\"\necho \"short=$SHORT\"\n") + kGate +
                       "echo \"again $API_KEY\" >&2\nexit 0\n",
                   {{"API_KEY", key}, {"ML", "line-one-abc\nline-two-def"}, {"SHORT", "abc"}});
  auto h = cp_.Enqueue(task);
  auto lease = cp_.WaitForLease(ctx_, h.run_id);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto c = WaitForContainer(task.workspace_volume);
  OpenGate(c);
  auto done = Reported(lease->attempt_id);
  ASSERT_TRUE(done.report);
  ASSERT_TRUE(cp_.WaitUntil(ctx_, [&] { return cp_.Attempt(lease->attempt_id)->log_done; }));
  // The earlier copy was taken when the report came in; lines pushed since then are only in a
  // fresh one.
  done = *cp_.Attempt(lease->attempt_id);

  std::string report_logs = JsonString(*done.report, "logs");
  EXPECT_THAT(report_logs, HasSubstr("key=***"));
  EXPECT_THAT(report_logs, HasSubstr("ml=***"));
  EXPECT_THAT(report_logs, HasSubstr("again ***"));
  EXPECT_THAT(report_logs, HasSubstr("short=abc"));  // too short to mask
  ASSERT_TRUE(done.flushed_log.has_value());
  EXPECT_THAT(*done.flushed_log, HasSubstr("key=***"));
  std::string pushed;
  for (const auto& l : done.log_lines) pushed += l.text + "\n";
  EXPECT_THAT(pushed, HasSubstr("key=***"));
  // The secret of two lines is masked line by line: "ml=line-one-abc" becomes "ml=***", and the
  // second line becomes "***" on its own.
  EXPECT_THAT(pushed, HasSubstr("ml=***\n***\n"));

  // No secret value in anything the agent sent, nor in its own log.
  for (const auto& r : cp_.Requests()) {
    std::string all = r.path + "?" + r.query + "\n" + r.body;
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    // The two-line secret is searched for by its parts, because a JSON body would carry its
    // newline escaped and a search for the whole value would miss it.
    for (const char* secret : {"sup3r-s3cret-value", "line-one-abc", "line-two-def"}) {
      EXPECT_THAT(all, Not(HasSubstr(secret))) << r.method << " " << r.path;
    }
  }
  StopAgent();
  // Read after the stop, so the messages of the shutdown are covered as well.
  for (const auto& l : agent_->Lines()) {
    EXPECT_THAT(l, Not(HasSubstr(key)));
  }
  ExpectNothingLeft(c, task.workspace_volume);
}

TEST_F(AgentAttemptTest, TwoAttemptsAtOnce) {
  // Both settings are raised to 2, since the test needs two leases held at the same time.
  StartAgent({"RUNNER_CONCURRENCY=2", "RUNNER_CAPACITY=2"});
  auto t1 = Task(std::string("echo one\n") + kGate + "exit 0\n");
  auto t2 = Task(std::string("echo two\n") + kGate + "exit 0\n");
  auto h1 = cp_.Enqueue(t1);
  auto h2 = cp_.Enqueue(t2);
  auto l1 = cp_.WaitForLease(ctx_, h1.run_id);
  auto l2 = cp_.WaitForLease(ctx_, h2.run_id);
  ASSERT_TRUE(l1 && l2);
  // Both run at the same time: neither can finish before its gate opens.
  auto c1 = WaitForContainer(t1.workspace_volume);
  auto c2 = WaitForContainer(t2.workspace_volume);
  // With both containers up and both gates shut, each attempt must still be leased; agents that
  // ran the tasks in turn would not get this far.
  EXPECT_EQ(cp_.Attempt(l1->attempt_id)->state, "LEASED");
  EXPECT_EQ(cp_.Attempt(l2->attempt_id)->state, "LEASED");
  OpenGate(c1);
  OpenGate(c2);
  // The two may finish in either order, as Reported waits for each by its ID.
  for (const auto& id : {l1->attempt_id, l2->attempt_id}) {
    auto done = Reported(id);
    ASSERT_TRUE(done.report);
    EXPECT_EQ(JsonString(*done.report, "status"), "SUCCEEDED");
  }
  ExpectNothingLeft(c1, t1.workspace_volume);
  ExpectNothingLeft(c2, t2.workspace_volume);
  StopAgent();
}

}  // namespace
}  // namespace pellora
