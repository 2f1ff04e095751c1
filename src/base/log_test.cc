/*
 * Checks the logger through the text it produces, mostly with a memory writer, a fixed clock and a
 * fixed time zone so that whole lines can be compared. The concurrency test instead captures real
 * standard output and a second descriptor, and looks for torn, lost or reordered records. The last
 * test swaps the process-wide default logger while another thread uses it, and puts a plain one
 * back at the end.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>

#include "base/task_group.h"

namespace pellora {
namespace {

// 2026-12-15T03:15:16.123456789Z
const SysTime kWinter = SysTime(Duration(1'797'304'516'123'456'789));

// Time zone settings belong to the whole process, so each test sets its own and restores what was
// there. GoogleTest builds a new fixture per test, which gives each one an empty writer.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    // POSIX offsets count westward, so CET-1 is one hour ahead of UTC. December is outside the
    // summer-time rule, hence the +01:00 in the expected lines.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      // A variable that was not set is removed again, as an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

  std::shared_ptr<MemoryLogWriter> mem_ = std::make_shared<MemoryLogWriter>();
  FakeClock clock_{kWinter};

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(LogTest, WritesOneJSONLineWithAttrsInCallOrder) {
  Logger log(mem_, LogLevel::kInfo, &clock_);
  nlohmann::ordered_json obj = {{"k", {1, 2}}};
  // The line's time is local, 03:15:16Z shown as 04:15:16+01:00, while a time attribute is in UTC:
  // 1,500,000,000 ns after the epoch is 00:00:01.5Z. The two integer extremes need separate signed
  // and unsigned alternatives, since neither type holds both.
  log.Info("lease started", {{"runner_id", "r-1"},
                             {"attempt", 3},
                             {"ok", true},
                             {"dur", std::chrono::seconds(90)},
                             {"ratio", 0.5},
                             {"err", Error("poll: boom")},
                             {"at", SysTime(Duration(1'500'000'000))},
                             {"nothing", nullptr},
                             {"obj", obj},
                             {"big", std::numeric_limits<uint64_t>::max()},
                             {"min", std::numeric_limits<int64_t>::min()}});
  EXPECT_EQ(mem_->Text(),
            R"({"time":"2026-12-15T04:15:16.123456789+01:00","level":"INFO","msg":"lease started",)"
            R"("runner_id":"r-1","attempt":3,"ok":true,"dur":"1m30s","ratio":0.5,"err":"poll: boom",)"
            R"("at":"1970-01-01T00:00:01.5Z","nothing":null,"obj":{"k":[1,2]},)"
            R"("big":18446744073709551615,"min":-9223372036854775808})"
            "\n");
}

TEST_F(LogTest, WithAttrsComeFirstAndChain) {
  Logger base(mem_, LogLevel::kInfo, &clock_);
  Logger a = base.With({{"component", "work_loop"}});
  Logger b = a.With({{"attempt_id", "at-1"}});
  b.Warn("slow", {{"dur_ms", 12}});
  a.Error("failed");
  base.Info("plain");
  const auto lines = mem_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Parsed as ordered_json because plain json would sort the keys and hide their order in the
  // line.
  const auto l0 = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = l0.begin(); it != l0.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "attempt_id", "dur_ms"}));
  EXPECT_EQ(l0["level"], "WARN");
  // The parent logger shows no attempt_id, so deriving b did not change it. The next check finds
  // only time, level and msg on the base logger.
  EXPECT_EQ(lines[1], R"({"time":"2026-12-15T04:15:16.123456789+01:00","level":"ERROR","msg":"failed","component":"work_loop"})");
  EXPECT_EQ(nlohmann::json::parse(lines[2]).size(), 3u);
}

TEST_F(LogTest, LevelFilterAndNames) {
  Logger info(mem_, LogLevel::kInfo, &clock_);
  info.Debug("hidden");
  EXPECT_EQ(mem_->Text(), "");
  EXPECT_FALSE(info.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(info.Enabled(LogLevel::kError));

  // The minimum lies below kDebug so that the -5 record further down is not filtered out.
  Logger debug(mem_, static_cast<LogLevel>(-8), &clock_);
  debug.Debug("d");
  debug.Log(static_cast<LogLevel>(2), "between");
  debug.Log(static_cast<LogLevel>(-5), "below");
  debug.Log(static_cast<LogLevel>(12), "above");
  std::vector<std::string> levels;
  for (const auto& l : mem_->Lines()) levels.push_back(nlohmann::json::parse(l)["level"]);
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO+2", "DEBUG-1", "ERROR+4"}));
  EXPECT_EQ(LevelName(LogLevel::kWarn), "WARN");
}

TEST_F(LogTest, EscapesStringsLikeSlog) {
  Logger log(mem_, LogLevel::kInfo, &clock_);
  log.Info("say \"hi\"\n\t<b>&", {{"k\"ey", std::string("a\x01\x7f\\")},
                                   {"bad", std::string("ok\xff" "end")},
                                   {"sep", "x\u2028y\u2029z"},
                                   {"utf8", "h\u00e9 \u263a"}});
  const auto lines = mem_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find(R"("msg":"say \"hi\"\n\t<b>&")"), std::string::npos) << l;
  // The expected text joins raw and ordinary literals because a raw literal cannot express the
  // 0x7f byte, which is expected unescaped.
  EXPECT_NE(l.find(R"("k\"ey":"a\u0001)" "\x7f" R"(\\")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("bad":"ok\ufffdend")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("sep":"x\u2028y\u2029z")"), std::string::npos) << l;
  EXPECT_NE(l.find("\"utf8\":\"h\u00e9 \u263a\""), std::string::npos) << l;
  auto j = nlohmann::json::parse(l);
  EXPECT_EQ(j["bad"], "ok\ufffdend");
  EXPECT_EQ(j["msg"], "say \"hi\"\n\t<b>&");
}

TEST_F(LogTest, NumbersUseJSONFormsAndNonFiniteAsStrings) {
  Logger log(mem_, LogLevel::kInfo, &clock_);
  // Includes both sides of the switch to exponent form: 1e20 is written out and 1e21 is not, while
  // 0.000001 is the smallest power of ten still written out.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {std::nan(""), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const auto& c : cases) {
    // Without this, Lines().at(0) would keep returning the first case.
    mem_->Clear();
    log.Info("n", {{"v", c.v}});
    // The key in front and the closing brace behind fix both ends of the number, so extra digits
    // cannot slip through.
    const std::string want = std::string(",\"v\":") + c.want + "}";
    EXPECT_TRUE(mem_->Lines().at(0).ends_with(want)) << mem_->Text() << " want " << want;
  }
}

TEST_F(LogTest, RealClockTimeHasLocalOffsetAndTrimmedFraction) {
  Logger log(mem_);
  log.Info("now");
  const auto j = nlohmann::json::parse(mem_->Lines().at(0));
  const std::string t = j["time"];
  // The fraction is optional but must end in 1 to 9, so .12 matches and .120 does not. The offset
  // must be numeric; a "Z" would fail.
  static const std::regex kForm(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?[+-]\d\d:\d\d$)");
  EXPECT_TRUE(std::regex_match(t, kForm)) << t;
}

// Runs fn with standard output sent to a fresh file and returns what was written there.
std::string CaptureStdout(const std::function<void()>& fn) {
  char path[] = "/tmp/pellora-log-stdout-XXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The open descriptor keeps the file usable, and it disappears on close even if the test stops
  // early.
  unlink(path);
  // Flushes text already buffered by stdio, which could otherwise end up in the captured file.
  fflush(stdout);
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(fd, STDOUT_FILENO);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[65536];
  ssize_t n;
  // Descriptor 1 was a duplicate of fd and shared its offset, so the offset now stands after the
  // captured output; without rewinding, the read would find nothing.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Every line is one whole record; per thread the sequence numbers arrive in order.
void ExpectWholeLines(const std::string& text, int threads, int per_thread, size_t pad) {
  std::istringstream in(text);
  std::string line;
  // The next sequence number expected from each thread; a lost, repeated or reordered record
  // breaks the match.
  std::vector<int> next(threads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    // The pad is plain text; checking its length by hand keeps this fast under sanitizers.
    const std::string pad_key = R"(,"pad":")";
    const size_t at = line.find(pad_key);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    const size_t pad_end = at + pad_key.size() + pad;
    // The pad must be the last attribute. Skipping its known length has to leave exactly the
    // closing quote and brace, so bytes from another line mixed in would shift this tail.
    ASSERT_EQ(line.substr(pad_end), "\"}") << line.substr(0, 200);
    // Drops the pad and closes the object again, so only the short front part is parsed. The false
    // argument turns a parse failure into a discarded value instead of an exception.
    auto j = nlohmann::json::parse(line.substr(0, at) + "}", nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    const int t = j["thread"];
    EXPECT_EQ(j["seq"], next[t]++);
    ++count;
  }
  EXPECT_EQ(count, threads * per_thread);
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8, kPerThread = 200;
  const std::string pad(5000, 'x');  // longer than a pipe's atomic write size
  char path[] = "/tmp/pellora-log-tee-XXXXXX";
  const int tee_fd = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(tee_fd, 0);
  // Opened separately, before the name is removed, so it has its own offset at the start of the
  // file and survives the writer closing tee_fd.
  const int reader = open(path, O_RDONLY | O_CLOEXEC);
  unlink(path);
  const std::string out = CaptureStdout([&] {
    // The writer takes over tee_fd and closes it when this logger goes away at the end of the
    // lambda, so the test must not close it too.
    Logger log(TeeLogWriter(tee_fd), LogLevel::kInfo, &clock_);
    TaskGroup tasks;
    for (int t = 0; t < kThreads; ++t) {
      tasks.Go("log-writer", [&, t] {
        for (int i = 0; i < kPerThread; ++i) log.Info("line", {{"thread", t}, {"seq", i}, {"pad", pad}});
      });
    }
    // All threads must be done before the lambda returns, because standard output is switched back
    // right after it.
    tasks.Wait();
  });
  ExpectWholeLines(out, kThreads, kPerThread, pad.size());
  std::string file;
  char buf[65536];
  ssize_t n;
  while ((n = read(reader, buf, sizeof buf)) > 0) file.append(buf, static_cast<size_t>(n));
  close(reader);
  // Only sizes are compared, since the two outputs may hold the threads' lines in a different
  // order.
  EXPECT_EQ(file.size(), out.size());
  ExpectWholeLines(file, kThreads, kPerThread, pad.size());
}

TEST_F(LogTest, DefaultLoggerCanBeReplacedWhileInUse) {
  auto first = std::make_shared<MemoryLogWriter>();
  SetDefaultLogger(Logger(first, LogLevel::kInfo, &clock_));
  const Logger& held = DefaultLogger();
  held.Info("one");

  auto second = std::make_shared<MemoryLogWriter>();
  TaskGroup tasks;
  std::atomic<bool> stop{false};
  // Debug is below the minimum, so this thread keeps loading and reading the current logger
  // without adding lines that would upset the counts below.
  tasks.Go("log-reader", [&] {
    while (!stop.load()) DefaultLogger().Debug("never shown");
  });
  for (int i = 0; i < 200; ++i) SetDefaultLogger(Logger(second, LogLevel::kInfo, &clock_));
  stop.store(true);
  tasks.Wait();

  DefaultLogger().Info("two");
  held.Info("three");  // an earlier reference stays valid and keeps its writer
  EXPECT_EQ(first->Lines().size(), 2u);
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_NE(second->Lines()[0].find("\"msg\":\"two\""), std::string::npos);
  // The loggers installed here point to clock_, which dies with the fixture, so the default must
  // not stay on one of them.
  SetDefaultLogger(Logger());
}

}  // namespace
}  // namespace pellora
