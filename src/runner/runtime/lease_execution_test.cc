/*
 * Checks first the separate steps of an attempt and then ExecuteLease as a whole, without a
 * container engine or a real control plane. FakeControlPlane records what would have been sent and
 * can refuse the first calls, a fake executor runs a lambda in place of the container, and a
 * memory logger keeps the log records. Fixture ties these into a LeaseEnv with very short waits.
 * Tests change the fixture first, run the call, and then read the recorded calls, log records and
 * clean-up counts.
 */
#include "runner/runtime/lease_execution.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "runner/container/attempt_journal.h"
#include "runner/runtime/log_pipeline.h"
#include "support/engine_env.h"
#include "support/fake_executor.h"
#include "support/raw_http_server.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

using testsupport::Eventually;
using testsupport::LogRecords;

// A control plane in memory: records every call, fails the first `*_failures` of each kind.
class FakeControlPlane final : public ControlPlaneClient {
 public:
  // Counted from the first call: 2 makes calls one and two fail and the third succeed, while 100
  // is more than the retries ever reach and so means a permanent failure.
  int report_failures = 0;
  int flush_failures = 0;

  Result<std::string> RegisterRunner(const Context&) override { return std::string("r1"); }
  Status Heartbeat(const Context&, std::string_view) override { return {}; }
  Result<std::optional<Lease>> Poll(const Context&, std::string_view, int64_t) override { return std::nullopt; }
  Status DeregisterRunner(const Context&, std::string_view) override { return {}; }
  Status ReportAttempt(const Context&, std::string_view, std::string_view attemptID, std::string_view status,
                       std::string_view errorMessage, std::string_view outputs, std::string_view logs,
                       const std::vector<Artifact>& artifacts, const ContainerResourceUsage* usage) override {
    // Calls can come from the log forwarding as well as from the thread that runs the attempt, so
    // each recording method takes the lock.
    std::lock_guard l(mu);
    ++report_calls;
    if (report_calls <= report_failures) return Fail(Error("report attempt: status=500"));
    // Stored only on success, so reports.size() counts accepted reports and report_calls counts
    // tries.
    reports.push_back({std::string(attemptID), std::string(status), std::string(errorMessage), std::string(outputs),
                       std::string(logs), artifacts, usage ? *usage : ContainerResourceUsage{}});
    return {};
  }
  Status FlushAttemptLog(const Context&, std::string_view, std::string_view, std::string_view data) override {
    std::lock_guard l(mu);
    ++flush_calls;
    if (flush_calls <= flush_failures) return Fail(Error("flush attempt log: status=503"));
    flushed.emplace_back(data);
    return {};
  }
  Result<std::vector<PresignedUpload>> PresignUploadArtifacts(
      const Context&, std::string_view, std::string_view,
      const std::optional<std::vector<ArtifactUpload>>& uploads) override {
    std::lock_guard l(mu);
    ++presign_calls;
    std::vector<PresignedUpload> out;
    for (const auto& u : *uploads) {
      // Leaves this one path unanswered, which is how a test brings about the missing presign
      // branch.
      if (u.Path == "missing.txt") continue;
      // Bucket, key and URL are all filled in, because the uploader treats a blank one as a
      // missing answer. There are no extra headers.
      out.push_back({u.Path, "bucket", "obj/" + u.Path, upload_base + "/" + u.Path, std::nullopt});
    }
    return out;
  }
  Status PushLogLines(const Context&, std::string_view, std::string_view, const std::vector<LogLine>& lines,
                      bool done) override {
    std::lock_guard l(mu);
    pushed_lines += lines.size();
    // Counts the pushes marked as final; a cleanly closed log stream makes exactly one.
    if (done) ++done_pushes;
    return {};
  }
  Status ReportRunnerMetrics(const Context&, std::string_view, const StringMap&,
                             const std::vector<RunnerMetric>&) override {
    return {};
  }

  struct Report {
    std::string attempt_id, status, message, outputs, logs;
    std::vector<Artifact> artifacts;
    ContainerResourceUsage usage;
  };
  // Guards the counters and lists below. The tests read them without it, which works because
  // ExecuteLease has joined its tasks by then.
  std::mutex mu;
  std::string upload_base = "http://127.0.0.1:1";  // nothing listens: uploads fail
  int report_calls = 0, flush_calls = 0, presign_calls = 0, done_pushes = 0;
  size_t pushed_lines = 0;
  std::vector<Report> reports;
  std::vector<std::string> flushed;
};

