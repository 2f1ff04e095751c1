#pragma once
// The label every container and volume the agent makes carries, so that its clean-ups remove
// only what this agent made and never the user's own containers and volumes, nor another
// agent's on the same engine.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellora::runner {

// On everything the agent makes; the value tells two agents on one engine apart.
inline constexpr const char* kAgentLabel = "io.pellora.agent";
// Also on the volumes that are made for attempts and are disposable once unused (secrets,
// workspace); cache volumes lack it, so the periodic volume prune spares them. The engines
// join two label filters with "or" (Podman) or "and" (Docker), so each prune filters on one.
inline constexpr const char* kAgentPrunableLabel = "io.pellora.agent.prunable";

// A stable short name for the agent with this state directory: 12 hex digits of the SHA-256 of
// its absolute path, so the label carries no path.
std::string AgentIdentity(std::string_view state_dir);

// "--label" arguments for a container or volume of the agent with this identity; prunable adds
// the second label. Nothing for an empty identity.
std::vector<std::string> AgentLabelArgs(std::string_view identity, bool prunable = false);
// "label=io.pellora.agent=<identity>" and "label=io.pellora.agent.prunable=<identity>".
std::string AgentLabelFilter(std::string_view identity);
std::string AgentPrunableFilter(std::string_view identity);

// Whether a failed "volume rm" was the engine refusing a volume that a container still uses.
bool VolumeInUse(const Error& err);

using EngineRunFunc = std::function<Status(const Context&, const std::vector<std::string>&)>;

// Makes the named volume with the agent's labels unless it exists already (then it is left as it
// is: it may not be ours). A creation that lost a race with another creator is no failure.
Status EnsureAgentVolume(const Context& ctx, const EngineRunFunc& run, const std::string& name,
                         std::string_view identity, bool prunable);
// The creation alone, for a caller that has just seen the volume missing: one that another
// creator made meanwhile (Podman refuses a second create of a name) counts as made.
Status CreateAgentVolume(const Context& ctx, const EngineRunFunc& run, const std::string& name,
                         std::string_view identity, bool prunable);

}  // namespace pellora::runner
