// Token answers of the security-token service, service-account impersonation and the OAuth
// token endpoint: whatever expiry a peer claims, the token's lifetime stays within bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/signals/credentials.h"

using namespace pellora;
using namespace pellora::runner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const FakeClock clock(SysTime{Duration(1'700'000'000'000'000'000)});
  const SysTime now = clock.Now();
  auto inBounds = [&](const Result<OAuthToken>& t) {
    if (t && (t->Expiry < now || t->Expiry > now + kMaxTokenLifetime)) __builtin_trap();
  };
  inBounds(DecodeSTSTokenAnswer(body, now));
  inBounds(DecodeGenerateAccessTokenAnswer(body, now));
  inBounds(DecodeAccessToken(HttpResponse{.status = 200, .body = std::string(body)}, clock));
  return 0;
}
