/*
 * Starts an engine command as a child process and turns its failure into an error that carries the
 * tool's own words. The public runners share one internal path that builds the argument list,
 * applies the process-wide time limit and waits for the result. They differ in which stream they
 * return and in which text they add to the error.
 */
#include "runner/container/engine_cli.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"

namespace pellora::runner {
namespace {

// Atomic so that the limit can be changed while other threads start commands.
std::atomic<int64_t> command_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultEngineCommandTimeout).count()};

ProcessResult Run(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                  std::optional<std::string> stdin_data) {
  ProcessOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(bin);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_data = std::move(stdin_data);
  // Read once, so the message below names the limit this command really had.
  const Duration limit = EngineCommandTimeout();
  auto [c, cancel] = WithTimeout(ctx, limit);
  CancelOnExit guard(cancel);
  ProcessResult r = RunProcess(c, o);
  // The inner context done while the caller's is not means that the limit set here ran out; a
  // caller's cancel or sooner deadline keeps its plain error. The added text starts like "podman
  // volume did not finish within".
  if (!r.ok() && c.Done() && !ctx.Done()) {
    std::string name = std::filesystem::path(bin).filename().string();
    r.error = Wrap(std::move(*r.error), fmt::format("{} {} did not finish within {}", name,
                                                    args.empty() ? "" : args.front(), FormatDuration(limit)));
  }
  return r;
}

// "<process error>: <text>", the process error kept as the cause; the bare error when text is blank.
Error WithOutput(Error err, std::string_view text) {
  if (text.empty()) return err;
  // Taken before err is moved into the wrapper below.
  std::string msg = err.Text();
  msg.append(": ").append(text);
  return WrapText(std::move(err), std::move(msg));
}

}  // namespace

void SetEngineCommandTimeout(Duration limit) {
  command_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

Duration EngineCommandTimeout() { return std::chrono::nanoseconds(command_timeout_ns.load()); }

Status runDocker(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                 std::optional<std::string> stdin_data) {
  ProcessResult r = Run(ctx, bin, args, std::move(stdin_data));
  if (r.ok()) return {};
  return Fail(WithOutput(std::move(*r.error), TrimSpace(r.stderr_data)));
}

CaptureResult runDockerCapture(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                               std::optional<std::string> stdin_data) {
  ProcessResult r = Run(ctx, bin, args, std::move(stdin_data));
  CaptureResult out;
  out.output = std::move(r.stdout_data);
  // The streams are joined one after the other, so lines are not in the order the tool wrote them.
  // The output keeps its surrounding blanks; only the copy in the error is trimmed.
  out.output += r.stderr_data;
  if (!r.ok()) out.error = WithOutput(std::move(*r.error), TrimSpace(out.output));
  return out;
}

Status runPodman(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                 std::optional<std::string> stdin_data) {
  return runDocker(ctx, bin, args, std::move(stdin_data));
}

CaptureResult runPodmanCapture(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                               std::optional<std::string> stdin_data) {
  return runDockerCapture(ctx, bin, args, std::move(stdin_data));
}

Result<std::string> RunDockerCaptureStdout(const Context& ctx, const std::string& bin,
                                           const std::vector<std::string>& args,
                                           std::optional<std::string> stdin_data) {
  ProcessResult r = Run(ctx, bin, args, std::move(stdin_data));
  if (r.ok()) return std::move(r.stdout_data);
  std::string text(TrimSpace(r.stdout_data));
  std::string_view err = TrimSpace(r.stderr_data);
  // The newline goes in only between two texts, so a single one gets no blank line.
  if (!text.empty() && !err.empty()) text += '\n';
  text += err;
  return Fail(WithOutput(std::move(*r.error), text));
}

}  // namespace pellora::runner
