/*
 * Takes one leased attempt through to its clean-up. ExecuteLease runs the container on one task
 * and the lease renewal on another, and waits itself for the result, a cancel request or the end
 * of the loop. Unless the loop has ended, the result goes through DecideOutcome, the artifact
 * upload, the log flush and the report, in that order, because an artifact failure can still
 * change the reported status. The loop's context covers uploads and report, the attempt's covers
 * the container, and the renewal's hangs under the attempt's. The closing steps run on both paths
 * and join the tasks, which refer to the caller's data.
 */
#include "runner/runtime/lease_execution.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/container/artifacts.h"
#include "runner/container/attempt_journal.h"
#include "runner/container/cache.h"
#include "runner/core/prometheus.h"
#include "runner/runtime/log_pipeline.h"

namespace pellora::runner {

namespace {

// Measured on the steady clock, so a change of the wall clock cannot bend a duration; fractions of
// a millisecond are cut off.
int64_t ElapsedMS(SteadyTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - since).count();
}

// A context that reports no error yet still yields one here, so callers have something to return
// or log after an interrupted wait.
Error ContextErr(const Context& ctx) { return ctx.Err().value_or(ErrCanceled()); }

}  // namespace

void RunExecCleanup(ExecResult& r) {
  // The clean-up is a std::function today and a move-only handle elsewhere; both test as bool.
  if constexpr (std::is_constructible_v<bool, decltype(r.Cleanup)&>) {
    // Calling an empty std::function throws std::bad_function_call, so an attempt that ended
    // before it had anything to clean up must stop here. The cast is explicit because the trait
    // above also accepts types whose bool conversion is explicit.
    if (!static_cast<bool>(r.Cleanup)) return;
  }
  r.Cleanup();
}

AttemptOutcome DecideOutcome(const std::optional<Error>& exec_err, int exit_code, std::string_view terminal_status) {
  AttemptOutcome o;
  // The execution error outranks the exit code: when the container never ran properly, the code
  // says nothing useful.
  if (exec_err) {
    o = {kStatusFailed, exec_err->Text()};
  } else if (exit_code != 0) {
    o = {kStatusFailed, fmt::format("task exit code {}", exit_code)};
  } else {
    o = {kStatusSucceeded, ""};
  }
  // Overrides the status but keeps the message, so exit code 3 with a CANCELED request gives
  // CANCELED and "task exit code 3". A string that matches none of the three exactly, such as
  // "canceled", changes nothing.
  if (terminal_status == kStatusFailed || terminal_status == kStatusCanceled || terminal_status == kStatusSucceeded) {
    o.status = std::string(terminal_status);
  }
  if (o.status == kStatusCanceled && o.message.empty()) o.message = "attempt canceled by control plane";
  return o;
}

void ApplyArtifactFailure(AttemptOutcome& o, const std::string& whole, const std::string& appended) {
  // FAILED and CANCELED stay as they are; an artifact problem must not hide why the attempt ended.
  if (o.status == kStatusSucceeded) o.status = kStatusFailed;
  if (o.message.empty()) {
    o.message = whole;
  } else {
    o.message += "; " + appended;
  }
}

