// Duration text, URLs and query strings: what the configuration, the control plane's handshake
// paths and the webhook read from outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"

using namespace pellora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = ParseDuration(in)) (void)FormatDuration(*d);
  (void)ParseInt64(in);
  if (auto t = ParseRFC3339(in)) (void)FormatRFC3339Nano(*t);

  if (auto u = ParseURL(in)) {
    (void)u->String();
    (void)u->RequestURI();
    (void)u->Query();
    (void)u->Hostname();
    (void)u->Port();
  }
  (void)RedactedURL(in);
  if (auto q = ParseQuery(in)) (void)EncodeQuery(*q);
  (void)PathUnescape(in);
  (void)QueryUnescape(in);
  (void)PathEscape(in);
  return 0;
}
