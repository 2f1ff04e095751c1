/*
 * Checks the text helpers with tables of inputs and wanted results, naming the failing input in
 * the message. Durations and times are tested in both directions: the formatting loops parse the
 * text again and compare it with the starting value. Parser errors are compared as message text,
 * so their wording and quoting are fixed here too. The local time test changes the process's TZ
 * variable, which its fixture puts back.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>

namespace pellora {
namespace {

// The ends of the duration range in nanoseconds. The magnitude of kMin is one more than kMax, so
// it does not fit in a positive int64_t and needs its own cases.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Units need not run from large to small. 9007199254740993 is 2^53 + 1, the first whole number a
// double cannot hold, so this row fails if whole parts pass through floating point. Long fractions
// fix the rounding: 0.830103483285477580700h is about 2988.3725398277 s, and the wanted 49m plus
// 48'372'539'827 ns drops the part of a nanosecond.
TEST(ParseDuration, AcceptsGoDurationTexts) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"1478s", 1478'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 15 * 60'000'000'000},
      {"16h", 16 * 3'600'000'000'000},
      {"3h30m", 210 * 60'000'000'000},
      {"10.5s4m", 4 * 60'000'000'000 + 10'500'000'000},
      {"-2m3.4s", -(2 * 60'000'000'000 + 3'400'000'000)},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 20 * 60'000'000'000},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6 * 60'000'000'000},
      {"0.830103483285477580700h", 49 * 60'000'000'000 + 48'372'539'827},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // ASSERT leaves the test when parsing failed, so the next line cannot read a value that is not
    // there.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

// The limits are passed by one step: 9223372036854775808ns fails, while the same digits with a
// minus sign are accepted above. A blank after the number counts as part of the unit. Valid UTF-8
// such as the micro sign is shown here as \xNN bytes, unlike in the Quote test below.
TEST(ParseDuration, RejectsWithGoMessages) {
  // The row "\xff" "ff" needs two literals, because a hex escape swallows the hex digits that
  // follow it.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2m5x", R"(time: unknown unit "x" in duration "2m5x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"5\"s\\", R"(time: unknown unit "\"s\\" in duration "5\"s\\")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want) << c.in;
  }
}

// Leading zero units are left out, but lower ones stay once a larger one is shown, so 600 s is
// 10m0s. 18'367'001'000'000 ns is 5 h (18'000 s), 6 min (360 s) and 7.001 s.
TEST(FormatDuration, CompactForm) {
  const struct {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {12, "12ns"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {2'200'000, "2.2ms"},
      {500'000'000, "500ms"},
      {2'500'000'000, "2.5s"},
      {3'300'000'000, "3.3s"},
      {30'000'000'000, "30s"},
      {90'000'000'000, "1m30s"},
      {600'000'000'000, "10m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {-5'000'000'000, "-5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.in)), c.want) << c.in;
    // Every formatted text parses back to the same value.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.in) << c.want;
  }
}

SysTime At(int64_t ns) { return SysTime(Duration(ns)); }

// 2026-12-15T03:15:16Z
constexpr int64_t kDec15 = 1'797'304'516;
// 2026-07-01T12:00:00Z
constexpr int64_t kJul1 = 1'782'907'200;

// Minus one nanosecond belongs to the second before the epoch, as second -1 plus 999'999'999 ns,
// so the split must round down and not towards zero. The 29 February rows cover an ordinary leap
// year and 2000, a century year divisible by 400.
TEST(RFC3339, FormatsUTCWithTrimmedFraction) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {kDec15 * 1'000'000'000 + 123'456'789, "2026-12-15T03:15:16.123456789Z"},
      {kDec15 * 1'000'000'000 + 120'000'000, "2026-12-15T03:15:16.12Z"},
      {1'709'164'800LL * 1'000'000'000, "2024-02-29T00:00:00Z"},
      {951'782'400LL * 1'000'000'000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(At(c.ns)), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Text();
    EXPECT_EQ(back->time_since_epoch().count(), c.ns) << c.want;
  }
}

// Sets TZ for one test and puts the old value back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer. No value in saved_
    // means TZ was unset, which differs from set but empty.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  // Runs even after a failed ASSERT in the test body, so the changed zone does not reach later
  // tests.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // tzset makes the C library take over the new TZ value.
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// POSIX zone texts count hours west of Greenwich, so their sign is the reverse of the printed one:
// CET-1 prints +01:00. With <-0330>3:30, 03:15:16Z becomes 23:45:16 on the day before, so the date
// has to move as well.
TEST_F(LocalZone, FormatsLocalOffset) {
  const SysTime winter = At(kDec15 * 1'000'000'000 + 123'456'789);
  const SysTime summer = At(kJul1 * 1'000'000'000);
  const struct {
    const char* tz;
    SysTime t;
    const char* want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2026-12-15T04:15:16.123456789+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2026-07-01T14:00:00+02:00"},
      {"UTC0", winter, "2026-12-15T03:15:16.123456789Z"},
      {"<-0330>3:30", winter, "2026-12-14T23:45:16.123456789-03:30"},
      // The same instant again after a zone change: nothing stale may be reused.
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2026-12-15T04:15:16.123456789+01:00"},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    const std::string got = FormatRFC3339NanoLocal(c.t);
    EXPECT_EQ(got, c.want) << c.tz;
    auto back = ParseRFC3339(got);
    ASSERT_TRUE(back.has_value()) << got;
    EXPECT_EQ(*back, c.t) << got;
  }
}

// The offset is subtracted to reach UTC: 04:15:16+01:00 is 03:15:16Z, and 22:45:16-04:30 on the
// 14th is 03:15:16Z on the 15th.
TEST(RFC3339, ParsesOffsetsAndFractions) {
  const int64_t base = kDec15 * 1'000'000'000;
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"2026-12-15T03:15:16Z", base},
      {"2026-12-15T04:15:16+01:00", base},
      {"2026-12-14T22:45:16-04:30", base},
      {"2026-12-15T03:15:16.5Z", base + 500'000'000},
      {"2026-12-15T03:15:16.000000001Z", base + 1},
      {"2026-12-15T03:15:16.1234567891234Z", base + 123'456'789},  // digits past nine dropped
      {"2026-12-15T03:15:16.000Z", base},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->time_since_epoch().count(), c.want) << c.in;
  }
}

// Days are checked against the month and year, second 60 is refused, an offset needs its colon,
// and T and Z must be capitals.
TEST(RFC3339, RejectsMalformedTimes) {
  const char* cases[] = {
      "",
      "garbage",
      "2026-12-15",
      "2026-12-15 03:15:16Z",
      "2026-12-15T03:15:16",
      "2026-12-15T03:15:16.Z",
      "2026-12-15T03:15:16Z trailing",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",
      "2026-12-15T03:15:16+0100",
      "2026-12-15T03:15:16+25:00",
      "2026-12-15t03:15:16z",
      "9999-12-31T23:59:59Z",  // beyond the nanosecond range
  };
  for (const char* in : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    // The reason after this prefix is left open, so its wording may change without breaking the
    // test.
    EXPECT_TRUE(t.error().Text().starts_with("parsing time " + Quote(in) + " as RFC 3339: ")) << t.error().Text();
  }
}

// Trimming from the right must recognise whole sequences: C2 85 is the space U+0085, but in x C2
// 85 85 the last byte stands alone and stops the trimming.
TEST(TrimSpace, TrimsASCIIAndUnicodeSpaceOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t a b \r\n", "a b"},
      {"\u0085\u00a0x\u3000", "x"},
      {"\u2000\u1680x y\u200a\u2028\u2029\u202f\u205f", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},
      {" x\xc2", "x\xc2"},                // a cut-off sequence is not a space
      {"x\xc2\x85\x85 ", "x\xc2\x85\x85"},  // nor is a stray continuation byte
      {"\xc2\x85", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

// Unlike Split, this yields no empty pieces, and blank text gives an empty list.
TEST(Fields, SplitsAtRunsOfSpace) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"  a b\tc\n", {"a", "b", "c"}},
      {"a\u00a0\u3000b", {"a", "b"}},
      {"\xff \xfe", {"\xff", "\xfe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
}

// With a non-empty separator, n matches give n + 1 pieces, so empty text gives one empty piece.
// With an empty one, the stray byte FF becomes a piece of its own.
TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,c", ","), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a,", ","), (V{"a", ""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a::b::", "::"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("abc", ";"), (V{"abc"}));
  EXPECT_EQ(Split("a\u00e9\xff", ""), (V{"a", "\u00e9", "\xff"}));
  EXPECT_EQ(Join(Split("x=1&y=2", "&"), "&"), "x=1&y=2");
  EXPECT_EQ(Join({}, ","), "");
}

TEST(Quote, EscapesAsPercentQ) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\x01\x7f\x00", 3), R"("\x01\x7f\x00")"},
      {"\xff", R"("\xff")"},
      {"h\u00e9llo \u263a \U0001F600", "\"h\u00e9llo \u263a \U0001F600\""},
      {"\u00a0", R"("\u00a0")"},
      {"\u0080", R"("\u0080")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // an overlong form
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, SmallHelpers) {
  EXPECT_EQ(ToLower("SSE \u00c4 Mixed"), "sse \u00c4 mixed");
  EXPECT_TRUE(HasPrefix("https://x", "https://"));
  EXPECT_FALSE(HasPrefix("http", "https"));
  EXPECT_TRUE(HasSuffix("a/", "/"));
  EXPECT_FALSE(HasSuffix("", "/"));
}

// '@' and '`' differ in bit 0x20 alone, as do '[' and '{'. A comparison that masks this bit
// without checking for letters would call them equal.
TEST(Text, EqualFoldIgnoresASCIICaseOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"TRANSFER-ENCODING", "Transfer-Encoding", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a-b", "a_b", false},
      {"@[`{", "`{@[", false},      // the neighbours of the letter ranges are not letters
      {"\u00c4", "\u00e4", false},  // non-ASCII letters keep their case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace pellora
