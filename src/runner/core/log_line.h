#pragma once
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

}  // namespace pellora::runner
