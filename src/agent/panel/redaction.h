#pragma once
// Keeps secrets out of what the desktop shows and copies: URL user info and the configuration's
// token values are removed from every text of a JSON document.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runner/core/config.h"

namespace pellora::agent {

// Replaces a secret value wherever it appears.
inline constexpr const char* kRedacted = "[redacted]";

// The text with the user info ("user:password@") of every URL in it removed.
std::string WithoutURLUserInfo(std::string_view text);

// The configuration's secret values (tokens, join code, keys) that are long enough to find
// safely: shorter ones would blank out ordinary words.
std::vector<std::string> ConfigSecrets(const runner::Config& cfg);

// WithoutURLUserInfo, then every secret replaced by kRedacted.
std::string RedactText(std::string_view text, const std::vector<std::string>& secrets);

// Applies WithoutURLUserInfo and replaces every secret in every string value (and key) of j.
void RedactJson(OrderedJson& j, const std::vector<std::string>& secrets);

}  // namespace pellora::agent
