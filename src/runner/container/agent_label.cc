/*
 * Derives a short identity for an agent from its state directory and turns it into engine label
 * arguments, prune filters and labelled volumes. Arguments and filters are built from the same
 * label constants and identity string, so a filter finds what was created with that identity.
 * Volume creation goes through the caller's run function, first looking for an existing volume
 * where the caller has not.
 */
#include "runner/container/agent_label.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"

namespace pellora::runner {

std::string AgentIdentity(std::string_view state_dir) {
  std::string dir(TrimSpace(state_dir));
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  // If absolute() fails, the trimmed text itself is hashed. Normalising is lexical, so a symbolic
  // link and its target give two identities.
  if (!ec) dir = p.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return SHA256Hex(dir).substr(0, 12);
}

std::vector<std::string> AgentLabelArgs(std::string_view identity, bool prunable) {
  if (identity.empty()) return {};
  std::vector<std::string> args{"--label", std::string(kAgentLabel) + "=" + std::string(identity)};
  if (prunable) {
    args.push_back("--label");
    args.push_back(std::string(kAgentPrunableLabel) + "=" + std::string(identity));
  }
  return args;
}

std::string AgentLabelFilter(std::string_view identity) {
  return "label=" + std::string(kAgentLabel) + "=" + std::string(identity);
}

std::string AgentPrunableFilter(std::string_view identity) {
  return "label=" + std::string(kAgentPrunableLabel) + "=" + std::string(identity);
}

bool VolumeInUse(const Error& err) {
  // Podman and Docker over Podman: "volume is being used"; Docker: "volume is in use".
  const std::string t = ToLower(err.Text());
  return t.find("being used") != std::string::npos || t.find("in use") != std::string::npos;
}

Status EnsureAgentVolume(const Context& ctx, const EngineRunFunc& run, const std::string& name,
                         std::string_view identity, bool prunable) {
  if (run(ctx, {"volume", "inspect", name})) return {};
  return CreateAgentVolume(ctx, run, name, identity, prunable);
}

Status CreateAgentVolume(const Context& ctx, const EngineRunFunc& run, const std::string& name,
                         std::string_view identity, bool prunable) {
  std::vector<std::string> args{"volume", "create"};
  for (std::string& a : AgentLabelArgs(identity, prunable)) args.push_back(std::move(a));
  args.push_back(name);
  Status st = run(ctx, args);
  // A failed create counts as success if the volume now exists; otherwise the create's own error
  // is returned, not the inspect's.
  if (!st && !ctx.Done() && run(ctx, {"volume", "inspect", name})) return {};
  return st;
}

}  // namespace pellora::runner
