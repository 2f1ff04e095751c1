// The engine command line for real: the create / cp / start -a / inspect / cp / rm sequence of one
// attempt, through podman and through docker (on Podman's API socket).
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "runner/container/engine_cli.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

using testsupport::EngineCleanup;
using testsupport::TempDir;
using testsupport::UniqueName;

// Spelled with its registry, since Podman may not resolve a short image name without
// configuration, while Docker accepts the long form as well.
constexpr const char* kImage = "docker.io/library/busybox:latest";

// The parameter is the tool's command name, so each test body runs once per tool. One 120 s
// context covers all the commands of a test together, not each command separately.
class EngineCli : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_CLI(GetParam());
    auto [c, cancel] = WithTimeout(Context::Background(), 120s);
    ctx_ = c;
    cancel_ = cancel;
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp was skipped or failed early, and cancel_ may still be
    // empty then.
    if (cancel_) cancel_();
  }
  const std::string& bin() const { return GetParam(); }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a failed
// comparison.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_P(EngineCli, OneAttemptFromCreateToRemove) {
  EngineCleanup cleanup;
  TempDir dir;
  std::string name = UniqueName("cli");
  // Registered before the container exists, so an assertion that ends the test at any later step
  // leaves the name with the clean-up.
  cleanup.AddContainer(name);

  // The entry point echoes its input, writes an output document and a few hundred lines on both
  // streams, then exits 5.
  std::string script =
      "cat \"$TARV_INPUT_PATH\"; echo; echo warn >&2;"
      "i=0; while [ $i -lt 500 ]; do echo line-$i; echo err-$i >&2; i=$((i+1)); done;"
      "printf '{\"exitCode\":5}' > \"$TARV_OUTPUT_PATH\"; printf no-newline; exit 5";
  // What follows the image goes to the entry point, giving /bin/sh -c script. Create starts
  // nothing yet, which leaves room to copy the input in first.
  auto created = runDocker(ctx_, bin(),
                           {"create", "--name", name, "-e", "TARV_INPUT_PATH=/tmp/tarv_input.json", "-e",
                            "TARV_OUTPUT_PATH=/tmp/tarv_output.json", "--entrypoint", "/bin/sh", kImage, "-c",
                            script});
  ASSERT_TRUE(created.has_value()) << created.error().Text();

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before cp reads it.
  std::ofstream(dir / "input.json") << R"({"hello":"world"})";
  auto copied = runDocker(ctx_, bin(), {"cp", (dir / "input.json").string(), name + ":/tmp/tarv_input.json"});
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();

  // Guards both vectors, as the two streams' callbacks may run on different threads. Each view is
  // copied into a string because it need not outlive its callback.
  std::mutex mu;
  std::vector<std::string> out, err;
  ProcessOptions start;
  start.argv = {bin(), "start", "-a", name};
  start.on_stdout_line = [&](std::string_view l) {
    std::lock_guard g(mu);
    out.emplace_back(l);
  };
  start.on_stderr_line = [&](std::string_view l) {
    std::lock_guard g(mu);
    err.emplace_back(l);
  };
  auto started = RunProcess(ctx_, start);
  // The start command's own status follows the container's under both tools.
  EXPECT_FALSE(started.ok());
  // One input line, 500 loop lines and the unterminated last piece make 502. The bare echo after
  // cat ends the input's line, so line-N sits at index N+1 and line-499 at 500.
  ASSERT_GE(out.size(), 502u);
  EXPECT_EQ(out[0], R"({"hello":"world"})");
  EXPECT_EQ(out[1], "line-0");
  EXPECT_EQ(out[500], "line-499");
  EXPECT_EQ(out.back(), "no-newline");
  // One "warn" and 500 loop lines; the count is asserted first because the indexing below relies
  // on it.
  ASSERT_EQ(err.size(), 501u);
  EXPECT_EQ(err[0], "warn");
  EXPECT_EQ(err[500], "err-499");

  auto code = runDockerCapture(ctx_, bin(), {"inspect", "-f", "{{.State.ExitCode}}", name});
  ASSERT_TRUE(code.ok()) << code.error->Text();
  EXPECT_EQ(TrimSpace(code.output), "5");
  auto oom = RunDockerCaptureStdout(ctx_, bin(), {"inspect", "-f", "{{.State.OOMKilled}}", name});
  ASSERT_TRUE(oom.has_value()) << oom.error().Text();
  EXPECT_EQ(TrimSpace(*oom), "false");

  auto out_copied = runDocker(ctx_, bin(), {"cp", name + ":/tmp/tarv_output.json", (dir / "output.json").string()});
  ASSERT_TRUE(out_copied.has_value()) << out_copied.error().Text();
  EXPECT_EQ(ReadFile(dir / "output.json"), R"({"exitCode":5})");

  auto removed = runDocker(ctx_, bin(), {"rm", "-f", name});
  EXPECT_TRUE(removed.has_value()) << removed.error().Text();
  // Inspecting the same name must now fail, which shows that rm really removed the container.
  auto gone = runDockerCapture(ctx_, bin(), {"inspect", "-f", "{{.State.ExitCode}}", name});
  EXPECT_FALSE(gone.ok());
}

TEST_P(EngineCli, FailingCommandCarriesTheToolsExplanation) {
  std::string missing = UniqueName("missing");
  auto st = runDocker(ctx_, bin(), {"cp", missing + ":/tmp/x", "/tmp/pellora-never-written"});
  ASSERT_FALSE(st.has_value());
  const Error& e = st.error();
  ASSERT_NE(e.Cause(), nullptr);
  // An ExitError in the chain means the tool ran and exited with a failure, as opposed to never
  // starting.
  ASSERT_NE(e.As<ExitError>(), nullptr);
  // "<process error>: <trimmed standard error>"
  std::string prefix = e.Cause()->Text() + ": ";
  // Must be fatal: without the prefix, the substr below could start past the end and throw.
  ASSERT_TRUE(e.Text().starts_with(prefix)) << e.Text();
  std::string explanation = e.Text().substr(prefix.size());
  EXPECT_FALSE(explanation.empty());
  EXPECT_EQ(TrimSpace(explanation), explanation);
  // The tools word their messages differently, so only the name they were given is looked for.
  EXPECT_NE(explanation.find(missing), std::string::npos) << explanation;

  auto cap = RunDockerCaptureStdout(ctx_, bin(), {"volume", "inspect", missing});
  ASSERT_FALSE(cap.has_value());
  EXPECT_NE(cap.error().Text().find(missing), std::string::npos) << cap.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Tools, EngineCli, ::testing::Values("podman", "docker"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pellora::runner
