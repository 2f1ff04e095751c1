#pragma once
// The one way to run a child process: argv without a shell, killed when the context ends.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora {

// Sends a signal to the process alone (not its group); any thread. False once the child has
// exited, so a signal never reaches a process that took over a recycled id.
using ChildSignalFunc = std::function<bool(int sig)>;

// Detail on the error of a child that ran and failed.
struct ExitError {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
};

struct ProcessOptions {
  std::vector<std::string> argv;           // argv[0] is looked up in PATH when it has no "/"
  std::optional<std::string> stdin_data;   // nullopt: stdin is /dev/null
  std::vector<std::string> env_add;        // "KEY=VALUE" entries added to (or replacing in) the inherited environment
  std::string dir;                         // working directory; empty: inherited
  std::optional<Duration> timeout;         // on top of the context
  // When set, output is streamed as lines (without "\n"; a "\r" before it is kept) instead of
  // captured. A final line without a newline is delivered too. Called from a reader thread.
  std::function<void(std::string_view)> on_stdout_line;
  std::function<void(std::string_view)> on_stderr_line;
  // Used instead of the per-line callback when set: every line one read completed, in order, in
  // one call (same rules), so a caller can take its clock and its lock once per read.
  std::function<void(std::span<const std::string_view>)> on_stdout_lines;
  std::function<void(std::span<const std::string_view>)> on_stderr_lines;
  // A line reader whose last read was short waits this long (whole milliseconds) before the
  // next one, so a fast writer's many small writes arrive in one read: far fewer wake-ups for a
  // writer that prints line by line, at the cost of that much latency. Zero: read at once.
  Duration lines_gather{};
  size_t max_line_bytes = 1 << 20;  // longer line: the stream ends with an error, the rest is drained
  size_t max_capture_bytes = 64 << 20;  // captured output beyond this is dropped
  // The child gets its own process group, and the whole group is killed on cancellation.
  bool own_process_group = true;
  // Standard output and error go to /dev/null instead of being read: for a child that leaves a
  // background process holding them (clipboard tools serving the selection, a browser an opener
  // started), which would otherwise keep RunProcess waiting for end of file.
  bool discard_output = false;
  // Blocked in the child from its first instruction on: for a child that takes the signal
  // itself once it is ready, which its default action would otherwise end before that.
  std::vector<int> blocked_signals;
  // Called on the calling thread as soon as the child runs, before its output is read.
  std::function<void(int pid, ChildSignalFunc signal)> on_started;
};

struct ProcessResult {
  int exit_code = -1;
  std::string stdout_data;  // empty when streamed
  std::string stderr_data;
  // Absent when the child exited 0. Otherwise: a start failure ("fork/exec docker: No such file
  // or directory"), "exit status N" (with ExitError), "signal: killed", a line-too-long read error
  // ("read stdout: line too long"), or, when the context or timeout ended it, the context error
  // (IsCanceled / IsDeadlineExceeded hold).
  std::optional<Error> error;
  // The read error of each stream ("read stdout: line too long"), kept here even when `error`
  // holds a weightier one (the exit status or the context's end).
  std::optional<Error> stdout_error;
  std::optional<Error> stderr_error;

  bool ok() const { return !error.has_value(); }
};

// Returns once both output streams have ended and the child was reaped, so a background
// descendant that keeps the streams open delays it until it ends, or until ctx or the timeout
// ends (which kills the group and stops reading). A line callback that throws ends its stream
// with a read error.
ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts);

// Starts a child and does not wait; it is reaped by a background reaper. Used for fire-and-forget
// openers (xdg-open). Returns the start error if it could not be started.
Status StartDetachedProcess(const std::vector<std::string>& argv);

}  // namespace pellora
