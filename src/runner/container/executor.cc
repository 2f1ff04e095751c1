#include "runner/container/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/secrets.h"

namespace pellora::runner {

namespace {

// The engine's attach writes each line on its own; waiting this long after a short read lets a
// fast printer's lines arrive in one read (about 40 % less agent CPU per line) and costs a line
// at most this much latency.
constexpr Duration kCaptureGather = std::chrono::milliseconds(2);

Error errnoError(std::string_view op, const std::string& path, int e) {
  return Errorf("{} {}: {}", op, path, std::strerror(e));
}

Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(errnoError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  // The requested bits exactly, whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(errnoError("chmod", path, e));
  }
  if (::close(fd) != 0) return Fail(errnoError("close", path, errno));
  return {};
}

// The task's output file as copied out of the container: "{}" when the task wrote none or an
// empty one. The task controls what the copy made, so a link, a FIFO or a device is refused
// (never followed, never blocked on), and so is a file over the cap.
Result<std::string> ReadTaskOutput(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string("{}");
  auto data = ReadRegularFile(path, kMaxOutputFileBytes);
  if (!data) return Fail(Wrap(data.error(), "read task output"));
  if (data->empty()) return std::string("{}");
  return data;
}

// Made with the name chosen and announced beforehand; a name that exists already (not ours)
// gives EEXIST and is never touched.
// 0, or mkdir's errno.
int MakeAttemptDir(const std::string& dir) { return ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno; }

std::string AttemptDirName(const std::string& root) {
  return (root == "/" ? root : root + "/") + kAttemptDirPrefix + randSuffix();
}

void removeAll(const std::string& dir, bool& removed) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) removed = false;
}

// Everything an attempt made, for its clean-up.
struct AttemptResources {
  const EngineProfile* profile = nullptr;
  std::string bin;
  std::string container;
  bool container_made = false;  // set before "create" runs: a killed create may have made it
  std::string secrets_volume;   // also the name of the holder container; set before it is made
  std::string dir;              // set once made by us
  AttemptHooks hooks;
};

// True when everything the attempt made is gone.
bool CleanupAttempt(const AttemptResources& r) {
  // Independent of the attempt's context, so a cancelled attempt is still stopped and removed.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  CancelOnExit guard(cancel);
  // Failures are not reported: the disk manager's sweeps and the next start catch what is left.
  bool removed = true;
  auto remove = [&](const std::vector<std::string>& args) {
    if (!RemovedOrAbsent(r.profile->Run(ctx, r.bin, args, std::nullopt))) removed = false;
  };
  if (r.container_made) {
    (void)r.profile->Run(ctx, r.bin, {"stop", "-t", "5", r.container}, std::nullopt);
    remove({"rm", "-f", r.container});
  }
  if (!r.secrets_volume.empty()) {
    remove({"rm", "-f", r.secrets_volume});
    // Without -f: Podman's would also remove any container still using the volume. Its holder
    // and the attempt container, the only ones that should, are gone by now.
    remove({"volume", "rm", r.secrets_volume});
  }
  if (!r.dir.empty()) removeAll(r.dir, removed);
  return removed;
}

bool parseDecimal(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto v = ParseDouble(s);
  if (!v) return false;
  out = *v;
  return true;
}

// digits[.digits] times scale, truncated, in integer arithmetic; nullopt for any other form or
// on overflow.
std::optional<uint64_t> ScaleExact(std::string_view s, uint64_t scale) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  unsigned __int128 mantissa = 0;
  unsigned __int128 divisor = 1;
  bool seen_digit = false, seen_dot = false;
  int digits = 0;
  for (char c : s) {
    if (c == '.' && !seen_dot) {
      seen_dot = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (++digits > 19) return std::nullopt;  // keeps mantissa * scale within 128 bits
    seen_digit = true;
    mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    if (seen_dot) divisor *= 10;
  }
  if (!seen_digit) return std::nullopt;
  unsigned __int128 bytes = mantissa * scale / divisor;
  if (bytes > UINT64_MAX) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

}  // namespace

