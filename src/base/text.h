#pragma once
// Text helpers: durations, RFC 3339 times, trimming and case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pellora {

// Duration text: decimal numbers with optional fraction and unit ("ns", "us", "µs", "ms",
// "s", "m", "h"), combinable, optional leading sign, or a bare "0". Errors read
// `time: invalid duration "5x"` / `time: missing unit in duration "5"` / `time: unknown unit "x" in duration "5x"`.
Result<Duration> ParseDuration(std::string_view s);
// Compact form: 1h0m0s, 1m30s, 2.5s, 500ms, 1.5µs, 0s.
std::string FormatDuration(Duration d);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped ("2026-01-02T03:04:05.5Z").
std::string FormatRFC3339Nano(SysTime t);  // UTC, "Z"
void AppendRFC3339Nano(std::string& out, SysTime t);  // the same, appended without allocating
std::string FormatRFC3339NanoLocal(SysTime t);  // local offset, "+01:00" (or "Z" when UTC)
void AppendRFC3339NanoLocal(std::string& out, SysTime t);  // the same, appended (the log's hot path)
// Days from 1970-01-01 to the given civil date (month 1..12, day 1..31).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
// Accepts "Z" or a numeric offset, fraction optional.
Result<SysTime> ParseRFC3339(std::string_view s);

std::string_view TrimSpace(std::string_view s);  // ASCII and Unicode white space at both ends
std::string ToLower(std::string_view s);          // ASCII letters only
bool EqualFold(std::string_view a, std::string_view b);  // equal but for ASCII letter case
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
// Every separator splits (empty pieces kept); an empty separator splits into UTF-8 sequences.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The %q quoting: double quotes with \" \\ \n \t and \xNN escapes for control bytes.
std::string Quote(std::string_view s);

// A decimal integer: an optional single sign, then digits only (no blanks, no "+-5", no
// fraction); nullopt when malformed or outside int64_t.
std::optional<int64_t> ParseInt64(std::string_view s);

// A finite decimal number: an optional '-', digits with an optional '.' fraction (either side may
// be empty, not both), an optional exponent. No '+', blanks, hex, "inf" or "nan"; the decimal
// point is '.' whatever the locale; nullopt when malformed or too large for a double.
std::optional<double> ParseDouble(std::string_view s);

}  // namespace pellora
