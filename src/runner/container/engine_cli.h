#pragma once
// Runs one container engine command (docker or podman) as a child process, without a shell, and
// folds the tool's error output into the error ("<process error>: <trimmed output>").
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::runner {

// Every engine command run here has a time limit (the attached start runs elsewhere and has
// none): a wedged engine then fails the command, and its attempt, instead of holding a slot
// forever. A sooner deadline of the caller's wins. Process-wide; tests shorten it.
inline constexpr Duration kDefaultEngineCommandTimeout = std::chrono::minutes(15);
void SetEngineCommandTimeout(Duration limit);
Duration EngineCommandTimeout();

// The text of a command together with its failure; the text is kept also when it failed.
struct CaptureResult {
  std::string output;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Standard output is discarded, standard error collected. On failure the error is the process
// error followed by ": " and the trimmed standard error; when that is blank, the process error
// alone. The process error is the cause, so IsCanceled / IsDeadlineExceeded / As<ExitError> work.
// stdin_data: bytes fed to the command's standard input (nullopt: /dev/null); use it rather than
// argv for anything secret, since argv is visible to every user of the host.
Status runDocker(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                 std::optional<std::string> stdin_data = std::nullopt);

// Standard output and standard error both collected; output is standard output followed by
// standard error, also on failure. The error is formed as in runDocker from the trimmed
// combined text.
CaptureResult runDockerCapture(const Context& ctx, const std::string& bin,
                               const std::vector<std::string>& args,
                               std::optional<std::string> stdin_data = std::nullopt);

// The Podman executor's runners: the same behaviour.
Status runPodman(const Context& ctx, const std::string& bin, const std::vector<std::string>& args,
                 std::optional<std::string> stdin_data = std::nullopt);
CaptureResult runPodmanCapture(const Context& ctx, const std::string& bin,
                               const std::vector<std::string>& args,
                               std::optional<std::string> stdin_data = std::nullopt);

// The cache and disk managers' capture: standard output alone on success. On failure no output,
// and an error "<process error>: <text>" where text is the trimmed standard output and the
// trimmed standard error joined by a newline (a blank one left out); the bare process error when
// both are blank.
Result<std::string> RunDockerCaptureStdout(const Context& ctx, const std::string& bin,
                                           const std::vector<std::string>& args,
                                           std::optional<std::string> stdin_data = std::nullopt);

}  // namespace pellora::runner