// ---- profiles ----

const EngineProfile& DockerProfile() {
  static const EngineProfile p{
      .Type = kRuntimeDocker,
      .Name = "Docker",
      .ErrorWord = "docker",
      .StatsFormat = "{{.MemUsage}}||{{.CPUPerc}}",
      .StatsSeparator = "||",
      .StatsFallbackFormat = "",
      .WriterImage = "busybox:latest",
      .DetectDockerDesktop = true,
      .Run = &runDocker,
      .Capture = &runDockerCapture,
  };
  return p;
}

const EngineProfile& PodmanProfile() {
  static const EngineProfile p{
      .Type = kRuntimePodman,
      .Name = "Podman",
      .ErrorWord = "podman",
      .StatsFormat = "{{.MemUsage}}|{{.CPUUtil}}",
      .StatsSeparator = "|",
      .StatsFallbackFormat = "{{.MemUsage}}|{{.CPUPerc}}",
      .WriterImage = "docker.io/library/busybox:latest",
      .DetectDockerDesktop = false,
      .Run = &runPodman,
      .Capture = &runPodmanCapture,
  };
  return p;
}

std::string ContainerRuntimeBinPath(const ContainerRuntime& rt) {
  if (auto* e = dynamic_cast<const EngineExecutor*>(&rt)) return e->BinPath();
  return "";
}

// ---- pure pieces ----

