#include "runner/core/log_line.h"

#include "base/text.h"

namespace pellora::runner {

OrderedJson LogLineJson(const LogLine& l) {
  OrderedJson j = OrderedJson::object();
  j["time"] = FormatRFC3339Nano(l.Time);
  j["stream"] = l.Stream;
  j["text"] = l.Text;
  return j;
}

}  // namespace pellora::runner
