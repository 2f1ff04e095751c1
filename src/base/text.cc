#include "base/text.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>

#include "base/utf8.h"

namespace pellora {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The quoting the duration parser uses in its messages: every non-ASCII or control byte as \xNN.
std::string DurationQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) { return Error("time: invalid duration " + DurationQuote(orig)); }

// One above the largest int64, so ParseDuration can hold the magnitude of the most negative
// duration before it applies the sign.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Returns 0 for an unknown unit, which the caller must rule out before dividing by the result. The
// micro prefix is accepted both as U+00B5 and as the Greek letter U+03BC.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


struct Civil {
  int64_t year;
  unsigned month, day;
};

// Takes days since 1970-01-01. The shift moves day 0 to 0000-03-01, so a leap day falls at the end
// of its counting year. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1,
// month 1 and, after the January correction, 1970.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  // Division truncates towards zero, so a negative z is lowered first to get the floor; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity, where plain division would round towards zero: FloorDiv(-1,
// 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Writes v (0 <= v < 10^width) as exactly `width` digits.
char* PutDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// "YYYY-MM-DDThh:mm:ss" of wall-clock seconds; returns the end.
char* PutDateTime(char* p, int64_t wall_sec) {
  // The floor keeps sod within 0 to 86399 before 1970 too: -1 gives day -1 and second 86399,
  // printed as 1969-12-31T23:59:59.
  const int64_t days = FloorDiv(wall_sec, 86400);
  const int64_t sod = wall_sec - days * 86400;
  const Civil c = CivilFromDays(days);
  int64_t year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year > 9999) {
    char tmp[24];
    // Digits come out lowest first, so they are collected in tmp and copied back in reverse.
    int n = 0;
    while (year > 0) {
      tmp[n++] = static_cast<char>('0' + year % 10);
      year /= 10;
    }
    while (n > 0) *p++ = tmp[--n];
  } else {
    p = PutDigits(p, year, 4);
  }
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, sod / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, sod / 60 % 60, 2);
  *p++ = ':';
  return PutDigits(p, sod % 60, 2);
}

// ".123" with trailing zeros dropped; nothing for zero.
char* PutFraction(char* p, int64_t nanos) {
  // Besides printing nothing, this guards the loop below, which would never end on zero.
  if (nanos == 0) return p;
  *p++ = '.';
  // Each dropped zero also narrows the field, and PutDigits restores the leading zeros: 5,000,000
  // ns becomes 5 in a field of 3, written as ".005".
  int len = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --len;
  }
  return PutDigits(p, nanos, len);
}

// "Z" for a zero offset, else "+hh:mm" (seconds of historic offsets dropped).
char* PutZone(char* p, int64_t offset_sec) {
  if (offset_sec == 0) {
    *p++ = 'Z';
    return p;
  }
  // Whole minutes are taken before the sign is split off: -19800 s is -330 minutes, written as
  // "-05:30".
  int64_t zone_min = offset_sec / 60;
  if (zone_min < 0) {
    *p++ = '-';
    zone_min = -zone_min;
  } else {
    *p++ = '+';
  }
  p = PutDigits(p, zone_min / 60 % 100, 2);
  *p++ = ':';
  return PutDigits(p, zone_min % 60, 2);
}