uint64_t ParseDockerMemoryValue(std::string_view s) {
  s = TrimSpace(s);
  double scale = 1;
  struct Unit {
    std::string_view suffix;
    double scale;
  };
  // Binary units as Docker prints them; decimal ones as Podman prints them.
  static constexpr Unit kUnits[] = {
      {"TiB", 1099511627776.0}, {"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0},
      {"TB", 1e12},             {"GB", 1e9},           {"MB", 1e6},       {"kB", 1e3},
      {"KB", 1e3},
  };
  bool matched = false;
  if (s.size() > 2) {
    for (const Unit& u : kUnits) {
      if (HasSuffix(s, u.suffix)) {
        s.remove_suffix(u.suffix.size());
        scale = u.scale;
        matched = true;
        break;
      }
    }
  }
  if (!matched && HasSuffix(s, "B")) s.remove_suffix(1);
  s = TrimSpace(s);
  // Plain decimals are scaled exactly ("134.2MB" is 134200000, not 134199999).
  if (auto exact = ScaleExact(s, static_cast<uint64_t>(scale))) return *exact;
  double v = 0;
  if (!parseDecimal(s, v)) return 0;
  double bytes = v * scale;
  if (!(bytes > 0)) return 0;
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(bytes);
}

bool applyStatsSample(ContainerResourceUsage& u, std::string_view text, std::string_view sep) {
  text = TrimSpace(text);
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  std::string_view mem = text.substr(0, at);
  std::string_view cpu = text.substr(at + sep.size());
  u.Samples++;
  uint64_t current = 0;
  if (size_t slash = mem.find(" / "); slash != std::string_view::npos) {
    current = ParseDockerMemoryValue(mem.substr(0, slash));
    u.PeakMemoryBytes = std::max(u.PeakMemoryBytes, current);
    if (u.MemoryLimitBytes == 0) u.MemoryLimitBytes = ParseDockerMemoryValue(mem.substr(slash + 3));
  }
  cpu = TrimSpace(cpu);
  if (HasSuffix(cpu, "%")) cpu.remove_suffix(1);
  double cpu_value = 0;
  if (parseDecimal(cpu, cpu_value)) {
    u.CPUPercent = std::max(u.CPUPercent, cpu_value);
  } else {
    cpu_value = 0;
  }
  if (u.CPUSamples.size() < kMaxResourceSamples) {
    u.CPUSamples.push_back(cpu_value);
    u.MemorySamples.push_back(current);
  }
  return true;
}

std::string randSuffix() {
  auto hex = RandomHex(5);
  return hex ? std::move(*hex) : std::string("x");
}

std::string AttemptDirRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool RemovedOrAbsent(const Status& st) {
  if (st) return true;
  const std::string t = ToLower(st.error().Text());
  return t.find("no such container") != std::string::npos || t.find("no such volume") != std::string::npos;
}

bool isVolumeName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

std::string inlineScriptWrapper(std::string_view script) {
  std::string out;
  out.reserve(script.size() + 1024);
  out.append(
      "#!/bin/sh\n"
      "set -eu\n"
      "OUTPUT_PATH=\"${TARV_OUTPUT_PATH:-/tmp/tarv_output.json}\"\n"
      "WORKSPACE=\"${TARV_WORKSPACE:-/workspace}\"\n"
      "\n"
      "# Export secrets from /run/secrets/ as environment variables.\n"
      "if [ -d /run/secrets ]; then\n"
      "  for secret_file in /run/secrets/*; do\n"
      "    if [ -f \"$secret_file\" ]; then\n"
      "      secret_name=$(basename \"$secret_file\")\n"
      // A name that is no shell identifier (npm-token, my.key) would end the shell under set -e;
      // its file stays readable, it is just not exported.
      "      case \"$secret_name\" in\n"
      "        ''|[0-9]*|*[!A-Za-z0-9_]*) continue ;;\n"
      "      esac\n"
      "      export \"$secret_name\"=\"$(cat \"$secret_file\")\"\n"
      "    fi\n"
      "  done\n"
      "fi\n"
      "\n"
      "cd \"$WORKSPACE\" 2>/dev/null || true\n"
      "\n"
      "# Run the user's script.\n"
      "set +e\n");
  out.append(script);
  out.append(
      "\n"
      "EXIT_CODE=$?\n"
      "set -e\n"
      "\n"
      "# Write outputs.\n"
      "printf '{\"exitCode\":%d}' \"$EXIT_CODE\" > \"$OUTPUT_PATH\"\n"
      "exit $EXIT_CODE\n");
  return out;
}

std::vector<std::string> BuildCreateArgs(const std::string& container, std::string_view image, const ExecOptions& opts,
                                         const std::string& secrets_volume, const std::string& inline_host_path,
                                         std::string_view agent_identity) {
  std::vector<std::string> args{"create", "--name", container};
  for (std::string& a : AgentLabelArgs(agent_identity)) args.push_back(std::move(a));
  args.insert(args.end(), {"-e", fmt::format("TARV_INPUT_PATH={}", kContainerInputPath), "-e",
                           fmt::format("TARV_OUTPUT_PATH={}", kContainerOutputPath), "-e",
                           fmt::format("TARV_ARTIFACT_DIR={}", kContainerArtifactDir)});
  if (opts.MemoryLimitMB > 0) {
    args.push_back("--memory");
    args.push_back(fmt::format("{}m", opts.MemoryLimitMB));
  }
  if (!secrets_volume.empty()) {
    args.push_back("-v");
    args.push_back(secrets_volume + ":" + kContainerSecretsDir + ":ro");
  }
  if (!opts.WorkspaceVolume.empty()) {
    const char* mode = (opts.WorkspaceMode == "rw" || !opts.InlineScript.empty()) ? "rw" : "ro";
    args.push_back("-v");
    args.push_back(fmt::format("{}:{}:{}", opts.WorkspaceVolume, kContainerWorkspace, mode));
    args.push_back("-e");
    args.push_back(fmt::format("TARV_WORKSPACE={}", kContainerWorkspace));
  }
  for (const auto& [volume, path] : opts.CacheVolumes) {
    args.push_back("-v");
    args.push_back(volume + ":" + path + ":rw");
  }
  if (opts.DockerSocket) {
    args.push_back("-v");
    args.push_back(kEngineSocketMount);
  }
  if (!inline_host_path.empty()) {
    args.push_back("-v");
    args.push_back(inline_host_path + ":" + kContainerInlineScript + ":ro");
    args.push_back("--entrypoint");
    args.push_back("/bin/sh");
    args.push_back(std::string(image));
    args.push_back(kContainerInlineScript);
  } else {
    args.push_back(std::string(image));
  }
  return args;
}

void AppendLogTextPrefix(std::string& out, SysTime t, std::string_view stream) {
  // The date part changes once a second; cache it per thread.
  struct Cache {
    int64_t sec = INT64_MIN;
    char text[20];
  };
  thread_local Cache cache;
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  if (sec != cache.sec) {
    int64_t days = sec / 86400;
    int64_t rem = sec % 86400;
    if (rem < 0) {
      rem += 86400;
      days -= 1;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    fmt::format_to_n(cache.text, sizeof cache.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60);
    cache.sec = sec;
  }
  out.push_back('[');
  out.append(cache.text, 19);
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    int64_t f = frac;
    for (int i = 9; i >= 1; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    size_t len = 10;
    while (digits[len - 1] == '0') --len;
    out.append(digits, len);
  }
  out.append("Z ");
  out.append(stream);
  out.append("] ");
}

void AppendLogTextLine(std::string& out, SysTime t, std::string_view stream, std::string_view line) {
  AppendLogTextPrefix(out, t, stream);
  out.append(line);
  out.push_back('\n');
}

// ---- the shared executor ----

ContainerEngine::ContainerEngine(const EngineProfile& profile, std::string bin_path, bool pull)
    : profile_(&profile), bin_(std::move(bin_path)), pull_(pull) {}

ContainerResourceUsage ContainerEngine::CollectContainerStats(const Context& ctx, const std::string& container) const {
  ContainerResourceUsage u;
  std::string format = profile_->StatsFormat;
  while (!ctx.Done()) {
    CaptureResult r = capture(ctx, {"stats", "--no-stream", "--format", format, container});
    if (r.ok()) {
      applyStatsSample(u, r.output, profile_->StatsSeparator);
    } else if (!profile_->StatsFallbackFormat.empty() && format != profile_->StatsFallbackFormat &&
               r.output.find("can't evaluate field") != std::string::npos) {
      // This engine does not know the template's CPU field: sample again at once with the other.
      format = profile_->StatsFallbackFormat;
      continue;
    }
    if (!ctx.Sleep(sample_interval_)) break;
  }
  return u;
}

LogCapture::LogCapture(LogSinkFunc sink, SecretMasker masker, int64_t max_log_bytes)
    : sink_(std::move(sink)), masker_(std::move(masker)) {
  const auto bound = static_cast<size_t>(max_log_bytes > 0 ? max_log_bytes : kDefaultMaxLogBytes);
  tail_budget_ = std::min(static_cast<size_t>(kLogTailBytes), bound / 2);
  head_budget_ = bound - tail_budget_;
  out_.rec = LogLine{SysTime{}, "stdout", ""};
  err_.rec = LogLine{SysTime{}, "stderr", ""};
}

std::string droppedLogText(uint64_t bytes, uint64_t lines) {
  return fmt::format("[... {} bytes in {} lines dropped ...]", bytes, lines);
}

void LogCapture::AppendTextLocked(SysTime now, std::string_view prefix, std::string_view text) {
  if (!overflow_) {
    const size_t before = logs_.size();
    logs_.append(prefix).append(text).push_back('\n');
    if (logs_.size() <= head_budget_) return;
    // Past the bound: the head is complete, this line starts the tail.
    overflow_ = true;
    tail_.append(logs_, before);
    logs_.resize(before);
    logs_.shrink_to_fit();
    tail_lines_.push_back({static_cast<uint32_t>(tail_.size()), now});
  } else {
    const size_t before = tail_.size();
    tail_.append(prefix).append(text).push_back('\n');
    tail_lines_.push_back({static_cast<uint32_t>(tail_.size() - before), now});
  }
  // The newest lines within the tail budget, and at least the newest one.
  while (tail_.size() - tail_start_ > tail_budget_ && tail_lines_.size() > 1) {
    const TailLine& oldest = tail_lines_.front();
    if (dropped_lines_ == 0) first_dropped_ = oldest.time;
    dropped_bytes_ += oldest.bytes;
    ++dropped_lines_;
    tail_start_ += oldest.bytes;
    tail_lines_.pop_front();
  }
  // Reclaim the dropped prefix once it is as large as what is kept: amortised constant per byte.
  if (tail_start_ > tail_budget_) {
    tail_.erase(0, tail_start_);
    tail_start_ = 0;
  }
}

void LogCapture::handle(stream& s, std::span<const std::string_view> batch) {
  // Masked before a line is stored or sent anywhere; a line without secrets is not copied.
  s.lines.clear();
  s.masked.clear();
  s.masked_at.clear();
  for (std::string_view line : batch) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!masker_.Empty()) {
      if (masker_.Mask(line, s.scratch)) {
        s.masked_at.emplace_back(s.lines.size(), s.masked.size());
        s.masked.append(s.scratch);
      }
    }
    s.lines.push_back(line);
  }
  // The masked copies stopped moving: point their lines at them.
  for (size_t k = 0; k < s.masked_at.size(); ++k) {
    const auto [i, at] = s.masked_at[k];
    const size_t end = k + 1 < s.masked_at.size() ? s.masked_at[k + 1].second : s.masked.size();
    s.lines[i] = std::string_view(s.masked).substr(at, end - at);
  }

  // One time for the whole batch, and so one prefix.
  const SysTime now = SystemClock::Instance().Now();
  if (s.prefix.empty() || now != s.prefix_time) {
    s.prefix.clear();
    AppendLogTextPrefix(s.prefix, now, s.rec.Stream);
    s.prefix_time = now;
  }
  {
    std::lock_guard l(mu_);
    for (std::string_view line : s.lines) AppendTextLocked(now, s.prefix, line);
  }
  if (sink_) {
    s.rec.Time = now;
    for (std::string_view line : s.lines) {
      s.rec.Text.assign(line);
      sink_(s.rec);
    }
  }
}

