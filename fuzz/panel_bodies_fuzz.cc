// The panel API's request bodies (action, config, tray-connect join bootstrap) as a browser or a
// console posts them: any bytes decode to a record or an error; decoded texts come back trimmed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/panel/panel_requests.h"
#include "base/text.h"

using namespace pellora;
using namespace pellora::agent;

namespace {
void CheckTrimmed(std::string_view s) {
  if (TrimSpace(s).size() != s.size()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)DecodePanelActionRequest(body);
  (void)DecodePanelConfigRequest(body);
  if (auto b = DecodeTrayConnectRequest(body)) {
    for (std::string_view s : {std::string_view(b->RunnerToken), std::string_view(b->ProjectID),
                               std::string_view(b->ControlPlaneURL), std::string_view(b->FirebaseCustomToken),
                               std::string_view(b->RunnerDefaults.PoolName),
                               std::string_view(b->RunnerDefaults.ExecutionMode)}) {
      CheckTrimmed(s);
    }
  }
  return 0;
}
