#pragma once
// Content-type sniffing by the WHATWG MIME Sniffing algorithm: its signature table, then its
// text-versus-binary rule.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::runner {

// Only the first kSniffLen bytes are considered.
inline constexpr size_t kSniffLen = 512;

// Always returns a valid MIME type: "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace pellora::runner