std::string LogCapture::TakeLogs() {
  std::lock_guard l(mu_);
  if (!overflow_) return std::move(logs_);
  std::string marker;
  if (dropped_lines_ != 0) {
    AppendLogTextLine(marker, first_dropped_, "stderr", droppedLogText(dropped_bytes_, dropped_lines_));
  }
  std::string out;
  out.reserve(logs_.size() + marker.size() + tail_.size() - tail_start_);
  out.append(logs_).append(marker).append(tail_, tail_start_);
  logs_.clear();
  tail_.clear();
  tail_start_ = 0;
  tail_lines_.clear();
  return out;
}

ContainerEngine::CaptureOutcome ContainerEngine::StartAndCapture(const Context& ctx, const std::string& container,
                                                                 const LogSinkFunc& sink) const {
  ExecOptions opts;
  opts.LogSink = sink;
  return StartAndCapture(ctx, container, opts);
}

ContainerEngine::CaptureOutcome ContainerEngine::StartAndCapture(const Context& ctx, const std::string& container,
                                                                 const ExecOptions& opts) const {
  CaptureOutcome out;
  if (opts.attempt_hooks.before_start) opts.attempt_hooks.before_start();
  LogCapture cap(opts.LogSink, SecretMasker::FromSecretEnv(opts.SecretEnv), opts.MaxLogBytes);
  ProcessOptions po;
  po.argv = {bin_, "start", "-a", container};
  po.on_stdout_lines = [&](std::span<const std::string_view> lines) { cap.OnStdoutLines(lines); };
  po.on_stderr_lines = [&](std::span<const std::string_view> lines) { cap.OnStderrLines(lines); };
  po.max_line_bytes = 1 << 20;
  po.lines_gather = kCaptureGather;
  ProcessResult res = RunProcess(ctx, po);
  if (res.stdout_error) cap.OnStdout("log stream error: " + res.stdout_error->Text());
  if (res.stderr_error) cap.OnStderr("log stream error: " + res.stderr_error->Text());
  out.Logs = cap.TakeLogs();
  if (res.error) {
    // A read error alone is not a failed start: the container ran to its end.
    const bool stream_only = res.exit_code == 0 && !ctx.Done() &&
                             ((res.stdout_error && res.stdout_error->Text() == res.error->Text()) ||
                              (res.stderr_error && res.stderr_error->Text() == res.error->Text()));
    if (!stream_only) out.StartErr = *res.error;
  }
  if (!ctx.Done()) out.StartExitCode = res.exit_code;
  return out;
}

