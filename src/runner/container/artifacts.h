#pragma once
// Turns the host copy of a task's artifact directory into a list of files with safe relative
// paths, digests and content types, and uploads single files to presigned URLs.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace pellora::runner {

// Directory name the engine's copy may create inside the host artifacts directory.
inline constexpr const char* kArtifactsSubdir = "tarv_artifacts";
inline constexpr size_t kMaxArtifactPathBytes = 512;
inline constexpr size_t kMaxUploadErrorBodyBytes = 8192;

struct LocalArtifact {
  std::string RelPath;   // normalised, slash-separated, at most 512 bytes
  std::string FullPath;  // host path
  int64_t SizeBytes = 0;
  std::string SHA256;  // 64 lowercase hex digits
  std::string ContentType;
};

struct HashAndType {
  std::string SHA256;
  std::string ContentType;
};

// The directory to walk, or "" when there is nothing (missing, not a directory, a symbolic link).
std::string findArtifactsRoot(const std::string& dir);

// Regular files under the root in lexical walk order; symbolic links are neither followed nor
// collected. Any failure discards the whole list.
Result<std::vector<LocalArtifact>> CollectArtifacts(const std::string& dir);

// Errors: "empty path", "invalid path", "path escapes artifact root", "path contains NUL byte",
// "path too long".
Result<std::string> NormalizeArtifactPath(std::string_view rel);

// Does not follow a symbolic link in the last path element.
Result<HashAndType> HashAndContentType(const std::string& path);

// PUTs the file (streamed, Content-Length = size when size >= 0). A status outside 2xx fails with
// "upload: status=N body=\"...\"" carrying at most the first 8192 bytes of the answer.
Status PutFile(const Context& ctx, const HttpClient& client, const std::string& url,
               const std::map<std::string, std::string>& headers, const std::string& content_type,
               const std::string& path, int64_t size);

// How a failed upload is tried again; the defaults are the production values.
struct UploadRetryPolicy {
  int retries = 3;            // tries after the first one
  Duration first_delay = 1s;  // before the first retry; doubles for each further one
  Duration max_delay = 30s;   // the longest wait, also for a server's Retry-After
  // Told of each retry before its wait: the try that failed (1-based), its error, the wait.
  std::function<void(int failed_try, const Error& err, Duration wait)> on_retry;
};

// PutFile, tried again after a network error, a 429 or a 5xx (each try a new request that sends
// the file from its start), up to policy.retries times, after the back-off or the server's
// Retry-After. Any other status, a file that cannot be read, or ctx's end stops at once; the
// error is that of the last try (ctx's own when it ended during a wait).
Status UploadFile(const Context& ctx, const HttpClient& client, const std::string& url,
                  const std::map<std::string, std::string>& headers, const std::string& content_type,
                  const std::string& path, int64_t size, const UploadRetryPolicy& policy = {});

// Presigned headers under their canonical names, then Content-Type from the fallback if unset.
void ApplyUploadHeaders(HttpRequest& req, const std::map<std::string, std::string>& headers,
                        std::string_view fallback_content_type);

// "content-type" -> "Content-Type"; a name that is not a valid header token is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace pellora::runner
