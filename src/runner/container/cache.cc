#include "runner/container/cache.h"

#include "base/crypto.h"
#include "base/peer_time.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/disk_manager.h"
#include "runner/container/engine_cli.h"

namespace pellora::runner {
namespace {

// Lowercase hex of the first n bytes of SHA-256(s).
std::string Sha256Prefix(std::string_view s, size_t n) { return SHA256Hex(s).substr(0, 2 * n); }

std::string CleanNamePart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/' || c == ':') c = '-';
    // Explicit ASCII ranges keep the result independent of the locale and drop every byte of a
    // multi-byte character. "node+1" becomes "node1".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (ok) out += c;
  }
  return out;
}

// Strips quotes of either kind from both ends without pairing them; a quote inside, as in
// it's.txt, stays.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string cacheVolumeName(std::string_view projectID, std::string_view nodeID, std::string_view pathKey,
                            std::string_view key) {
  return "px-cache-" + CleanNamePart(projectID) + "-" + CleanNamePart(nodeID) + "-" + CleanNamePart(pathKey) + "-" +
         CleanNamePart(key);
}

std::string sanitizeCachePathKey(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string key(path);
  for (char& c : key) {
    if (c == '/') c = '-';
  }
  // The limit is inclusive: "/root/.cache/go-build" leaves exactly 20 characters and is kept
  // readable as "root-.cache-go-build". The hash is taken after the slashes are replaced, so a
  // leading slash makes no difference to it.
  if (key.size() > 20) return Sha256Prefix(key, 6);
  return key;
}

std::string hashFilesScript() {
  // "$1" in double quotes: the pattern reaches find as one argument, with no expansion. Names
  // travel NUL-separated so that blanks and quotes in file names are hashed, not split.
  return "find /workspace -path \"/workspace/$1\" -type f -print0 | sort -z | xargs -0 -r sha256sum | sha256sum | "
         "cut -d' ' -f1";
}

CacheManager::CacheManager(std::string bin, std::shared_ptr<DiskManager> dm, Logger log, const Clock* clock)
    : dockerBin(std::move(bin)), disk(std::move(dm)), log_(std::move(log)),
      clock_(clock != nullptr ? clock : &SystemClock::Instance()) {}

Status CacheManager::runDocker(const Context& ctx, const std::vector<std::string>& args) const {
  // The runner:: prefix is needed: inside the class the plain name finds this member, which hides
  // the free function.
  return runner::runDocker(ctx, dockerBin, args);
}

Result<std::string> CacheManager::runDockerCapture(const Context& ctx, const std::vector<std::string>& args) const {
  return RunDockerCaptureStdout(ctx, dockerBin, args);
}

Result<std::string> CacheManager::hashFiles(const Context& ctx, const std::string& pattern,
                                            const std::string& workspaceVolume) const {
  if (workspaceVolume.empty()) return Fail("hashFiles requires a workspace volume");
  auto [c, cancel] = WithTimeout(ctx, kHashFilesTimeout);
  CancelOnExit guard(cancel);
  if (!identity_.empty()) {
    // "run -v" would make a missing workspace volume without the agent's label, and then no
    // clean-up would ever remove it. A failure shows again at the run.
    (void)EnsureAgentVolume(c, engineRun(), workspaceVolume, identity_, true);
  }
  // "sh -c SCRIPT sh PATTERN": the pattern is data ($1), so no pattern can change the script.
  std::vector<std::string> args{"run", "--rm"};
  for (std::string& a : AgentLabelArgs(identity_)) args.push_back(std::move(a));
  args.insert(args.end(),
              {"-v", workspaceVolume + ":/workspace:ro", kHashImage, "sh", "-c", hashFilesScript(), "sh", pattern});
  auto out = runDockerCapture(c, args);
  if (!out) return Fail(Wrap(out.error(), "hashFiles(" + pattern + ")"));
  std::string_view h = TrimSpace(*out);
  if (h.size() <= 15) return Fail(Errorf("hashFiles({}): empty result", pattern));
  return std::string(h.substr(0, 16));
}