std::vector<Artifact> UploadAttemptArtifacts(const Context& ctx, const LeaseEnv& env, const std::string& attempt_id,
                                             const std::string& dir, AttemptOutcome& outcome) {
  std::vector<Artifact> uploaded;
  if (dir.empty()) return uploaded;  // the execution failed before it made an attempt directory
  auto collected = CollectArtifacts(dir);
  if (!collected) {
    std::string m = "collect artifacts: " + collected.error().Text();
    ApplyArtifactFailure(outcome, m, m);
    return uploaded;
  }
  if (collected->empty()) return uploaded;
  // Checked after collecting, so an attempt that left no artifacts does not fail for want of a
  // client.
  if (!env.client) {
    std::string m = "presign upload artifacts: no control-plane client";
    ApplyArtifactFailure(outcome, m, m);
    return uploaded;
  }

  std::vector<ArtifactUpload> requests;
  requests.reserve(collected->size());
  for (const auto& a : *collected) requests.push_back({a.RelPath, a.ContentType});
  // One request covers all the artifacts. If it fails, nothing is uploaded and the outcome gets a
  // single message instead of one per file.
  auto presigned = env.client->PresignUploadArtifacts(ctx, env.runner_id, attempt_id, requests);
  if (!presigned) {
    std::string m = "presign upload artifacts: " + presigned.error().Text();
    ApplyArtifactFailure(outcome, m, m);
    return uploaded;
  }
  // The map points into *presigned, which must stay alive and unchanged until the upload loop
  // ends.
  std::map<std::string, const PresignedUpload*> byPath;  // a repeated path: the last answer wins
  for (const auto& p : *presigned) byPath[p.Path] = &p;

  // No whole-request limit: a large artifact on a slow uplink takes as long as it takes.
  HttpClient uploadClient(HttpClientOptions{.stall_timeout = env.opts.artifact_upload_stall_timeout});
  for (const auto& a : *collected) {
    // Answers are matched by path and not by position, so the control plane may leave some out or
    // reorder them.
    auto it = byPath.find(a.RelPath);
    const PresignedUpload* p = it == byPath.end() ? nullptr : it->second;
    // An answer with a blank URL, bucket or key counts as no answer, since the report could not
    // say where the object lies. The remaining artifacts are still tried.
    if (p == nullptr || p->UploadURL.empty() || p->Bucket.empty() || p->ObjectKey.empty()) {
      ApplyArtifactFailure(outcome, "missing presign for artifact " + Quote(a.RelPath),
                           "missing presign for " + a.RelPath);
      continue;
    }
    std::map<std::string, std::string> headers;
    if (p->Headers) headers.insert(p->Headers->begin(), p->Headers->end());
    // Works on a copy of the policy because env is const and shared; the copy's hook logs first
    // and then passes the call on to the hook configured in the options, if there is one.
    UploadRetryPolicy retry = env.opts.artifact_upload_retry;
    // Captures by reference, including this round's artifact, so the hook must not outlive the
    // iteration.
    retry.on_retry = [&](int failed_try, const Error& err, Duration wait) {
      env.log.Warn("artifact upload failed, retrying", {{"attempt_id", attempt_id},
                                                        {"path", a.RelPath},
                                                        {"try", static_cast<int64_t>(failed_try)},
                                                        {"retry_in", wait},
                                                        {"error", err}});
      if (env.opts.artifact_upload_retry.on_retry) env.opts.artifact_upload_retry.on_retry(failed_try, err, wait);
    };
    if (auto st = UploadFile(ctx, uploadClient, p->UploadURL, headers, a.ContentType, a.FullPath, a.SizeBytes, retry);
        !st) {
      ApplyArtifactFailure(outcome, fmt::format("upload artifact {}: {}", Quote(a.RelPath), st.error().Text()),
                           fmt::format("upload {}: {}", a.RelPath, st.error().Text()));
      continue;
    }
    // The counter is unsigned: without the lower bound of 0, a size of -1 would be added as
    // 18446744073709551615.
    CountAdd(ProcessCounters().artifactBytesUploaded, static_cast<uint64_t>(std::max<int64_t>(a.SizeBytes, 0)));
    uploaded.push_back({a.RelPath, p->Bucket, p->ObjectKey, a.SizeBytes, a.SHA256, a.ContentType});
  }
  return uploaded;
}

std::string reportOutputs(std::string_view outputs, const ContainerResourceUsage& usage) {
  // Samples decides whether the usage was measured at all; with 0 the other usage fields are not
  // reported in the outputs.
  const bool withUsage = usage.Samples > 0;
  std::string_view trimmed = TrimSpace(outputs);
  OrderedJson obj;
  if (trimmed.empty()) {
    if (!withUsage) return "";
    obj = OrderedJson::object();
  } else {
    // A task's output is untrusted: anything that is not a JSON object is wrapped, so that the
    // report can always be encoded and the control plane still sees what the task wrote.
    std::optional<OrderedJson> parsed;
    // The nesting is checked before the parser runs, so text nested too deeply never reaches it.
    // Both a refused nesting and a parse error leave parsed empty and end in the raw wrapper.
    if (CheckJsonNesting(trimmed)) {
      if (auto p = ParseOrderedJson(trimmed)) parsed = std::move(*p);
    }
    if (!parsed) {
      obj = OrderedJson::object();
      obj[kRawOutputKey] = std::string(trimmed);
    } else if (!parsed->is_object()) {
      obj = OrderedJson::object();
      obj[kValueOutputKey] = std::move(*parsed);
    } else {
      // Returned untouched, outer whitespace included, because there is nothing to add and a parse
      // and dump could alter the task's formatting.
      if (!withUsage) return std::string(outputs);
      obj = std::move(*parsed);
    }
  }
  // Assignment replaces a key of this name that the task wrote itself, so the measured values win.
  // The full usage with its sample lists goes in here, while ReportUsage strips them for the
  // separate field.
  if (withUsage) obj[kResourceUsageOutputKey] = ContainerResourceUsageJson(usage);
  return DumpJson(obj);
}