// nanos always ends up within 0 to 999,999,999, as PutFraction needs: -1 ns splits into second -1
// and 999,999,999 ns.
void SplitTime(SysTime t, int64_t& sec, int64_t& nanos) {
  const int64_t ns = t.time_since_epoch().count();
  sec = FloorDiv(ns, 1'000'000'000);
  nanos = ns - sec * 1'000'000'000;
}

// localtime_r takes a process-wide lock and the log path asks about the same second over and
// over, so each thread keeps its last answer, already rendered. The key includes the zone
// names and offset so that a tzset() to another zone is noticed.
struct LocalSecond {
  // No second taken from a nanosecond SysTime can equal this value, so a thread's first lookup
  // always misses.
  int64_t sec = std::numeric_limits<int64_t>::min();
  // Addresses copied from tzname; they are compared but never read through.
  const char* name0 = nullptr;
  const char* name1 = nullptr;
  long tz = 0;
  char date_time[32];  // local "YYYY-MM-DDThh:mm:ss"
  // The text buffers have no terminating NUL, so only the stored lengths say how much to copy.
  size_t date_time_len = 0;
  char zone[8];  // "Z" or "+hh:mm"
  size_t zone_len = 0;
};

// The reference points at the calling thread's cache and its contents change on that thread's next
// miss, so copy what is needed before looking up another second.
const LocalSecond& LookupLocal(int64_t sec) {
  thread_local LocalSecond cache;
  if (cache.sec == sec && cache.name0 == tzname[0] && cache.name1 == tzname[1] && cache.tz == timezone) {
    return cache;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  long off = 0;
  // If the conversion fails, the offset stays 0 and the second is rendered as UTC with "Z".
  if (localtime_r(&tt, &tm) != nullptr) off = tm.tm_gmtoff;
  // localtime_r may have initialised the zone just now: read the key after it.
  cache.sec = sec;
  cache.name0 = tzname[0];
  cache.name1 = tzname[1];
  cache.tz = timezone;
  // Shifting the seconds by the offset lets the UTC calendar code produce the local wall-clock
  // time.
  cache.date_time_len = static_cast<size_t>(PutDateTime(cache.date_time, sec + off) - cache.date_time);
  cache.zone_len = static_cast<size_t>(PutZone(cache.zone, off) - cache.zone);
  return cache;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be within 1 to 12, since it indexes the table directly.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Decides whether Quote() copies a code point as it is or escapes it. This is a list of
// exclusions: a code point outside the ranges below counts as printable, even if it is unassigned.
bool Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  // Spaces other than U+0020, format characters, separators, private use and noncharacters.
  if (r == 0xA0 || r == 0xAD || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E ||
      r == 0x3000 || r == 0xFEFF)
    return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  // Surrogates and the private use area are adjacent, so one range covers both.
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

// Howard Hinnant's civil-calendar conversion (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Inverse of CivilFromDays. January and February count as months 10 and 11 of the previous year,
  // so the leap day comes last and does not shift other months.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are renumbered from March = 0; the -3 wraps in unsigned arithmetic, but the sum comes
  // out right. The formula gives the days before each month: 0 for March, 31 for April, 61 for
  // May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Sums number-and-unit pairs as an unsigned magnitude and applies the sign last. "1h30m" adds
// 3,600,000,000,000 and 1,800,000,000,000. Units may come in any order and may repeat.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" and "+0"
  // pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 + 9 cannot wrap around uint64 and slip past the
      // second check.
      if (v > kMaxMagnitude / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction: keeps as many digits as fit, ignores the rest.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Surplus digits are still consumed, so that the unit is found after them, but neither f
        // nor scale changes any more.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A lone point is refused, while "1.s" and ".5s" each have digits on one side and pass.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // The unit runs up to the next digit or point, so in "1h30m" the first one is "h".
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(Error("time: missing unit in duration " + DurationQuote(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + DurationQuote(u) + " in duration " + DurationQuote(orig)));
    }
    // Tested by division because the product itself could wrap.
    if (v > kMaxMagnitude / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, which adds 500,000,000. The cast drops anything below
      // a nanosecond, so "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return Fail(InvalidDuration(orig));
  }
  // Negated while unsigned, so a magnitude of 2^63 becomes the smallest int64; the same magnitude
  // without a minus sign is refused below.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes v/10^prec's fraction (trailing zeros and a bare point dropped) before buf[w]; returns
// the new start and leaves the integer part in v.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Turns true at the lowest nonzero digit and stays true, so only trailing zeros are skipped.
  // With v = 1500 and prec = 3 it writes ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes backwards and ends at the returned index. Zero needs its own case because the loop would
// write no digit.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Under one second a single unit is used, ns, µs or ms; from there on hours and minutes lead the
// seconds, and inner zeros are kept, so 3600 s prints as "1h0m0s". The longest result, for the
// smallest int64, is 25 characters and fits in buf.
std::string FormatDuration(Duration dur) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t d = dur.count();
  const bool neg = d < 0;
  // Negating after the conversion to unsigned is defined even for the smallest int64, whose
  // magnitude does not fit in int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  if (u < 1'000'000'000) {
    int prec = 0;
    // Text grows towards the front, so the final letter of the unit goes in first and its prefix
    // after it.
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 5,400,500,000,000 ns it writes ".5" and u becomes 5400, then
    // 90 minutes, then 1 hour: "1h30m0.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Renders in UTC: the zero offset makes PutZone write "Z".
void AppendRFC3339Nano(std::string& out, SysTime t) {
  int64_t sec = 0, nanos = 0;
  SplitTime(t, sec, nanos);
  char buf[64];
  char* p = PutDateTime(buf, sec);
  p = PutFraction(p, nanos);
  p = PutZone(p, 0);
  out.append(buf, p);
}

std::string FormatRFC3339Nano(SysTime t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

void AppendRFC3339NanoLocal(std::string& out, SysTime t) {
  int64_t sec = 0, nanos = 0;
  SplitTime(t, sec, nanos);
  // Only the fraction differs between times within one second, so it is written fresh between the
  // cached date and zone.
  const LocalSecond& l = LookupLocal(sec);
  char buf[64];
  char* p = std::copy_n(l.date_time, l.date_time_len, buf);
  p = PutFraction(p, nanos);
  p = std::copy_n(l.zone, l.zone_len, p);
  out.append(buf, p);
}

std::string FormatRFC3339NanoLocal(SysTime t) {
  std::string out;
  AppendRFC3339NanoLocal(out, t);
  return out;
}

// Moves pos through the text field by field and requires that nothing is left over. The form is
// strict: capital "T" and "Z", two-digit fields, and no leap second, since 60 is out of range.
Result<SysTime> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Error("parsing time " + Quote(s) + " as RFC 3339: " + std::string(why)));
  };
  size_t pos = 0;
  // Reads exactly width digits; on failure neither pos nor out changes.
  auto num = [&](size_t width, int64_t& out) {
    if (pos + width > s.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!IsDigit(s[pos + i])) return false;
      v = v * 10 + (s[pos + i] - '0');
    }
    out = v;
    pos += width;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day)) {
    return fail("want a date YYYY-MM-DD");
  }
  if (!lit('T')) return fail("want \"T\" after the date");
  if (!num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) {
    return fail("want a time hh:mm:ss");
  }
  // The month is checked before the day because DaysIn uses it as an array index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nanos = 0;
  if (lit('.')) {
    size_t digits = 0;
    // Weight of the first fraction digit: ".25" gives 2 * 100,000,000 + 5 * 10,000,000 =
    // 250,000,000. Digits after the ninth are consumed but ignored.
    int64_t scale = 100'000'000;
    while (pos < s.size() && IsDigit(s[pos])) {
      if (digits < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail("want digits after the decimal point");
  }
  int64_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!num(2, oh) || !lit(':') || !num(2, om)) return fail("want a zone offset ±hh:mm");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (neg) offset = -offset;
  } else {
    return fail("want \"Z\" or a zone offset");
  }
  if (pos != s.size()) return fail("extra text after the time");
  // The written time is local to its zone, so subtracting the offset gives UTC: 12:00:00+02:00
  // becomes 10:00:00Z.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The margin of one second at each end leaves room for nanos, so the multiplication and addition
  // below cannot overflow.
  if (secs > kMaxSec - 1 || secs < -kMaxSec + 1) return fail("time out of range");
  return SysTime(Duration(secs * 1'000'000'000 + nanos));
}

// Returns a view into s, so the result lives no longer than the text it was cut from.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const auto r = utf8::Decode(s, start);
    // A replacement rune of size 1 marks an invalid byte, which is text to keep, not space.
    if (!utf8::IsSpace(r.r) || (r.r == utf8::kRuneError && r.size == 1)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last rune: back over at most three continuation bytes.
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    const auto r = utf8::Decode(s, b);
    if (b + r.size != end) break;  // not one well-formed rune: not a space
    if (!utf8::IsSpace(r.r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Changes ASCII letters only; bytes of multi-byte UTF-8 sequences are all above 0x7F and pass
// through.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds ASCII letters only, which never changes a length, so texts of different sizes cannot
// match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }

// With a separator, empty pieces are kept: "a,,b" on "," gives "a", "" and "b", and empty text
// gives one empty piece. With an empty separator, empty text gives no pieces.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Each UTF-8 sequence (or invalid byte) on its own.
    for (size_t i = 0; i < s.size();) {
      const auto r = utf8::Decode(s, i);
      out.emplace_back(s.substr(i, r.size));
      i += r.size;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Splits on runs of space and never returns an empty piece: "  a b " gives "a" and "b", and blank
// text gives an empty vector.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // npos means that no field is open.
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    const auto r = utf8::Decode(s, i);
    const bool space = utf8::IsSpace(r.r) && !(r.r == utf8::kRuneError && r.size == 1);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += r.size;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The empty case is separate because size() - 1 would wrap around.
  size_t n = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const auto& p : parts) n += p.size();
  out.reserve(n);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Keeps printable text readable and escapes the rest. A properly encoded U+FFFD decodes with size
// 3 and is copied, while an invalid byte has size 1 and is written as \xNN.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto [r, size] = utf8::Decode(s, i);
    if (r == utf8::kRuneError && size == 1) {
      const auto c = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      i += size;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (Printable(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            out.push_back(kLowerHex[(r >> 4) & 0xF]);
            out.push_back(kLowerHex[r & 0xF]);
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
          } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
          }
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars takes "-" but not "+"; one sign only, so "+-5" stays malformed.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return std::nullopt;
  }
  if (b == e) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be one number in range: "12x" stops before the end, and a value too large
  // for int64 sets ec.
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The classic locale keeps '.' the decimal point even when the process has set another one;
  // from_chars would too, but Apple's libc++ has none for double.
  std::istringstream in{std::string(s)};
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (in.fail() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace pellora