Result<std::string> CacheManager::ResolveKeyExpr(const Context& ctx, const std::string& expr,
                                                 const std::string& workspaceVolume) const {
  std::string_view e = TrimSpace(expr);
  if (e.size() > 9 && e.starts_with("hashFiles(") && e.ends_with(")")) {
    // "hashFiles(" is 10 characters and the closing parenthesis one more, hence 11. For
    // "hashFiles('x')", 14 long, this takes 3 characters from offset 10, 'x' with its quotes.
    std::string_view inner = e.substr(10, e.size() - 11);
    return hashFiles(ctx, std::string(TrimQuotes(inner)), workspaceVolume);
  }
  // Eight bytes give 16 hex digits, the same length as a file hash. Hashing also keeps apart keys
  // that name cleaning would merge, such as "a+b" and "ab".
  return Sha256Prefix(e, 8);
}

Result<std::map<std::string, std::string>> CacheManager::ResolveCacheVolumes(const Context& ctx,
                                                                             const std::string& projectID,
                                                                             const std::string& nodeID,
                                                                             const CachePolicy& policy,
                                                                             const std::string& workspaceVolume) const {
  std::map<std::string, std::string> out;
  if (policy.Keys.empty() || policy.Paths.empty()) return out;
  std::vector<std::string> keys;
  for (const std::string& expr : policy.Keys) {
    if (auto k = ResolveKeyExpr(ctx, expr, workspaceVolume)) keys.push_back(std::move(*k));
  }
  if (keys.empty()) return Fail("no cache keys could be resolved");
  for (const std::string& path : policy.Paths) {
    std::string pathKey = sanitizeCachePathKey(path);
    std::string chosen;
    for (const std::string& key : keys) {
      std::string name = cacheVolumeName(projectID, nodeID, pathKey, key);
      if (runDocker(ctx, {"volume", "inspect", name})) {
        chosen = std::move(name);
        break;
      }
    }
    if (chosen.empty()) {
      chosen = cacheVolumeName(projectID, nodeID, pathKey, keys.front());
      // Labelled as the agent's, but not prunable: a cache outlives its attempts. One another
      // attempt created since the inspection is ours to share.
      if (auto s = CreateAgentVolume(ctx, engineRun(), chosen, identity_, false); !s) {
        return Fail(Wrap(s.error(), "create cache volume " + chosen));
      }
    }
    out.insert_or_assign(std::move(chosen), path);
  }
  return out;
}

Result<SysTime> CacheManager::VolumeCreatedAt(const Context& ctx, const std::string& name) const {
  auto out = runDockerCapture(ctx, {"volume", "inspect", "-f", "{{.CreatedAt}}", name});
  if (!out) return Fail(out.error());
  return ParseEngineTime(*out);
}

Result<int64_t> CacheManager::EvictStale(const Context& ctx, Duration maxAge) const {
  // Only this agent's: another agent's caches on the same engine, and the user's volumes, are
  // not ours to evict.
  if (identity_.empty()) return int64_t{0};
  auto out = runDockerCapture(ctx, {"volume", "ls", "--filter", AgentLabelFilter(identity_), "-q"});
  if (!out) return Fail(Wrap(out.error(), "list cache volumes"));
  int64_t count = 0;
  for (const std::string& line : Split(TrimSpace(*out), "\n")) {
    std::string name(TrimSpace(line));
    if (!HasPrefix(name, kCacheVolumePrefix)) continue;
    if (disk && disk->IsTracked(name)) continue;
    auto created = VolumeCreatedAt(ctx, name);
    if (!created) continue;
    Duration age = TimeBetween(clock_->Now(), *created);
    if (age <= maxAge) continue;
    // Without -f: a cache still mounted by a running attempt (Podman's -f would remove that
    // container too) stays for a later eviction.
    if (!runDocker(ctx, {"volume", "rm", name})) continue;
    log_.Debug("evicted stale cache volume",
               {{"volume", name}, {"age", roundToMinute(age)}});
    ++count;
  }
  return count;
}

}  // namespace pellora::runner