ContainerResourceUsage ReportUsage(const ContainerResourceUsage& usage) {
  ContainerResourceUsage u = usage;
  u.CPUSamples.clear();
  u.MemorySamples.clear();
  return u;
}

void FlushAttemptLogWithRetry(const Context& ctx, const LeaseEnv& env, const std::string& attempt_id,
                              const std::string& run_id, const std::string& node_id, std::string_view logs) {
  // Without an attempt id the log has nowhere to go, and the flush is best effort, so this is no
  // error.
  if (!env.client || attempt_id.empty()) return;
  // Keeps the head of the log and drops the tail. It is a view, so the caller's text must live
  // until the last try.
  std::string_view payload = logs.substr(0, std::min(logs.size(), env.opts.log_flush_max_bytes));
  // At least one try is made even when the option is 0 or negative, which also guarantees that
  // last is set when the loop runs out.
  const int tries = std::max(1, env.opts.log_flush_tries);
  std::optional<Error> last;
  for (int i = 1; i <= tries; ++i) {
    // Each try gets its own time limit, so one hanging request cannot use up the others' share.
    // The limit hangs under ctx, so a shutdown ends a running try too.
    auto [tryCtx, cancel] = WithTimeout(ctx, env.opts.log_flush_try_timeout);
    CancelOnExit guard(cancel);
    auto st = env.client->FlushAttemptLog(tryCtx, env.runner_id, attempt_id, payload);
    if (st) return;
    last = st.error();
    if (i == tries) break;
    const auto& waits = env.opts.log_flush_waits;
    // Failure i uses entry i - 1 and the last entry repeats. With 500ms and 2s, the first failure
    // waits 500ms, the second 2s, and so would a third if more tries were set.
    Duration wait = waits.empty() ? Duration(0) : waits[std::min<size_t>(i - 1, waits.size() - 1)];
    if (!ctx.Sleep(wait)) {
      env.log.Warn("run log flush canceled during retry",
                   {{"attempt_id", attempt_id}, {"run_id", run_id}, {"node_id", node_id}, {"error", ContextErr(ctx)}});
      return;
    }
  }
  env.log.Warn("run log flush failed (partial log loss); artifact store remains the backup",
               {{"attempt_id", attempt_id},
                {"run_id", run_id},
                {"node_id", node_id},
                {"bytes", static_cast<uint64_t>(payload.size())},
                {"error", *last}});
}

Status ReportAttemptWithRetry(const Context& ctx, const LeaseEnv& env, const ReportArgs& a) {
  if (!env.client) return Fail("report attempt: no control-plane client");
  // As in the log flush, a minimum of one try makes the final access to last valid.
  const int tries = std::max(1, env.opts.report_retry_max_tries);
  Duration delay = env.opts.report_retry_delay;
  std::optional<Error> last;
  for (int n = 1; n <= tries; ++n) {
    if (n >= 2) {
      if (!ctx.Sleep(delay)) return Fail(ContextErr(ctx));
      // Doubled after the wait, so the value logged below is the one slept next. The defaults wait
      // 250ms, 500ms, 1s, 2s and 2s between six tries, 5.75s in all besides the requests
      // themselves.
      delay = std::min(delay * 2, env.opts.report_retry_max_delay);
    }
    auto st = env.client->ReportAttempt(ctx, env.runner_id, a.attempt_id, a.status, a.message, a.outputs, a.logs,
                                        a.artifacts, &a.usage);
    if (st) return {};
    last = st.error();
    // The last failure is not logged here; it goes back to the caller, who does that.
    if (n < tries) {
      env.log.Warn("report attempt retry",
                   {{"attempt_id", a.attempt_id},
                    {"status", a.status},
                    {"retry", n},
                    {"error", *last},
                    {"next_backoff_ms",
                     static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())}});
    }
  }
  return Fail(*last);
}

