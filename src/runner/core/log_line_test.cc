/*
 * Checks the JSON of a captured line against literal text, then uses that JSON value as the
 * reference for the push body that is appended by hand. A mistake made alike in both would pass
 * the second test and show only in the first.
 */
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
  // Each of the two bad bytes becomes its own U+FFFD, and the zero time prints without a fraction.
  EXPECT_EQ(DumpJson(LogLineJson(bad)),
            "{\"time\":\"1970-01-01T00:00:00Z\",\"stream\":\"stdout\",\"text\":\"\ufffd\ufffd\"}");
}

TEST(EncodeLogPushBody, SameBytesAsTheJsonValue) {
  const std::vector<LogLine> lines = {
      {SysTime(Duration(1'797'304'516'123'456'789)), "stdout", "plain"},
      {SysTime(Duration(1'797'304'516'000'000'000)), "stderr", "quote \" tab \t <b> & caf\xc3\xa9"},
      {SysTime{}, "stdout", "\xff not utf-8 \x01"},
      {SysTime(Duration(1'797'304'517'000'000'001)), "stdout", ""},
  };
  // No lines gives an empty array, one line needs no comma, and the full list adds commas, escapes
  // and bad UTF-8.
  for (size_t n : {size_t{0}, size_t{1}, lines.size()}) {
    for (bool done : {false, true}) {
      OrderedJson list = OrderedJson::array();
      for (size_t i = 0; i < n; ++i) list.push_back(LogLineJson(lines[i]));
      const OrderedJson want = {{"lines", list}, {"done", done}};
      EXPECT_EQ(EncodeLogPushBody(std::span(lines).first(n), done), DumpJson(want)) << n << " lines, done " << done;
    }
  }
}

}  // namespace
}  // namespace pellora::runner
