// The work-signal event stream as the subscriber reads it: bytes split into lines in chunks the
// input chooses, each line read against the running event name, data decoded as the subscriber
// decodes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/signals/sse_subscriber.h"

using namespace pellora;
using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the line limit and chunk size so both reach their edges.
  size_t maxLine = 2 + (size > 0 ? data[0] % 64 : 0) * 4;
  size_t chunk = 1 + (size > 1 ? data[1] % 16 : 0);
  if (size > 2) in.remove_prefix(2);

  static const SSESignalSubscriber* filter = [] {
    Config cfg;
    cfg.RunnerProjectID = "p1";
    return new SSESignalSubscriber(cfg, nullptr);
  }();

  SSELineSplitter lines(maxLine);
  std::string event;
  auto onLine = [&](std::string_view line) {
    if (line.size() > maxLine) __builtin_trap();  // the limit holds for every line handed out
    SSELine l = ReadSSELine(line, event);
    if (!l.has_data) return;
    if (l.event == "work_available") (void)filter->shouldAcceptWorkSignal(l.data);
    if (l.event == "attempt_canceled") (void)DecodeSSECancelEvent(l.data);
  };
  for (size_t off = 0; off < in.size(); off += chunk) {
    if (!lines.Feed(in.substr(off, chunk), onLine)) return 0;
  }
  lines.Finish(onLine);
  return 0;
}
