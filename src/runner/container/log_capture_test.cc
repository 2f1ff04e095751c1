// The executor's capture: secrets masked in every copy of a line, and the retained log text bounded.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/text.h"
#include "runner/container/executor.h"

namespace pellora::runner {
namespace {

TEST(LogCaptureMasking, LogTextAndSinkSeeOnlyMaskedLines) {
  std::vector<LogLine> seen;
  SecretMasker masker = SecretMasker::FromSecretEnv({{"API_TOKEN", "hunter22"}, {"CERT", "BEGIN-abcd\nline-two-xyz\n"}, {"PIN", "123"}});
  LogCapture cap([&](const LogLine& l) { seen.push_back(l); }, masker);
  cap.OnStdout("token=hunter22");
  cap.OnStderr("line-two-xyz\r");
  cap.OnStdout("pin 123 stays");
  cap.OnStdout("clean");
  const std::string logs = cap.TakeLogs();
  EXPECT_EQ(logs.find("hunter22"), std::string::npos);
  EXPECT_EQ(logs.find("line-two"), std::string::npos);
  EXPECT_NE(logs.find("stdout] token=***\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("stderr] ***\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("stdout] pin 123 stays\n"), std::string::npos) << logs;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Text, "token=***");
  EXPECT_EQ(seen[1].Text, "***");
  EXPECT_EQ(seen[1].Stream, "stderr");
  EXPECT_EQ(seen[2].Text, "pin 123 stays");
  EXPECT_EQ(seen[3].Text, "clean");
}

struct Dropped {
  uint64_t bytes = 0, lines = 0;
  size_t at = std::string::npos;  // offset of the marker line in the log text
  size_t size = 0;                // its length with the newline
};

Dropped FindDropped(const std::string& logs) {
  Dropped d;
  const size_t mark = logs.find(" stderr] [... ");
  if (mark == std::string::npos) return d;
  d.at = logs.rfind('\n', mark);
  d.at = d.at == std::string::npos ? 0 : d.at + 1;
  const size_t end = logs.find('\n', mark);
  d.size = end + 1 - d.at;
  const std::string text = logs.substr(mark + 9, end - mark - 9);  // "[... N bytes in M lines dropped ...]"
  EXPECT_EQ(std::sscanf(text.c_str(), "[... %llu bytes in %llu lines dropped ...]",
                        reinterpret_cast<unsigned long long*>(&d.bytes), reinterpret_cast<unsigned long long*>(&d.lines)),
            2)
      << text;
  EXPECT_EQ(text, droppedLogText(d.bytes, d.lines));
  return d;
}

// Every line's text as the log text holds it, from what the sink saw.
std::string fullText(const std::vector<LogLine>& lines) {
  std::string out;
  for (const auto& l : lines) AppendLogTextLine(out, l.Time, l.Stream, l.Text);
  return out;
}

TEST(LogCaptureBound, UnderTheBoundEverythingStays) {
  std::vector<LogLine> seen;
  LogCapture cap([&](const LogLine& l) { seen.push_back(l); }, {}, 1 << 20);
  for (int i = 0; i < 100; ++i) cap.OnStdout("line " + std::to_string(i));
  const std::string logs = cap.TakeLogs();
  EXPECT_EQ(logs, fullText(seen));
  EXPECT_EQ(FindDropped(logs).at, std::string::npos);
}

TEST(LogCaptureBound, PastTheBoundKeepsHeadAndTailAndSaysWhatWasDropped) {
  struct Case {
    std::string name;
    int64_t bound;
    int lines;
    size_t line_len;
  };
  const std::vector<Case> cases = {
      {"small lines, small bound", 4096, 1000, 10},
      {"varied lines", 64 << 10, 5000, 0},
      {"lines larger than the tail", 3000, 20, 2000},
  };
  for (const auto& c : cases) {
    std::vector<LogLine> seen;
    LogCapture cap([&](const LogLine& l) { seen.push_back(l); }, {}, c.bound);
    for (int i = 0; i < c.lines; ++i) {
      const size_t len = c.line_len != 0 ? c.line_len : static_cast<size_t>(i % 97) * 3;
      std::string text = std::to_string(i) + " " + std::string(len, 'x');
      if (i % 2 == 0) {
        cap.OnStdout(text);
      } else {
        cap.OnStderr(text);
      }
    }
    const std::string logs = cap.TakeLogs();
    const std::string full = fullText(seen);
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.lines)) << c.name;  // the sink sees every line
    Dropped d = FindDropped(logs);
    ASSERT_NE(d.at, std::string::npos) << c.name;
    // Head and tail are exact pieces of the whole text, and with the dropped part they make it up.
    const std::string head = logs.substr(0, d.at);
    const std::string tail = logs.substr(d.at + d.size);
    EXPECT_TRUE(full.starts_with(head)) << c.name;
    EXPECT_TRUE(full.ends_with(tail)) << c.name;
    EXPECT_EQ(head.size() + d.bytes + tail.size(), full.size()) << c.name;
    const auto count = [](const std::string& s) { return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n')); };
    EXPECT_EQ(count(head) + d.lines + count(tail), static_cast<uint64_t>(c.lines)) << c.name;
    const size_t tail_budget = std::min<size_t>(1 << 20, static_cast<size_t>(c.bound) / 2);
    EXPECT_LE(head.size(), static_cast<size_t>(c.bound) - tail_budget) << c.name;
    // The tail is within its budget, unless the newest line alone is larger.
    EXPECT_TRUE(tail.size() <= tail_budget || count(tail) == 1) << c.name;
    EXPECT_TRUE(tail.ends_with(std::to_string(c.lines - 1) + " " + std::string(c.line_len != 0 ? c.line_len : ((c.lines - 1) % 97) * 3, 'x') + "\n")) << c.name;
  }
}

}  // namespace
}  // namespace pellora::runner