// Shortens the waits but leaves the numbers of tries at their defaults, so the tests still see the
// real six report tries and three log flushes.
LeaseExecutionOptions FastOptions() {
  LeaseExecutionOptions o;
  o.report_retry_delay = 1ms;
  o.report_retry_max_delay = 4ms;
  o.log_flush_waits = {1ms, 2ms};
  o.log_forward_interval = 10ms;
  o.artifact_upload_retry.first_delay = 1ms;
  o.artifact_upload_retry.max_delay = 4ms;
  return o;
}

struct Fixture {
  std::shared_ptr<MemoryLogWriter> logs = std::make_shared<MemoryLogWriter>();
  std::shared_ptr<FakeControlPlane> cp = std::make_shared<FakeControlPlane>();
  LeaseEnv env;
  Fixture() {
    // Client and runner id together switch on the log forwarder. The runtime client and the lease
    // length stay unset, so no renewal task runs, and without a subscriber no cancel can arrive.
    env.client = cp;
    env.runner_id = "r1";
    env.log_registry = std::make_shared<LogRegistry>();
    env.opts = FastOptions();
    // Debug level, so that no record is filtered out before a test looks for it.
    env.log = Logger(logs, LogLevel::kDebug);
  }
};

Lease TestLease(std::string id = "a1") {
  Lease l;
  l.AttemptID = std::move(id);
  l.RunID = "run1";
  l.NodeID = "node1";
  l.Image = "busybox";
  // Gives the secrets test something to find in the executor's environment; the other tests ignore
  // it.
  l.Secrets = {{"TOKEN", "s3cret-value"}};
  return l;
}

ContainerResourceUsage Usage() {
  ContainerResourceUsage u;
  // 3u << 20 is 3145728 bytes, or 3 MiB.
  u.PeakMemoryBytes = 3u << 20;
  u.MemoryLimitBytes = 64u << 20;
  u.CPUPercent = 12.34;
  // Any number above 0 makes reportOutputs add the usage; 2 also matches the length of the two
  // lists below.
  u.Samples = 2;
  u.CPUSamples = {1.0, 12.34};
  u.MemorySamples = {1, 3u << 20};
  return u;
}

TEST(DecideOutcome, Table) {
  struct Case {
    std::optional<Error> err;
    int exit;
    std::string terminal, status, message;
  };
  // The rows go from no terminal status to one that overrides the result. They pin down that the
  // override touches the status alone: exit code 1 with SUCCEEDED stays SUCCEEDED and keeps its
  // message, and a clean run with FAILED has none.
  std::vector<Case> cases{
      {std::nullopt, 0, "", "SUCCEEDED", ""},
      {std::nullopt, 2, "", "FAILED", "task exit code 2"},
      {Error("docker start: boom"), 0, "", "FAILED", "docker start: boom"},
      {std::nullopt, 0, "CANCELED", "CANCELED", "attempt canceled by control plane"},
      {Error("docker start: context canceled"), 137, "CANCELED", "CANCELED", "docker start: context canceled"},
      {std::nullopt, 3, "CANCELED", "CANCELED", "task exit code 3"},
      {std::nullopt, 0, "FAILED", "FAILED", ""},
      {std::nullopt, 1, "SUCCEEDED", "SUCCEEDED", "task exit code 1"},
      {std::nullopt, 0, "canceled", "SUCCEEDED", ""},  // not exactly a terminal status: ignored
  };
  for (const auto& c : cases) {
    auto o = DecideOutcome(c.err, c.exit, c.terminal);
    EXPECT_EQ(o.status, c.status) << c.terminal << " " << c.exit;
    EXPECT_EQ(o.message, c.message) << c.terminal << " " << c.exit;
  }
}

