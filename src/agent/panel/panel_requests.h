#pragma once
// The panel API's request bodies: each decodes to its record or to the error text the panel
// answers 400 with. Kept apart from the server so they can be fuzzed alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runner/core/wire.h"

namespace pellora::agent {

struct PanelActionRequest {
  std::string action;  // as sent; the server trims and lower-cases it
  std::string target;
};

// {"action": ..., "target": ...}, both optional strings; anything else: "invalid action payload".
Result<PanelActionRequest> DecodePanelActionRequest(std::string_view body);
// {"concurrency": N}: N, or nullopt when absent; other members are ignored.
Result<std::optional<int64_t>> DecodePanelConfigRequest(std::string_view body);
// The join bootstrap a signed-in console posts to the tray-connect callback: strict members
// (also inside "runnerDefaults"), texts trimmed.
Result<runner::AgentJoinBootstrap> DecodeTrayConnectRequest(std::string_view body);

}  // namespace pellora::agent
