/*
 * Checks how the command helpers turn a child's streams and exit into output and error text, using
 * sh in place of an engine so that no container is needed. A shared table of scripts runs through
 * both the plain and the capturing helpers, for Docker and Podman alike, because the same script
 * must give differently built errors. Separate tests cover stdout-only capture, cancellation,
 * deadlines, a binary that cannot be started, and standard input.
 */
#include "runner/container/engine_cli.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace pellora::runner {
namespace {

// `sh -c script` stands in for the engine's command line.
std::vector<std::string> Script(const std::string& s) { return {"-c", s}; }

struct Case {
  std::string name, script;
  std::string want_error;          // runDocker's error; empty: success
  std::string want_output;         // runDockerCapture's text
  std::string want_capture_error;  // runDockerCapture's error
};

// In "stderr explains", runDocker appends only the trimmed standard error, while the capture error
// appends both streams as one text trimmed at its outer ends, so the spaces before "no such"
// survive. With blank stderr, runDocker adds nothing after the status, not even a colon. In
// "signal" the shell kills itself, so there is no exit status to report.
const std::vector<Case> kCases = {
    {"success", "echo out; echo note >&2", "", "out\nnote\n", ""},
    {"stderr explains", "echo out; echo '  no such container: x  ' >&2; exit 2",
     "exit status 2: no such container: x", "out\n  no such container: x  \n",
     "exit status 2: out\n  no such container: x"},
    {"blank stderr", "echo out; echo '  ' >&2; exit 125", "exit status 125", "out\n  \n", "exit status 125: out"},
    {"signal", "kill -KILL $$", "signal: killed", "", "signal: killed"},
};

TEST(EngineCli, RunDockerFoldsStandardErrorIntoTheError) {
  for (const auto& c : kCases) {
    for (auto* run : {&runDocker, &runPodman}) {
      // Default arguments do not apply through a function pointer, so the absent standard input is
      // passed explicitly.
      auto st = run(Context::Background(), "sh", Script(c.script), std::nullopt);
      if (c.want_error.empty()) {
        EXPECT_TRUE(st.has_value()) << c.name;
        continue;
      }
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.want_error) << c.name;
      EXPECT_NE(st.error().As<ExitError>(), nullptr) << c.name;  // the process error stays the cause
    }
  }
}

TEST(EngineCli, RunDockerCaptureKeepsTextAlsoOnFailure) {
  for (const auto& c : kCases) {
    for (auto* run : {&runDockerCapture, &runPodmanCapture}) {
      auto r = run(Context::Background(), "sh", Script(c.script), std::nullopt);
      // Compared before the success check, so the text is verified for failing scripts too.
      EXPECT_EQ(r.output, c.want_output) << c.name;
      if (c.want_error.empty()) {
        EXPECT_TRUE(r.ok()) << c.name;
        continue;
      }
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error->Text(), c.want_capture_error) << c.name;
      EXPECT_NE(r.error->As<ExitError>(), nullptr) << c.name;
    }
  }
}

// On failure the error holds both streams, each trimmed by itself and joined by a newline: "
// partial " and " boom " become "partial\nboom". A stream without text adds no separator. On
// success stdout comes back untrimmed and the warning is left out.
TEST(EngineCli, RunDockerCaptureStdoutReturnsStdoutAloneOrTheError) {
  struct StdoutCase {
    std::string script, want_output, want_error;
  };
  for (const auto& c : std::vector<StdoutCase>{
           {"echo '  vol1  '; echo warn >&2", "  vol1  \n", ""},
           {"echo ' partial '; echo ' boom ' >&2; exit 1", "", "exit status 1: partial\nboom"},
           {"echo boom >&2; exit 1", "", "exit status 1: boom"},
           {"echo only-out; exit 1", "", "exit status 1: only-out"},
           {"exit 1", "", "exit status 1"},
       }) {
    auto r = RunDockerCaptureStdout(Context::Background(), "sh", Script(c.script));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.script;
      EXPECT_EQ(*r, c.want_output);
    } else {
      ASSERT_FALSE(r.has_value()) << c.script;
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

TEST(EngineCli, CancellationAndStartFailureStayRecognisable) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = runDocker(ctx, "sh", Script("echo x >&2"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsCanceled(st.error()));

  // The deadline must fall after the child printed its line: on a busy machine a short one can
  // come first, so it grows until the line is in.
  CaptureResult cap;
  // Tries 50, 200, 800 and 3200 ms; the next step, 12800, is past the bound. The bare deadline
  // text means no output was captured yet, so any other text ends the loop.
  for (Duration limit = 50ms; limit <= 6400ms; limit *= 4) {
    auto [tctx, tcancel] = WithTimeout(Context::Background(), limit);
    CancelOnExit guard(tcancel);
    cap = runDockerCapture(tctx, "sh", Script("echo started; sleep 30"));
    ASSERT_FALSE(cap.ok());
    EXPECT_TRUE(IsDeadlineExceeded(*cap.error));
    if (cap.error->Text() != "context deadline exceeded") break;
  }
  EXPECT_EQ(cap.error->Text(), "context deadline exceeded: started");

  // The program itself is missing, so the error is the failed start with its path and carries no
  // output.
  auto missing = RunDockerCaptureStdout(Context::Background(), "/nonexistent/docker", {"ps"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/docker: No such file or directory");
}

TEST(EngineCli, StdinReachesTheCommand) {
  // cat ends only at end of input, so this also needs the child's standard input to be closed
  // after the text is written.
  auto r = RunDockerCaptureStdout(Context::Background(), "sh", Script("cat"), std::string("secret script\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "secret script\n");
}

}  // namespace
}  // namespace pellora::runner
