// Retry-After as a header (seconds or an HTTP date) and as "retryAfterSeconds" in an error body,
// read against a "now" the input also chooses, so dates near either end of time are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runner/core/client.h"

using namespace pellora;
using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t nowNanos = 1'700'000'000'000'000'000;
  if (size > 8 && data[0] == '!') {
    std::memcpy(&nowNanos, data + 1, 8);
    data += 9;
    size -= 9;
  }
  const SysTime now{Duration(nowNanos)};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (parseRetryAfterHeader(in, now) < Duration::zero()) __builtin_trap();  // never a negative delay
  (void)ParseHTTPDate(in);

  HttpResponse resp;
  resp.status = 429;
  resp.body = std::string(in);
  (void)NewHTTPStatusError("poll", &resp, now);
  resp.headers.Set("Retry-After", std::string(in.substr(0, in.find_first_of("\r\n", 0))));
  resp.body.clear();
  (void)NewHTTPStatusError("poll", &resp, now);
  return 0;
}
