#pragma once
// Runs one task attempt in a fresh container through the engine's command line, and the contract
// the work loop holds its executor under.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "runner/container/engine_cli.h"
#include "runner/container/secret_masker.h"
#include "runner/core/config.h"
#include "runner/core/log_line.h"
#include "runner/core/wire.h"

namespace pellora::runner {

// "docker" or "podman".
using ContainerRuntimeType = std::string;
inline constexpr const char* kRuntimeDocker = "docker";
inline constexpr const char* kRuntimePodman = "podman";

// Fixed places inside every attempt container.
inline constexpr const char* kContainerInputPath = "/tmp/tarv_input.json";
inline constexpr const char* kContainerOutputPath = "/tmp/tarv_output.json";
inline constexpr const char* kContainerArtifactDir = "/tmp/tarv_artifacts";
inline constexpr const char* kContainerWorkspace = "/workspace";
inline constexpr const char* kContainerSecretsDir = "/run/secrets";
inline constexpr const char* kContainerInlineScript = "/tmp/tarv_inline.sh";
inline constexpr const char* kEngineSocketMount = "/var/run/docker.sock:/var/run/docker.sock";

// Sample lists keep the first this many samples (one minute at 500 ms).
inline constexpr size_t kMaxResourceSamples = 120;

using LogSinkFunc = std::function<void(const LogLine&)>;

// Attempt directories are made under AttemptDirRoot() and named this prefix and a random suffix;
// attempt containers are named kAttemptContainerPrefix and a random suffix.
inline constexpr const char* kAttemptDirPrefix = "pellora-runner-";
inline constexpr const char* kAttemptContainerPrefix = "px-attempt-";
// $TMPDIR without trailing slashes, else /tmp.
std::string AttemptDirRoot();

// What one attempt makes outside the agent, named before any of it exists.
struct AttemptNames {
  std::string container;       // the attempt container
  std::string secrets_volume;  // the secrets volume and its holder container (same name); empty: none
  std::string dir;             // the host attempt directory
};

// Lets the caller keep a durable record of an attempt's names, so that a start after the agent
// was killed mid-attempt can remove what it left. Both may be absent.
struct AttemptHooks {
  // Called before the first of the named things is made.
  std::function<void(const AttemptNames&)> before_create;
  // Called once the attempt's clean-up removed every one of them; not when something stayed.
  std::function<void()> after_cleanup;
  // Called just before the container is started.
  std::function<void()> before_start;
};

// Per-attempt options; the zero value runs the image with its own entry point and nothing mounted.
struct ExecOptions {
  std::map<std::string, std::string> SecretEnv;  // written to a volume mounted read-only at /run/secrets
  std::string WorkspaceVolume;                   // mounted at /workspace; empty: none
  std::string WorkspaceMode;                     // "rw" read-write, anything else read-only
  std::map<std::string, std::string> CacheVolumes;  // volume name -> container path, read-write
  std::string InlineScript;                      // run instead of the entry point; forces workspace rw
  int64_t MemoryLimitMB = 0;                     // <= 0: no limit
  bool DockerSocket = false;                     // mount the engine socket
  // Called for every captured line, from two threads at once (one per stream); keep it short.
  // The record is valid during the call only: copy what you keep.
  LogSinkFunc LogSink;
  // Bound of the log text kept for the result (ExecResult.Logs); <= 0: kDefaultMaxLogBytes. The
  // sink sees every line regardless.
  int64_t MaxLogBytes = 0;
  AttemptHooks attempt_hooks;
};

// An attempt's clean-up, owned by one holder: it runs once, at the first call or else when the
// holder is destroyed, so an early return or an exception cannot leave the attempt's container,
// secrets or directory behind. Later calls do nothing; true while it has not run.
class AttemptCleanup {
 public:
  AttemptCleanup() = default;
  explicit AttemptCleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  AttemptCleanup(AttemptCleanup&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  AttemptCleanup& operator=(AttemptCleanup&& o) noexcept {
    if (this != &o) {
      (*this)();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  AttemptCleanup(const AttemptCleanup&) = delete;
  AttemptCleanup& operator=(const AttemptCleanup&) = delete;
  ~AttemptCleanup() { (*this)(); }

  void operator()() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  explicit operator bool() const { return fn_ != nullptr; }

 private:
  std::function<void()> fn_;
};

// The log text kept past the bound: the head, a line telling what was dropped, and the newest
// lines up to this many bytes (half the bound when that is smaller).
inline constexpr int64_t kDefaultMaxLogBytes = kDefaultRunnerMaxLogBytes;
inline constexpr int64_t kLogTailBytes = 1 << 20;

struct ExecResult {
  int ExitCode = 0;
  std::string Logs;     // "[<RFC 3339 UTC> <stream>] <line>\n" per line, in arrival order
  std::string Outputs;  // raw JSON of the output file, "{}" when missing or empty
  std::string ArtifactsDir;
  // Removes the container, the secrets volume and the attempt directory. Call it after reading
  // ArtifactsDir and Outputs; dropping the result runs it too.
  AttemptCleanup Cleanup;
  ContainerResourceUsage ResourceUsage;
};

// The largest task output file read back from a container.
inline constexpr size_t kMaxOutputFileBytes = 10 << 20;

// What one attempt produced. Result is filled on success and when the attached start failed
// (Err is then "<tool> start: ..." and Result.Cleanup must still be called); for every other
// failure only Err is set and nothing is left to clean up.
struct ExecOutcome {
  ExecResult Result;
  std::optional<Error> Err;

  bool ok() const { return !Err.has_value(); }
};

class Executor {
 public:
  virtual ~Executor() = default;
  // inputs: the attempt's input document; empty means absent ("{}").
  virtual ExecOutcome Execute(const Context& ctx, std::string_view image, std::string_view inputs) const = 0;
  virtual ExecOutcome ExecuteWithOptions(const Context& ctx, std::string_view image, std::string_view inputs,
                                         const ExecOptions& opts) const = 0;
};

class ContainerRuntime : public Executor {
 public:
  virtual std::string Name() const = 0;                // "Docker" / "Podman"
  virtual ContainerRuntimeType Type() const = 0;       // "docker" / "podman"
};

// Where the two executors differ; everything else is one implementation.
struct EngineProfile {
  ContainerRuntimeType Type;
  std::string Name;
  std::string ErrorWord;  // "docker" in "docker create: ..."
  std::string StatsFormat;
  std::string StatsSeparator;
  // Used for the rest of the attempt when the engine rejects StatsFormat's template (Podman 4
  // has no .CPUUtil); empty: none.
  std::string StatsFallbackFormat;
  std::string WriterImage;          // busybox for the secrets writer
  bool DetectDockerDesktop = false;  // secrets volume is a plain volume on Docker Desktop
  Status (*Run)(const Context&, const std::string&, const std::vector<std::string>&, std::optional<std::string>);
  CaptureResult (*Capture)(const Context&, const std::string&, const std::vector<std::string>&,
                           std::optional<std::string>);
};
const EngineProfile& DockerProfile();
const EngineProfile& PodmanProfile();

// One attempt's output: each line has the attempt's secret values masked, then goes into the log
// text (under one lock shared by both streams) and then, outside the lock, to the sink. The log
// text is bounded: past max_log_bytes it keeps its head and a ring of the newest lines, and
// TakeLogs puts one line saying what was dropped between them. OnStdout and OnStderr may run
// concurrently, each from one thread.
//
// Lines come in batches (all that one read of the pipe completed): a batch takes the clock, formats
// its "[<time> <stream>] " prefix and takes the lock once, and costs no allocation once the
// per-stream buffers have grown, so the agent's share of a chatty task stays small beside the
// engine's.
class LogCapture {
 public:
  explicit LogCapture(LogSinkFunc sink, SecretMasker masker = {}, int64_t max_log_bytes = 0);
  void OnStdout(std::string_view line) { handle(out_, std::span<const std::string_view>(&line, 1)); }
  void OnStderr(std::string_view line) { handle(err_, std::span<const std::string_view>(&line, 1)); }
  void OnStdoutLines(std::span<const std::string_view> lines) { handle(out_, lines); }
  void OnStderrLines(std::span<const std::string_view> lines) { handle(err_, lines); }
  std::string TakeLogs();

 private:
  struct stream {
    LogLine rec;
    std::string masked;  // the masked copies of this batch's lines that had a secret, back to back
    std::string scratch;
    std::vector<std::string_view> lines;  // this batch, CR dropped and masked
    std::vector<std::pair<size_t, size_t>> masked_at;  // index in lines -> offset in masked
    std::string prefix;  // "[<time> <stream>] " for prefix_time
    SysTime prefix_time{};
  };
  struct TailLine {
    uint32_t bytes;
    SysTime time;
  };
  void handle(stream& s, std::span<const std::string_view> lines);
  void AppendTextLocked(SysTime now, std::string_view prefix, std::string_view text);

  LogSinkFunc sink_;
  const SecretMasker masker_;
  size_t head_budget_;
  size_t tail_budget_;
  std::mutex mu_;
  std::string logs_;  // the head; all of it while under the bound
  bool overflow_ = false;
  // Past the bound: the newest lines, from tail_start_ on, one entry per line in tail_lines_.
  std::string tail_;
  size_t tail_start_ = 0;
  std::deque<TailLine> tail_lines_;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_lines_ = 0;
  SysTime first_dropped_{};
  // One record per stream, reused line after line, so a line costs no allocation once the
  // record has grown to the longest line.
  stream out_;
  stream err_;
};

// The line standing in for the dropped middle of a bounded log.
std::string droppedLogText(uint64_t bytes, uint64_t lines);

// The shared executor. Keeps no state between attempts; one instance serves concurrent attempts.
class ContainerEngine {
 public:
  ContainerEngine(const EngineProfile& profile, std::string bin_path, bool pull);

  const EngineProfile& Profile() const { return *profile_; }
  const std::string& BinPath() const { return bin_; }
  bool Pull() const { return pull_; }

  ExecOutcome ExecuteWithOptions(const Context& ctx, std::string_view image, std::string_view inputs,
                                 const ExecOptions& opts) const;

  // The attempt itself; ExecuteWithOptions turns what it throws into an error.
  ExecOutcome ExecuteAttempt(const Context& ctx, std::string_view image, std::string_view inputs,
                             const ExecOptions& opts) const;

  // Builds the secrets volume: memory-backed unless the engine is Docker Desktop, one file per
  // secret (mode 400). On failure nothing of it is left behind.
  Status CreateSecretsVolume(const Context& ctx, const std::string& volume,
                             const std::map<std::string, std::string>& secrets) const;
  // Docker only: whether the engine calls itself Docker Desktop (3 s limit; false on failure).
  bool isMacOSDockerDesktop() const;

  // Samples "stats" at once and then every interval until ctx ends.
  ContainerResourceUsage CollectContainerStats(const Context& ctx, const std::string& container) const;

  struct CaptureOutcome {
    std::string Logs;
    std::optional<Error> StartErr;  // the start command's failure, without the tool word
    int StartExitCode = -1;         // the start command's own exit status; -1 when it did not exit
  };
  // "start -a" with both streams read line by line into the log text and the sink.
  CaptureOutcome StartAndCapture(const Context& ctx, const std::string& container, const LogSinkFunc& sink) const;
  // The same with the attempt's masking and log bound.
  CaptureOutcome StartAndCapture(const Context& ctx, const std::string& container, const ExecOptions& opts) const;

  // The agent's identity (AgentIdentity) that labels every container and volume it makes; set
  // before the first attempt. Empty: nothing is labelled.
  void SetAgentIdentity(std::string identity) { identity_ = std::move(identity); }
  const std::string& AgentIdentity() const { return identity_; }

  // Tests inject a logger and a short sampling interval.
  void SetLogger(Logger l) { logger_ = std::move(l); }
  void SetSampleInterval(Duration d) { sample_interval_ = d; }
  const Logger& Log() const { return logger_ ? *logger_ : DefaultLogger(); }

  Status run(const Context& ctx, const std::vector<std::string>& args,
             std::optional<std::string> stdin_data = std::nullopt) const {
    return profile_->Run(ctx, bin_, args, std::move(stdin_data));
  }
  CaptureResult capture(const Context& ctx, const std::vector<std::string>& args,
                        std::optional<std::string> stdin_data = std::nullopt) const {
    return profile_->Capture(ctx, bin_, args, std::move(stdin_data));
  }

 private:
  const EngineProfile* profile_;
  std::string bin_;
  bool pull_;
  std::string identity_;
  std::optional<Logger> logger_;
  Duration sample_interval_ = std::chrono::milliseconds(500);
};

// What both executors share: every step runs through the engine's command line.
class EngineExecutor : public ContainerRuntime {
 public:
  ExecOutcome Execute(const Context& ctx, std::string_view image, std::string_view inputs) const override {
    return engine_.ExecuteWithOptions(ctx, image, inputs, ExecOptions{});
  }
  ExecOutcome ExecuteWithOptions(const Context& ctx, std::string_view image, std::string_view inputs,
                                 const ExecOptions& opts) const override {
    return engine_.ExecuteWithOptions(ctx, image, inputs, opts);
  }
  const std::string& BinPath() const { return engine_.BinPath(); }
  bool Pull() const { return engine_.Pull(); }
  Status CreateSecretsVolume(const Context& ctx, const std::string& volume,
                             const std::map<std::string, std::string>& secrets) const {
    return engine_.CreateSecretsVolume(ctx, volume, secrets);
  }
  ContainerEngine& Engine() { return engine_; }
  const ContainerEngine& Engine() const { return engine_; }

 protected:
  EngineExecutor(const EngineProfile& profile, std::string bin_path, bool pull)
      : engine_(profile, std::move(bin_path), pull) {}

  ContainerEngine engine_;
};

class DockerExecutor final : public EngineExecutor {
 public:
  DockerExecutor(std::string bin_path, bool pull) : EngineExecutor(DockerProfile(), std::move(bin_path), pull) {}
  std::string Name() const override { return "Docker"; }
  ContainerRuntimeType Type() const override { return kRuntimeDocker; }
  bool isMacOSDockerDesktop() const { return engine_.isMacOSDockerDesktop(); }
};

class PodmanExecutor final : public EngineExecutor {
 public:
  PodmanExecutor(std::string bin_path, bool pull) : EngineExecutor(PodmanProfile(), std::move(bin_path), pull) {}
  std::string Name() const override { return "Podman"; }
  ContainerRuntimeType Type() const override { return kRuntimePodman; }
};

// The engine executable behind a runtime built by NewContainerRuntime; empty for any other kind.
std::string ContainerRuntimeBinPath(const ContainerRuntime& rt);

// ---- Pure pieces, exposed for tests ----

// "1.5GiB", "512KiB", "100B", and the decimal units Podman prints ("397.3kB", "1.5GB");
// an unparsable number gives 0.
uint64_t ParseDockerMemoryValue(std::string_view s);

// Counts one "stats" line ("<mem> / <limit><sep><cpu>%") into u; false (nothing changed) when
// the separator is missing.
bool applyStatsSample(ContainerResourceUsage& u, std::string_view text, std::string_view sep);

// 10 lowercase hex digits from 5 random bytes, or "x" when the generator fails.
std::string randSuffix();

// A removal ("rm -f", "volume rm -f") that succeeded, or failed only because the engine does not
// know the name (any more).
bool RemovedOrAbsent(const Status& st);

// Whether name is a volume name as the engines define it ([a-zA-Z0-9][a-zA-Z0-9_.-]*): anything
// else in "-v NAME:/path" (a "/" path above all) would mount a host directory instead.
bool isVolumeName(std::string_view name);

// The file the container runs for an inline script.
std::string inlineScriptWrapper(std::string_view script);

// The "create" arguments; inline_host_path is the host path of the wrapped script ("" without);
// agent_identity labels the container (empty: no label).
std::vector<std::string> BuildCreateArgs(const std::string& container, std::string_view image, const ExecOptions& opts,
                                         const std::string& secrets_volume, const std::string& inline_host_path,
                                         std::string_view agent_identity = {});

// Appends "[<time> <stream>] <line>\n" with the time in RFC 3339 UTC, trailing zeros dropped.
void AppendLogTextLine(std::string& out, SysTime t, std::string_view stream, std::string_view line);
// Appends the "[<time> <stream>] " that starts such a line.
void AppendLogTextPrefix(std::string& out, SysTime t, std::string_view stream);

}  // namespace pellora::runner