TEST(LeaseRenewInterval, HalfTheLeaseUnlessSetAndSaturatesAHugeLease) {
  // The largest whole number of seconds that fits a Duration, halved. With nanoseconds in 64 bits
  // that is 9223372036s, so the interval is 4611686018s, about 146 years.
  const Duration longest = Duration(std::chrono::seconds(Duration::max().count() / 1'000'000'000)) / 2;
  struct Case {
    int64_t lease_seconds;
    Duration every;
    Duration want;
  } cases[] = {
      {120, Duration::zero(), 60s},
      {1, Duration::zero(), 500ms},
      {120, 20ms, 20ms},
      // Seconds to nanoseconds would overflow: the interval stays positive and enormous.
      {std::numeric_limits<int64_t>::max(), Duration::zero(), longest},
      {999'999'999'999, Duration::zero(), longest},
  };
  // The third row shows that a set interval wins over half the lease; the last two both hit the
  // same limit.
  for (const Case& c : cases) {
    EXPECT_EQ(LeaseRenewInterval(c.lease_seconds, c.every), c.want) << c.lease_seconds;
  }
}

TEST(ArtifactFailure, DowngradesSuccessOnlyAndJoinsMessages) {
  AttemptOutcome ok{"SUCCEEDED", ""};
  // The first failure finds an empty message and stores the long text; the second is joined in its
  // short form.
  ApplyArtifactFailure(ok, "upload artifact \"a\": x", "upload a: x");
  ApplyArtifactFailure(ok, "upload artifact \"b\": y", "upload b: y");
  EXPECT_EQ(ok.status, "FAILED");
  EXPECT_EQ(ok.message, "upload artifact \"a\": x; upload b: y");

  // A cancelled attempt starts with a message, so even its first artifact failure is appended, and
  // the status does not move.
  AttemptOutcome canceled{"CANCELED", "attempt canceled by control plane"};
  ApplyArtifactFailure(canceled, "missing presign for artifact \"c\"", "missing presign for c");
  EXPECT_EQ(canceled.status, "CANCELED");
  EXPECT_EQ(canceled.message, "attempt canceled by control plane; missing presign for c");
}

TEST(ReportOutputs, WrapsAnythingThatIsNotAnObject) {
  const auto usage = Usage();
  struct Case {
    std::string in;
    bool samples;
    std::string want;  // "" means empty; otherwise compared as JSON without "_resourceUsage"
  };
  // Covers an object, an array, a number, a string, broken text, nothing, and blanks only. Blanks
  // with samples become an object that holds just the usage, hence the bare {} once that is taken
  // out. The last row is 20000 opening brackets, which must come back as raw text and not exhaust
  // the stack.
  std::vector<Case> cases{
      {"{\"b\":2,\"a\":1}", false, "{\"b\":2,\"a\":1}"},
      {"{\"b\":2,\"a\":1}", true, "{\"b\":2,\"a\":1}"},
      {"[1,2]", false, "{\"_value\":[1,2]}"},
      {"42", true, "{\"_value\":42}"},
      {"\"text\"", false, "{\"_value\":\"text\"}"},
      {"not json {", false, "{\"_raw\":\"not json {\"}"},
      {"not json {", true, "{\"_raw\":\"not json {\"}"},
      {"", false, ""},
      {"  ", true, "{}"},
      {std::string(20000, '['), false, "{\"_raw\":\"" + std::string(20000, '[') + "\"}"},
  };
  for (const auto& c : cases) {
    ContainerResourceUsage u = c.samples ? usage : ContainerResourceUsage{};
    std::string got = reportOutputs(c.in, u);
    // Such an output is not JSON, so it must leave before the parse below.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.in;
      continue;
    }
    auto j = ParseOrderedJson(got);
    ASSERT_TRUE(j && j->is_object()) << got;
    EXPECT_EQ(j->contains("_resourceUsage"), c.samples) << got;
    if (c.samples) {
      EXPECT_EQ((*j)["_resourceUsage"]["samples"], 2);
      EXPECT_EQ((*j)["_resourceUsage"]["cpuSamples"].size(), 2u);  // the complete record
      // Taken out so that the rest can be compared with the same expected text, with or without
      // samples.
      j->erase("_resourceUsage");
    }
    // Both sides go through the same parse and dump, so spacing plays no part. The label is cut to
    // 40 characters to keep the long row readable on failure.
    EXPECT_EQ(DumpJson(*j), DumpJson(*ParseOrderedJson(c.want))) << c.in.substr(0, 40);
  }
  // An object without samples goes out exactly as written.
  EXPECT_EQ(reportOutputs("{ \"a\" : 1 }", {}), "{ \"a\" : 1 }");
  // The copy for the separate usage field loses its lists but keeps the count of samples, unlike
  // the record inside the outputs checked above.
  auto stripped = ReportUsage(usage);
  EXPECT_TRUE(stripped.CPUSamples.empty());
  EXPECT_TRUE(stripped.MemorySamples.empty());
  EXPECT_EQ(stripped.Samples, 2);
}

TEST(ReportAttempt, RetriesSixTimesWithDoublingDelays) {
  Fixture f;
  // Beyond the six tries, so every one of them fails.
  f.cp->report_failures = 100;
  auto st = ReportAttemptWithRetry(Context::Background(), f.env, {"a1", "SUCCEEDED", "", "", "", {}, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(f.cp->report_calls, 6);
  auto warns = LogRecords(*f.logs, "report attempt retry");
  // Five warnings for six tries, because the last failure is returned and not followed by a wait.
  ASSERT_EQ(warns.size(), 5u);
  std::vector<int> backoffs;
  for (size_t i = 0; i < warns.size(); ++i) {
    EXPECT_EQ(warns[i]["retry"], static_cast<int>(i + 1));
    backoffs.push_back(warns[i]["next_backoff_ms"].get<int>());
  }
  // Starts at 1ms, doubles after each wait and stops at the 4ms limit from FastOptions.
  EXPECT_EQ(backoffs, (std::vector<int>{1, 2, 4, 4, 4}));

  // A later success ends the retries.
  Fixture g;
  g.cp->report_failures = 2;
  EXPECT_TRUE(ReportAttemptWithRetry(Context::Background(), g.env, {"a1", "FAILED", "m", "", "", {}, {}}));
  EXPECT_EQ(g.cp->report_calls, 3);

  // A cancelled context ends the wait between tries with its error.
  Fixture h;
  h.cp->report_failures = 100;
  // Far longer than the 20ms before the cancel, so the call is caught in its first wait.
  h.env.opts.report_retry_delay = 10s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The function that cancels is copied into the thread; the context itself stays with the call
  // under test.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto st2 = ReportAttemptWithRetry(ctx, h.env, {"a1", "FAILED", "m", "", "", {}, {}});
  t.join();
  ASSERT_FALSE(st2);
  // The error is the context's and not the server's status 500, which shows that the wait was
  // broken off.
  EXPECT_TRUE(IsCanceled(st2.error()));
}

TEST(FlushAttemptLog, CutsThePayloadAndTriesThreeTimes) {
  Fixture f;
  // Half of the 16 characters sent below, so the cut is visible in what arrives.
  f.env.opts.log_flush_max_bytes = 8;
  // Two refusals and then success use exactly the three tries, and only the accepted payload is
  // recorded.
  f.cp->flush_failures = 2;
  FlushAttemptLogWithRetry(Context::Background(), f.env, "a1", "run1", "node1", "0123456789abcdef");
  ASSERT_EQ(f.cp->flushed.size(), 1u);
  EXPECT_EQ(f.cp->flushed[0], "01234567");
  EXPECT_EQ(f.cp->flush_calls, 3);

  Fixture g;
  g.cp->flush_failures = 100;
  FlushAttemptLogWithRetry(Context::Background(), g.env, "a1", "run1", "node1", "log");
  EXPECT_EQ(g.cp->flush_calls, 3);
  auto warns = LogRecords(*g.logs, "run log flush failed (partial log loss); artifact store remains the backup");
  // One warning for the whole flush and not one per try; its byte count is that of the payload
  // after the cut.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["bytes"], 3);
  EXPECT_EQ(warns[0]["run_id"], "run1");

  Fixture h;
  FlushAttemptLogWithRetry(Context::Background(), h.env, "", "run1", "node1", "log");  // no attempt: nothing
  EXPECT_EQ(h.cp->flush_calls, 0);
}

// An executor result whose clean-up counts its calls; the handler may wait for its context.
ExecOutcome Result(int exit, std::string outputs, std::shared_ptr<std::atomic<int>> cleanups,
                   std::string artifacts_dir = "") {
  // Err stays unset, so the exit code alone decides the outcome unless a terminal status arrives.
  ExecOutcome o;
  o.Result.ExitCode = exit;
  o.Result.Outputs = std::move(outputs);
  o.Result.Logs = "[t stdout] hello\n";
  o.Result.ArtifactsDir = std::move(artifacts_dir);
  // The counter is shared with the test, which can thus tell a clean-up that ran once from one
  // that was skipped or repeated.
  o.Result.Cleanup = testsupport::CountingCleanup(std::move(cleanups));
  return o;
}

TEST(ExecuteLease, ReportsOutcomeWithOutputsAndUsesTheSecretsAndLogPipeline) {
  Fixture f;
  f.env.max_log_bytes = 4096;
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  // Filled in by the executor's lambda on another thread. Reading it after ExecuteLease needs no
  // lock, since the task has been joined.
  std::map<std::string, std::string> seenSecrets;
  int64_t seenMaxLogBytes = 0;
  auto exec = std::make_shared<testsupport::FakeExecutor>(
      [&](const Context&, std::string_view, std::string_view, const ExecOptions& o) {
        seenSecrets = o.SecretEnv;
        seenMaxLogBytes = o.MaxLogBytes;
        // Goes through the real sink, so the lines reach the log buffer and the forwarder as a
        // container's would.
        for (int i = 0; i < 3; ++i) o.LogSink(LogLine{SystemClock::Instance().Now(), "stdout", "line"});
        // An array and not an object, so the report has to carry it wrapped under "_value".
        return Result(0, "[1,2]", cleanups);
      });
  f.env.exec = exec;
  int done = 0;
  std::string finished;
  f.env.on_attempt_done = [&] { ++done; };
  f.env.on_finished = [&](const std::string& s) { finished = s; };
  // Leaves out leased_at, which then defaults to the time of this call.
  ExecuteLease(Context::Background(), TestLease(), f.env);

  EXPECT_EQ(seenSecrets, (std::map<std::string, std::string>{{"TOKEN", "s3cret-value"}}));
  EXPECT_EQ(seenMaxLogBytes, 4096);
  ASSERT_EQ(f.cp->reports.size(), 1u);
  EXPECT_EQ(f.cp->reports[0].status, "SUCCEEDED");
  EXPECT_EQ(f.cp->reports[0].outputs, "{\"_value\":[1,2]}");
  EXPECT_EQ(f.cp->reports[0].logs, "[t stdout] hello\n");
  EXPECT_EQ(f.cp->flushed.size(), 1u);
  EXPECT_EQ(f.cp->presign_calls, 0);  // no artifacts: no presign
  // All three lines must have been pushed by the time the call returns; closing the forwarder
  // sends what is still waiting for a full batch.
  EXPECT_EQ(f.cp->pushed_lines, 3u);
  EXPECT_EQ(f.cp->done_pushes, 1);
  EXPECT_EQ(cleanups->load(), 1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(finished, "SUCCEEDED");
  EXPECT_EQ(f.env.log_registry->Get("a1"), nullptr);  // removed at clean-up
  auto fin = LogRecords(*f.logs, "attempt finished");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0]["exit_code"], 0);
  // The result carries no usage samples, so the memory and CPU fields are left out of the record
  // instead of showing zeros.
  EXPECT_FALSE(fin[0].contains("peak_memory_mb"));
}

TEST(ExecuteLease, TheAttemptIsJournaledWhileItRunsAndForgottenAfterItsCleanup) {
  Fixture f;
  testsupport::TempDir state;
  // The journal names its file after the container name that is passed to before_create below.
  const std::string entry = (state / "attempts" / "px-attempt-00000000aa.json").string();
  f.env.journal = std::make_shared<AttemptJournal>(AttemptJournalOptions{.dir = (state / "attempts").string()});
  bool journaled = false;
  f.env.exec = std::make_shared<testsupport::FakeExecutor>(
      [&](const Context&, std::string_view, std::string_view, const ExecOptions& o) {
        // The fake calls the hook itself, as the executor is expected to before it creates a
        // container.
        o.attempt_hooks.before_create({"px-attempt-00000000aa", "", "/tmp/pellora-runner-x"});
        // Looked up while the execution still runs; afterwards the file is gone, as checked below.
        journaled = std::filesystem::exists(entry);
        ExecOutcome out;
        out.Result.Outputs = "{}";
        // Copies the hooks, because the clean-up runs after this lambda and its options have
        // ended. The entry thus disappears with the clean-up and not with the end of the
        // container.
        out.Result.Cleanup = AttemptCleanup([hooks = o.attempt_hooks] { hooks.after_cleanup(); });
        return out;
      });
  ExecuteLease(Context::Background(), TestLease(), f.env);
  EXPECT_TRUE(journaled);
  EXPECT_FALSE(std::filesystem::exists(entry));
  ASSERT_EQ(f.cp->reports.size(), 1u);
}

TEST(ExecuteLease, ArtifactFailuresDowngradeSuccessAndUploadedOnesAreListed) {
  testsupport::TempDir dir;
  // One file gets no presigned answer and the other gets a URL where nothing listens, so two
  // different failures meet in one attempt.
  for (const char* name : {"missing.txt", "b.txt"}) std::ofstream(dir / name) << "data";
  Fixture f;
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  f.env.exec = std::make_shared<testsupport::FakeExecutor>(
      [&](const Context&, std::string_view, std::string_view, const ExecOptions&) {
        return Result(0, "{}", cleanups, dir.str());
      });
  ExecuteLease(Context::Background(), TestLease(), f.env);
  ASSERT_EQ(f.cp->reports.size(), 1u);
  const auto& r = f.cp->reports[0];
  // The exit code was 0, so the artifact failures alone turned the status.
  EXPECT_EQ(r.status, "FAILED");
  // b.txt is walked first; nothing listens at the upload URL.
  EXPECT_TRUE(r.message.starts_with("upload artifact \"b.txt\": ")) << r.message;
  // The second failure is in its short form, without the word artifact and without quotes.
  EXPECT_NE(r.message.find("; missing presign for missing.txt"), std::string::npos) << r.message;
  EXPECT_TRUE(r.artifacts.empty());
  // Failed uploads must not keep the clean-up from running.
  EXPECT_EQ(cleanups->load(), 1);
}

TEST(UploadAttemptArtifacts, AnUploadRefusedOnceByTheStoreIsTriedAgain) {
  testsupport::TempDir dir;
  std::ofstream(dir / "out.txt") << "result";
  // The object store asks for another try once (503), then takes the file.
  testsupport::RawHTTPServer store([](testsupport::RawHTTPServer&, int fd, int index) {
    testsupport::RawHTTPServer::Reply(fd, index == 0 ? 503 : 200, index == 0 ? "SlowDown" : "");
  });
  Fixture f;
  // Points the presigned URLs at the local server instead of the dead default address.
  f.cp->upload_base = store.URL();
  AttemptOutcome outcome{kStatusSucceeded, ""};
  // Called directly and not through ExecuteLease, so the returned list and the changed outcome can
  // be checked without a report.
  auto uploaded = UploadAttemptArtifacts(Context::Background(), f.env, "a1", dir.str(), outcome);
  EXPECT_EQ(outcome.status, kStatusSucceeded) << outcome.message;
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0].Path, "out.txt");
  auto bodies = store.ParsedRequests();
  // The refused request and its repeat; the second body shows that the file is read again from its
  // start.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].body, "result");
  auto warns = LogRecords(*f.logs, "artifact upload failed, retrying");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["path"], "out.txt");
  // Names the try that failed, counted from 1, and not the one about to start.
  EXPECT_EQ(warns[0]["try"], 1);
  EXPECT_EQ(warns[0]["error"], "upload: status=503 body=\"SlowDown\"");
}

