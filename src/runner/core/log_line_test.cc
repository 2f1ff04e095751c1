#include "runner/core/log_line.h"

#include <gtest/gtest.h>

namespace pellora::runner {
namespace {

TEST(LogLineJson, KeysInOrderWithUTCNanosecondTime) {
  const struct {
    int64_t ns;
    const char* time;
  } cases[] = {
      {1'797'304'516'123'456'789, "2026-12-15T03:15:16.123456789Z"},
      {1'797'304'516'100'000'000, "2026-12-15T03:15:16.1Z"},
      {1'797'304'516'000'000'000, "2026-12-15T03:15:16Z"},
  };
  for (const auto& c : cases) {
    const LogLine l{SysTime(Duration(c.ns)), "stderr", "a <b> & \"c\""};
    EXPECT_EQ(DumpJson(LogLineJson(l)),
              std::string(R"({"time":")") + c.time + R"(","stream":"stderr","text":"a <b> & \"c\""})");
  }
  // Output bytes that are not UTF-8 still give a valid document.
  const LogLine bad{SysTime{}, "stdout", "\xff\xfe"};
  EXPECT_EQ(DumpJson(LogLineJson(bad)), "{\"time\":\"1970-01-01T00:00:00Z\",\"stream\":\"stdout\",\"text\":\"\ufffd\ufffd\"}");
}

}  // namespace
}  // namespace pellora::runner
