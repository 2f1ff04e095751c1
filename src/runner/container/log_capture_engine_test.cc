// The executor's capture against a real container: secrets masked in every copy of the log, and
// the retained log text bounded however much the task prints.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host_stats.h"
#include "runner/container/executor.h"
#include "runner/container/runtime.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

// Holds a podman-backed executor and the cleanups its runs hand back. If the binary lookup in
// SetUp fails, the fatal assertion keeps the test body from running, so a body can rely on rt_
// being set.
class LogCaptureEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_PODMAN();
    auto bin = LookPath("podman", std::getenv("PATH"));
    ASSERT_TRUE(bin);
    rt_ = std::make_unique<PodmanExecutor>(*bin, false);
  }
  // Takes the attempt's cleanup out of the outcome and keeps it for TearDown, which runs even when
  // an ASSERT ends the test body early. The rest of the outcome stays usable by the caller.
  ExecOutcome Run(const ExecOptions& o) {
    ExecOutcome out = rt_->ExecuteWithOptions(Context::Background(), "docker.io/library/busybox:latest", "{}", o);
    if (out.Result.Cleanup) cleanups_.push_back(std::move(out.Result.Cleanup));
    return out;
  }
  void TearDown() override {
    for (auto& c : cleanups_) c();
  }

  std::unique_ptr<PodmanExecutor> rt_;
  std::vector<AttemptCleanup> cleanups_;
};

TEST_F(LogCaptureEngineTest, SecretsPrintedByTheTaskAreMaskedInLogsAndSink) {
  std::mutex mu;
  std::vector<std::string> sink;
  ExecOptions o;
  // CERT spans two lines, so each of its lines has to be masked separately. PIN is two bytes long
  // and is expected to come through unmasked.
  o.SecretEnv = {{"API_TOKEN", "tok-5f3a9c"}, {"CERT", "cert-line-one\ncert-line-two"}, {"PIN", "42"}};
  o.InlineScript = "echo \"token=$API_TOKEN\"; echo \"$CERT\" >&2; echo \"pin=$PIN\"; cat /run/secrets/API_TOKEN";
  o.LogSink = [&](const LogLine& l) {
    std::lock_guard g(mu);
    sink.push_back(l.Stream + " " + l.Text);
  };
  ExecOutcome out = Run(o);
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  const std::string& logs = out.Result.Logs;
  for (const char* secret : {"tok-5f3a9c", "cert-line-one", "cert-line-two"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in\n" << logs;
  }
  EXPECT_NE(logs.find("stdout] token=***\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("stdout] pin=42\n"), std::string::npos) << logs;  // shorter than 4 bytes
  // Lines from stdout and stderr have no fixed order between them, so the comparison is on sorted
  // text. The two "stderr ***" entries are the two CERT lines, and the bare "stdout ***" is the
  // secret file printed by cat.
  std::sort(sink.begin(), sink.end());
  EXPECT_EQ(sink, (std::vector<std::string>{"stderr ***", "stderr ***", "stdout ***", "stdout pin=42", "stdout token=***"}));
}

// The process handle is opened once, on the first call, and shared by later calls. A failed open
// or read counts as 0.
uint64_t RSS() {
  static auto self = ProcessStats::Open(Context::Background(), CurrentProcessID());
  if (!self) return 0;
  return self->RSSBytes(Context::Background()).value_or(0);
}

TEST_F(LogCaptureEngineTest, HugeOutputKeepsMemoryBoundedAndSaysWhatWasDropped) {
  constexpr uint64_t kPrinted = 512ull << 20;
  std::atomic<uint64_t> sink_lines{0};
  ExecOptions o;
  // 1 KiB lines (1023 characters and the newline), then one last line.
  o.InlineScript = "line=$(head -c 1023 /dev/zero | tr '\\0' x); yes \"$line\" | head -c " + std::to_string(kPrinted) +
                   "; echo the-end";
  o.LogSink = [&](const LogLine&) { sink_lines++; };

  const uint64_t before = RSS();
  std::atomic<uint64_t> peak{before};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      uint64_t r = RSS();
      uint64_t p = peak.load();
      // A failed exchange reloads p, so the loop ends once the stored peak is at least r.
      while (r > p && !peak.compare_exchange_weak(p, r)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ExecOutcome out = Run(o);
  // The sampler must be stopped and joined before the next ASSERT, since returning with a joinable
  // std::thread terminates the process.
  running = false;
  sampler.join();
  ASSERT_TRUE(out.ok()) << out.Err->Text();

  const uint64_t growth = peak.load() > before ? peak.load() - before : 0;
  std::printf("printed %llu MiB; peak RSS growth %llu MiB; log text %zu bytes\n",
              static_cast<unsigned long long>(kPrinted >> 20), static_cast<unsigned long long>(growth >> 20),
              out.Result.Logs.size());
  EXPECT_LT(growth, 128ull << 20);
  // 512 MiB in 1 KiB lines is 524288 lines, and the final echo makes 524289.
  EXPECT_EQ(sink_lines.load(), kPrinted / 1024 + 1);  // the live pipeline saw every line

  const std::string& logs = out.Result.Logs;
  EXPECT_LE(logs.size(), static_cast<size_t>(kDefaultMaxLogBytes) + 200);
  const size_t mark = logs.find(" stderr] [... ");
  ASSERT_NE(mark, std::string::npos);
  unsigned long long bytes = 0, lines = 0;
  // The offset 9 skips " stderr] " and lands on the opening bracket of the marker.
  ASSERT_EQ(std::sscanf(logs.c_str() + mark + 9, "[... %llu bytes in %llu lines dropped ...]", &bytes, &lines), 2);
  std::printf("report says: %llu bytes in %llu lines dropped\n", bytes, lines);
  // The marker line has its own newline but was not printed by the task, hence the minus one.
  const uint64_t kept_lines = static_cast<uint64_t>(std::count(logs.begin(), logs.end(), '\n')) - 1;
  EXPECT_EQ(kept_lines + lines, kPrinted / 1024 + 1);
  EXPECT_GT(bytes, kPrinted - (static_cast<uint64_t>(kDefaultMaxLogBytes)));
  EXPECT_TRUE(logs.ends_with("stdout] the-end\n"));
}

}  // namespace
}  // namespace pellora::runner