TEST(ExecuteLease, CancelFromTheControlPlaneStopsTheAttemptAndReportsCanceled) {
  Fixture f;
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  // Set by the executor's task and polled by the helper thread, hence atomic.
  std::atomic<bool> started{false};
  f.env.exec = std::make_shared<testsupport::FakeExecutor>(
      [&](const Context& ctx, std::string_view, std::string_view, const ExecOptions&) {
        started = true;
        ctx.Wait();  // the container runs until the attempt is cancelled
        return Result(0, "{}", cleanups);
      });
  // Room for one, so the helper's TrySend succeeds even if nobody is receiving at that moment.
  auto cancels = std::make_shared<Chan<std::string>>(1);
  // A subscriber that only hands out our cancel queue.
  struct Sub final : SignalSubscriber {
    CancelQueue q;
    WakeQueue work;
    int unwatched = 0;
    Status Close() override { return {}; }
    SignalHealth Health() const override { return {}; }
    Status Run(const Context&) override { return {}; }
    void UnwatchAttempt(const std::string&) override { ++unwatched; }
    CancelQueue WatchAttempt(const std::string&) override { return q; }
    WakeQueue& WorkAvailableCh() override { return work; }
  };
  auto sub = std::make_shared<Sub>();
  sub->q = cancels;
  f.env.subscriber = sub;
  std::thread t([&] {
    // Cancelling before the executor runs would not show that a running attempt is stopped.
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    cancels->TrySend("CANCELED");
  });
  ExecuteLease(Context::Background(), TestLease(), f.env);
  t.join();
  ASSERT_EQ(f.cp->reports.size(), 1u);
  EXPECT_EQ(f.cp->reports[0].status, "CANCELED");
  // Exit code 0 and no error leave the message empty, so the default text for a cancelled attempt
  // is filled in.
  EXPECT_EQ(f.cp->reports[0].message, "attempt canceled by control plane");
  // Each watch must be given back once, or the subscriber would keep the entry of a finished
  // attempt.
  EXPECT_EQ(sub->unwatched, 1);
  EXPECT_EQ(cleanups->load(), 1);
}