Status ReportAttemptViaPreferredPath(const Context& ctx, const LeaseEnv& env, const ReportArgs& a) {
  // No task-completed publisher exists, so every report goes over HTTP.
  auto start = SteadyNow();
  auto st = ReportAttemptWithRetry(ctx, env, a);
  if (st) {
    env.log.Info("attempt reported via HTTP",
                 {{"attempt_id", a.attempt_id}, {"status", a.status}, {"path", "http"}, {"dur_ms", ElapsedMS(start)}});
  } else {
    env.log.Warn("attempt report via HTTP failed", {{"attempt_id", a.attempt_id},
                                                    {"status", a.status},
                                                    {"path", "http"},
                                                    {"dur_ms", ElapsedMS(start)},
                                                    {"error", st.error()}});
  }
  return st;
}

AttemptCompletion WaitForAttemptCompletion(const Context& attempt_ctx, const Context& loop_ctx,
                                           AttemptResultQueue& results, const CancelQueue& cancels,
                                           const CancelFunc& cancel_attempt) {
  (void)attempt_ctx;  // the executor watches it; cancel_attempt ends it
  AttemptCompletion out;
  while (true) {
    ExecOutcome got;
    std::string status;
    AttemptResultQueue::RecvCase resultCase(&results, &got);
    Chan<std::string>::RecvCase CancelCase(cancels.get(), &status);
    // Returns 0 for the result, 1 for a cancel request, and another value when the loop's context
    // ends.
    int i = WaitFirst(loop_ctx, {&resultCase, &CancelCase});
    if (i == 0) {
      out.result = std::move(got);
      return out;
    }
    if (i == 1) {
      out.terminal_status = std::move(status);  // a later one replaces it
      // The wait goes on after a cancel, because the executor still has to stop and hand over its
      // result. Whatever string came, the attempt is stopped; DecideOutcome later judges whether
      // it counts as a status.
      cancel_attempt();
      continue;
    }
    // The loop is shutting down. Every engine command is bound to the attempt's context, so the
    // real result follows shortly; it carries the clean-up of the container and its volumes.
    cancel_attempt();
    out.loop_ended = true;
    // Waits with the background context because the loop's has already ended and would break off
    // the wait at once. It lasts until the executor returns, with no time limit of its own.
    if (auto r = results.Recv(Context::Background())) out.result = std::move(*r);
    return out;
  }
}