ExecOutcome ContainerEngine::ExecuteWithOptions(const Context& ctx, std::string_view image, std::string_view inputs,
                                                const ExecOptions& opts) const {
  // Whatever throws inside (an allocation, a thread that cannot start) ends as this attempt's
  // error; the attempt's clean-up handle has run by then.
  try {
    return ExecuteAttempt(ctx, image, inputs, opts);
  } catch (const std::exception& e) {
    ExecOutcome out;
    out.Err = Errorf("run attempt: {}", e.what());
    return out;
  }
}

ExecOutcome ContainerEngine::ExecuteAttempt(const Context& ctx, std::string_view image_in, std::string_view inputs,
                                            const ExecOptions& opts) const {
  ExecOutcome out;
  const std::string image(TrimSpace(image_in));
  if (image.empty()) {
    out.Err = Error("empty image");
    return out;
  }
  if (!opts.WorkspaceVolume.empty() && !isVolumeName(opts.WorkspaceVolume)) {
    out.Err = Errorf("invalid workspace volume {}: only a volume name is accepted, not a host path",
                     Quote(opts.WorkspaceVolume));
    return out;
  }
  if (inputs.empty()) inputs = "{}";

  auto res = std::make_shared<AttemptResources>();
  res->profile = profile_;
  res->bin = bin_;
  res->container = kAttemptContainerPrefix + randSuffix();
  res->hooks = opts.attempt_hooks;
  AttemptNames names{res->container, "", AttemptDirName(AttemptDirRoot())};
  if (!opts.SecretEnv.empty()) names.secrets_volume = kSecretsVolumePrefix + randSuffix();
  // Declared before anything is made, destroyed after everything that uses it: every way out
  // of this function removes what the attempt made, unless the caller got the handle. The
  // record of the names goes only once all of it is gone.
  AttemptCleanup cleanup([res] {
    if (CleanupAttempt(*res) && res->hooks.after_cleanup) res->hooks.after_cleanup();
  });
  auto fail = [&](Error e) {
    cleanup();
    out.Err = std::move(e);
    return std::move(out);
  };

  // Announced before anything exists, so a run killed at any later point can be cleaned up.
  if (res->hooks.before_create) res->hooks.before_create(names);
  int e = MakeAttemptDir(names.dir);
  for (int tries = 1; e == EEXIST && tries < 5; ++tries) {
    names.dir = AttemptDirName(AttemptDirRoot());
    if (res->hooks.before_create) res->hooks.before_create(names);
    e = MakeAttemptDir(names.dir);
  }
  if (e != 0) return fail(errnoError("mkdir", names.dir, e));
  res->dir = names.dir;

  if (!opts.SecretEnv.empty()) {
    // Set before it is made: a failed or killed creation may leave it, and the clean-up checks.
    res->secrets_volume = names.secrets_volume;
    if (Status st = CreateSecretsVolume(ctx, res->secrets_volume, opts.SecretEnv); !st) {
      return fail(Wrap(st.error(), "create secrets volume"));
    }
  }

  const std::string input_path = res->dir + "/input.json";
  const std::string output_path = res->dir + "/output.json";
  const std::string artifacts_dir = res->dir + "/artifacts";
  if (Status st = WriteFileMode(input_path, inputs, 0644); !st) return fail(st.error());
  if (::mkdir(artifacts_dir.c_str(), 0755) == 0) (void)::chmod(artifacts_dir.c_str(), 0755);

  // A failed pull is not fatal: the image may be there already, and create says so if not.
  if (pull_) (void)run(ctx, {"pull", image});

  std::string inline_path;
  if (!opts.InlineScript.empty()) {
    inline_path = res->dir + "/tarv_inline.sh";
    if (Status st = WriteFileMode(inline_path, inlineScriptWrapper(opts.InlineScript), 0755); !st) {
      return fail(Wrap(st.error(), "write inline script"));
    }
  }
  const std::string& word = profile_->ErrorWord;
  if (!opts.WorkspaceVolume.empty() && !identity_.empty()) {
    // Made here, labelled, rather than left to "create": an unlabelled one would never be
    // cleaned up. One that exists is used as it is; a failure shows again at create.
    (void)EnsureAgentVolume(
        ctx, [this](const Context& c, const std::vector<std::string>& args) { return run(c, args); },
        opts.WorkspaceVolume, identity_, true);
  }
  res->container_made = true;
  if (Status st = run(ctx, BuildCreateArgs(res->container, image, opts, res->secrets_volume, inline_path, identity_));
      !st) {
    return fail(Wrap(st.error(), word + " create"));
  }
  if (Status st = run(ctx, {"cp", input_path, res->container + ":" + kContainerInputPath}); !st) {
    return fail(Wrap(st.error(), word + " cp input"));
  }

  CaptureOutcome captured;
  ContainerResourceUsage usage;
  {
    // The channel outlives the sampler thread; the group is joined only after the guard
    // stopped the sampler, so leaving this block any way never waits for the attempt's context.
    Chan<ContainerResourceUsage> samples(1);
    TaskGroup tasks;
    auto [sample_ctx, stop_sampling] = WithCancel(ctx);
    CancelOnExit sampling_guard(stop_sampling);
    tasks.Go("exec-stats", [this, &samples, sctx = sample_ctx, container = res->container] {
      (void)samples.TrySend(CollectContainerStats(sctx, container));
    });

    captured = StartAndCapture(ctx, res->container, opts);

    stop_sampling();
    tasks.Wait();
    usage = samples.TryRecv().value_or(ContainerResourceUsage{});
  }

  int exit_code = 1;
  bool exited = false;
  if (CaptureResult r = capture(ctx, {"inspect", "-f", "{{.State.Status}} {{.State.ExitCode}}", res->container});
      r.ok()) {
    std::string_view t = TrimSpace(r.output);
    const size_t sp = t.rfind(' ');
    std::string_view code = sp == std::string_view::npos ? t : t.substr(sp + 1);
    if (auto v = ParseInt64(code); v && *v >= INT_MIN && *v <= INT_MAX) exit_code = static_cast<int>(*v);
    exited = sp != std::string_view::npos && t.substr(0, sp) == "exited";
  }
  // "start -a" ends with the container's own status: a task that ran and exited non-zero is the
  // task's result, not a failed start. A container that never ran is not "exited".
  if (captured.StartErr && exited && captured.StartExitCode == exit_code) captured.StartErr.reset();
  {
    CaptureResult r = capture(ctx, {"inspect", "-f", "{{.State.OOMKilled}}", res->container});
    usage.OOMKilled = r.ok() && TrimSpace(r.output) == "true";
  }

  // Missing artifacts or output are the task's choice, not a failure of the attempt.
  (void)run(ctx, {"cp", res->container + ":" + kContainerArtifactDir, artifacts_dir});
  ::unlink(output_path.c_str());
  (void)run(ctx, {"cp", res->container + ":" + kContainerOutputPath, output_path});
  Result<std::string> outputs = ReadTaskOutput(output_path);
  if (!outputs) return fail(outputs.error());

  out.Result.ExitCode = exit_code;
  out.Result.Logs = std::move(captured.Logs);
  out.Result.Outputs = std::move(*outputs);
  out.Result.ArtifactsDir = artifacts_dir;
  out.Result.Cleanup = std::move(cleanup);
  out.Result.ResourceUsage = std::move(usage);
  if (captured.StartErr) out.Err = Wrap(*captured.StartErr, word + " start");
  return out;
}

}  // namespace pellora::runner