TEST(ExecuteLease, LoopShutdownWaitsForTheRealResultCleansUpAndReportsNothing) {
  Fixture f;
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> started{false};
  std::atomic<bool> finishedAfterCancel{false};
  f.env.exec = std::make_shared<testsupport::FakeExecutor>(
      [&](const Context& ctx, std::string_view, std::string_view, const ExecOptions&) {
        started = true;
        ctx.Wait();
        // If ExecuteLease returned right after the cancel without waiting, the flag below would
        // still be false when the test checks it.
        std::this_thread::sleep_for(30ms);  // the engine takes a moment to stop the container
        finishedAfterCancel = true;
        return Result(137, "{}", cleanups);
      });
  bool doneCalled = false;
  f.env.on_attempt_done = [&] { doneCalled = true; };
  // Ends the loop's own context, not just the attempt's, which is what sets this case apart from a
  // cancel by the control plane.
  auto [loop, stop] = WithCancel(Context::Background());
  std::thread t([&, s = stop] {
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    s();
  });
  ExecuteLease(loop, TestLease(), f.env);
  t.join();
  EXPECT_TRUE(finishedAfterCancel.load());
  EXPECT_EQ(cleanups->load(), 1);  // the real result's clean-up ran
  EXPECT_TRUE(f.cp->reports.empty());
  EXPECT_TRUE(f.cp->flushed.empty());
  EXPECT_EQ(f.cp->presign_calls, 0);
  // The callback belongs to the reported path and stays silent on shutdown.
  EXPECT_FALSE(doneCalled);
  // The log buffer is removed from the registry even though nothing was reported.
  EXPECT_EQ(f.env.log_registry->Get("a1"), nullptr);
}

TEST(ExecuteLease, WithoutClientOrExecutorTheFailureIsOnlyLogged) {
  Fixture f;
  // Also keeps the log forwarder from being created and makes the log flush return at once.
  f.env.client = nullptr;
  f.env.exec = nullptr;  // no executor: the execution error is the outcome
  ExecuteLease(Context::Background(), TestLease(), f.env);
  EXPECT_TRUE(f.cp->reports.empty());  // no client: nothing sent
  // The missing executor gives a FAILED outcome, and the report of it then fails for lack of a
  // client. That second failure is what this record shows, and the call still returns normally.
  EXPECT_EQ(LogRecords(*f.logs, "report attempt error").size(), 1u);
}

}  // namespace
}  // namespace pellora::runner
