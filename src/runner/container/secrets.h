#pragma once
// The secrets volume: one file per secret (mode 400), written by a short-lived busybox container.
// Names and values reach the writer as a tar stream on its standard input, never as shell text
// or command-line arguments.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pellora::runner {

// Every "/" becomes "_", then every ".." becomes "_".
std::string sanitizeSecretName(std::string_view name);

// A sanitised name that cannot be one file at the top of the volume ("", ".", a NUL byte) is
// an error naming it; values are never part of an error.
Status ValidateSecretName(std::string_view sanitized);

// The tar stream the writer extracts: one regular file per secret, named after the sanitised
// name, holding the value and one newline, mode 0400, owner root. Later entries win when two
// names sanitise alike.
Result<std::string> BuildSecretsArchive(const std::map<std::string, std::string>& secrets, SysTime mtime);

// The writer's fixed script: extracts the archive from standard input into /secrets.
extern const char* const kSecretsWriterScript;

// "volume create" arguments: a plain volume, or memory-backed (tmpfs) with or without the
// 10 MB size option; labelled for the agent with this identity (empty: no label).
std::vector<std::string> SecretsVolumeCreateArgs(const std::string& volume, bool memory_backed, bool size_limit,
                                                 std::string_view agent_identity = {});

// Whether a failed create was the engine refusing the size option (Podman without project quota).
bool engineRefusedSizeOption(std::string_view error_text);

// Every secrets volume, and the holder container that keeps it mounted, is named this prefix and
// a random suffix; the disk manager sweeps by it.
inline constexpr const char* kSecretsVolumePrefix = "px-secrets-";

// How long the holder container keeps a memory-backed volume mounted when the agent dies before
// cleaning up.
inline constexpr const char* kSecretsHolderSeconds = "86400";

}  // namespace pellora::runner