namespace {

void LogAttemptFinished(const LeaseEnv& env, const Lease& l, const AttemptOutcome& o, const ExecResult& res,
                        size_t artifactCount, SteadyTime started) {
  std::vector<LogAttr> attrs{{"attempt_id", l.AttemptID},   {"run_id", l.RunID},
                             {"node_id", l.NodeID},         {"image", l.Image},
                             {"status", o.status},          {"err_msg", o.message},
                             {"exit_code", res.ExitCode},   {"artifact_count", static_cast<uint64_t>(artifactCount)},
                             {"dur_ms", ElapsedMS(started)}};
  const auto& u = res.ResourceUsage;
  if (u.Samples > 0) {
    // Shifting by 20 turns bytes into whole MiB, rounded down: 3145728 becomes 3, and less than
    // 1048576 shows as 0.
    attrs.emplace_back("peak_memory_mb", static_cast<uint64_t>(u.PeakMemoryBytes >> 20));
    attrs.emplace_back("memory_limit_mb", static_cast<uint64_t>(u.MemoryLimitBytes >> 20));
    attrs.emplace_back("peak_cpu_pct", fmt::format("{:.1f}", u.CPUPercent));
    attrs.emplace_back("oom_killed", u.OOMKilled);
    attrs.emplace_back("stat_samples", u.Samples);
  }
  env.log.Log(LogLevel::kInfo, "attempt finished", attrs);
}

void RenewLoop(const Context& ctx, const LeaseEnv& env, const std::string& attempt_id, Duration every) {
  // The first renewal comes one interval after the start, since the lease is fresh.
  auto next = SteadyNow() + every;
  while (ctx.Sleep(std::max(Duration(0), next - SteadyNow()))) {
    // Advances the schedule from the planned time and not from the end of the call. With a 60s
    // interval and a renewal that takes 5s, the next sleep is 55s, so slow calls do not push
    // renewals towards the lease's end; a late one follows without a wait.
    next += every;
    // A failed renewal does not end the loop, as the next may succeed. One cut short by the
    // context's end is not worth a warning.
    if (auto st = env.runtime_client->RenewLease(ctx, env.runner_id, attempt_id, env.lease_seconds); st) {
      env.log.Debug("lease renewed", {{"attempt_id", attempt_id}, {"lease_seconds", env.lease_seconds}});
    } else if (!ctx.Done()) {
      env.log.Warn("lease renewal failed", {{"attempt_id", attempt_id}, {"error", st.error()}});
    }
  }
}

ExecOutcome RunAttempt(const Context& ctx, const LeaseEnv& env, const Lease& l, ExecOptions opts) {
  // Returned as an execution error, so it takes the normal path and the attempt is reported as
  // FAILED.
  if (!env.exec) return ExecOutcome{{}, Error("no container executor")};
  if (env.cache && l.CachePolicy) {
    // A cache only speeds the task up, so a failure here is logged and the attempt runs without
    // it.
    auto vols = env.cache->ResolveCacheVolumes(ctx, env.project_id, l.NodeID, *l.CachePolicy, l.WorkspaceVolume);
    if (!vols) {
      env.log.Warn("cache volume resolution failed; continuing without cache",
                   {{"attempt_id", l.AttemptID}, {"node_id", l.NodeID}, {"error", vols.error()}});
    } else if (!vols->empty()) {
      opts.CacheVolumes = std::move(*vols);
    }
  }
  return env.exec->ExecuteWithOptions(ctx, l.Image, l.Inputs, opts);
}

}  // namespace

Duration LeaseRenewInterval(int64_t lease_seconds, Duration every) {
  if (every > Duration::zero()) return every;
  // Converted before halving, so a 1s lease gives 500ms and not 0. Zero or negative leases count
  // as 1s, which keeps RenewLoop from spinning.
  return SecondsClamped(std::max<int64_t>(lease_seconds, 1)) / 2;
}

