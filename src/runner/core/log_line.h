#pragma once
#include <span>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace pellora::runner {

// One captured output line of an attempt.
struct LogLine {
  SysTime Time;        // UTC
  std::string Stream;  // "stdout" or "stderr"
  std::string Text;    // without the line end
};

// {"time": RFC 3339 with up to nine fractional digits, "stream", "text"}
OrderedJson LogLineJson(const LogLine& l);

// The body of one log push, {"lines": [LogLineJson...], "done": done}, written straight into the
// text: the same bytes as dumping the JSON value, at a fraction of its cost on big logs.
std::string EncodeLogPushBody(std::span<const LogLine> lines, bool done);

}  // namespace pellora::runner
