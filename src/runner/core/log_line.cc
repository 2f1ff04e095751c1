/*
 * Turns captured output lines into JSON along two paths that have to agree, so a key added,
 * dropped or moved in one must change in the other.
 */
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

std::string EncodeLogPushBody(std::span<const LogLine> lines, bool done) {
  size_t size = 32;
  // 64 bytes hold one line's 34 of keys and punctuation and a time of up to 30; escapes can need
  // more, and the string then just grows.
  for (const auto& l : lines) size += l.Text.size() + l.Stream.size() + 64;
  std::string out;
  out.reserve(size);
  out.append("{\"lines\":[");
  for (size_t i = 0; i < lines.size(); ++i) {
    const LogLine& l = lines[i];
    out.append(i == 0 ? "{\"time\":\"" : ",{\"time\":\"");
    AppendRFC3339Nano(out, l.Time);
    out.append("\",\"stream\":");
    AppendJsonString(out, l.Stream);
    out.append(",\"text\":");
    AppendJsonString(out, l.Text);
    out.push_back('}');
  }
  out.append(done ? "],\"done\":true}" : "],\"done\":false}");
  return out;
}

}  // namespace pellora::runner