void ExecuteLease(const Context& loop_ctx, const Lease& l, const LeaseEnv& env, SteadyTime leased_at) {
  CountAdd(ProcessCounters().attemptsStarted);
  if (!l.WorkspaceVolume.empty() && env.record_workspace_volume)
    env.record_workspace_volume(l.RunID, l.WorkspaceVolume);
  auto [attemptCtx, cancelAttempt] = WithCancel(loop_ctx);

  std::shared_ptr<LogBuffer> buffer;
  if (env.log_registry) buffer = env.log_registry->Register(l.AttemptID, env.opts.log_buffer_lines);

  // As a child of the attempt's context, renewal stops as soon as the attempt is cancelled. After
  // a normal end it goes on through the uploads and the report, so the lease does not run out
  // during them.
  auto [renewCtx, cancelRenew] = WithCancel(attemptCtx);
  TaskGroup tasks;
  if (env.runtime_client && env.lease_seconds > 0) {
    Duration every = LeaseRenewInterval(env.lease_seconds, env.opts.renew_every);
    tasks.Go("lease-renew", [&env, renewCtx, id = l.AttemptID, every] { RenewLoop(renewCtx, env, id, every); });
  }

  std::shared_ptr<LogForwarder> forwarder;
  if (env.client && !env.runner_id.empty()) {
    forwarder = NewLogForwarder(
        env.client, env.runner_id, l.AttemptID,
        LogForwarderOptions{
            .batch_size = env.opts.log_forward_batch, .flush_interval = env.opts.log_forward_interval, .log = env.log});
  }

  ExecOptions opts;
  opts.SecretEnv = std::map<std::string, std::string>(l.Secrets.begin(), l.Secrets.end());
  opts.WorkspaceVolume = l.WorkspaceVolume;
  opts.WorkspaceMode = l.WorkspaceMode;
  opts.InlineScript = l.InlineScript;
  opts.MemoryLimitMB = env.memory_limit_mb;
  opts.MaxLogBytes = env.max_log_bytes;
  opts.DockerSocket = l.DockerSocket;
  if (env.journal) opts.attempt_hooks = env.journal->HooksFor(l.AttemptID);
  // Set after the journal's hooks, since that assignment replaces the whole hook set and would
  // drop this one.
  opts.attempt_hooks.before_start = [leased_at] {
    ProcessCounters().leaseToContainerStartSeconds.Observe(SecondsSince(leased_at));
  };
  // The sink shares ownership of both receivers, so it stays valid however long the executor keeps
  // a copy.
  opts.LogSink = [buffer, forwarder](const LogLine& line) {
    if (buffer) buffer->Append(line);
    if (forwarder) forwarder->Append(line);
  };

  // Room for one result means the single TrySend below neither blocks nor loses it, even when
  // nobody is waiting yet.
  AttemptResultQueue results(1);
  tasks.Go("attempt-exec", [&env, &l, &results, attemptCtx, opts = std::move(opts)] {
    results.TrySend(RunAttempt(attemptCtx, env, l, opts));
  });

  CancelQueue cancels = env.subscriber ? env.subscriber->WatchAttempt(l.AttemptID) : nullptr;
  if (!cancels) cancels = std::make_shared<Chan<std::string>>(1);  // never delivers
  const auto started = SteadyNow();

  AttemptCompletion done = WaitForAttemptCompletion(attemptCtx, loop_ctx, results, cancels, cancelAttempt);
  ExecResult& res = done.result.Result;

  // On shutdown the attempt stays unreported: no artifacts, no log flush, no report.
  if (!loop_ctx.Done()) {
    AttemptOutcome outcome = DecideOutcome(done.result.Err, res.ExitCode, done.terminal_status);
    // Cancelled attempts still upload and report with the loop's context: the attempt's own
    // context has ended.
    std::vector<Artifact> artifacts = UploadAttemptArtifacts(loop_ctx, env, l.AttemptID, res.ArtifactsDir, outcome);
    // Built after the upload, which may have changed the outcome. Its logs field is a view into
    // res.Logs, so res must stay untouched until the report is sent.
    ReportArgs report{l.AttemptID,
                      outcome.status,
                      outcome.message,
                      reportOutputs(res.Outputs, res.ResourceUsage),
                      res.Logs,
                      std::move(artifacts),
                      ReportUsage(res.ResourceUsage)};
    FlushAttemptLogWithRetry(loop_ctx, env, l.AttemptID, l.RunID, l.NodeID, res.Logs);
    auto st = ReportAttemptViaPreferredPath(loop_ctx, env, report);
    if (!st) {
      env.log.Error("report attempt error", {{"attempt_id", l.AttemptID},
                                             {"run_id", l.RunID},
                                             {"node_id", l.NodeID},
                                             {"image", l.Image},
                                             {"status", outcome.status},
                                             {"error", st.error()}});
    } else {
      LogAttemptFinished(env, l, outcome, res, report.artifacts.size(), started);
    }
    // Counted even when the report failed; the attempt itself is over either way.
    ProcessCounters().AttemptFinished(outcome.status, SecondsSince(started));
    if (env.on_finished) env.on_finished(outcome.status);
    if (env.on_attempt_done) env.on_attempt_done();
    if (!l.WorkspaceVolume.empty() && env.record_workspace_volume) {
      env.record_workspace_volume(l.RunID, l.WorkspaceVolume);
    }
  }

  // Comes after upload and report, which still read the artifact directory and the result. It also
  // runs on shutdown, where nothing was reported.
  RunExecCleanup(res);
  if (env.subscriber) env.subscriber->UnwatchAttempt(l.AttemptID);
  // The execution has handed over its result by now, so its lines are in before the forwarder and
  // the buffer are closed.
  if (forwarder) forwarder->Close();
  cancelRenew();
  if (buffer) {
    buffer->Close();
    env.log_registry->Remove(l.AttemptID);
  }
  cancelAttempt();
  // The tasks use env, l and results by reference, so the function must not return before they
  // end. Both contexts are cancelled above; otherwise the renewal task would keep this waiting.
  tasks.Wait();
}

}  // namespace pellora::runner
