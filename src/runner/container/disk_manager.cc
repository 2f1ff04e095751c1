/*
 * Keeps a record of the volumes in use, saved as JSON in the state directory, and removes the
 * agent's volumes through the container engine. The clean-up methods take their candidates from
 * ListVolumes, which asks the engine for volumes with the agent's label and fills in each through
 * volumeInfo. They then filter by name, by record or pin and, except at shutdown, by age, and go
 * through RemoveVolume, which also drops the record. GetDiskUsage sets the pressure level that
 * AdaptiveCleanup turns into a retention time. volMu guards the record and the thresholds and is
 * not held while an engine command runs.
 */
#include "runner/container/disk_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/peer_time.h"
#include "base/process.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/engine_cli.h"

namespace pellora::runner {
namespace {

// This limit covers the listing and all the inspections that follow it together, whereas the
// removal limit below starts anew for each volume.
constexpr Duration kListTimeout = 30s;
constexpr Duration kRemoveTimeout = 30s;
constexpr Duration kDfTimeout = 10s;
constexpr Duration kHostDfTimeout = 5s;
constexpr Duration kPruneTimeout = 120s;

// A second test on top of the agent's label: a labelled volume with neither prefix is left alone
// by the shutdown and adaptive clean-ups.
bool IsAgentVolume(std::string_view name) {
  return HasPrefix(name, kCacheVolumePrefix) || HasPrefix(name, kWorkspaceVolumePrefix);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string tmp(s);
  // strtod accepts hex, inf and nan; only plain decimals are sizes.
  for (char c : tmp) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  }
  // strtod sets errno on a range error but does not clear it on success, hence the reset. The end
  // pointer must reach the end of the text: "1.2.3" stops after "1.2" and is refused.
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The bound lies just under 2^63 (about 9.223e18), because converting a double that does not fit
// in int64_t is undefined. Fractions of a byte are cut off: 0.5 with scale 1 gives 0.
Result<int64_t> ScaleSize(double v, double scale, std::string_view original) {
  double r = v * scale;
  if (!std::isfinite(r) || r < 0 || r >= 9.2e18) return Fail(Errorf("invalid size {}", Quote(original)));
  return static_cast<int64_t>(r);
}

// Succeeds only for exactly n ASCII digits and writes *out only then. The callers ask for 2 or 4
// digits, so v cannot overflow.
bool Digits(std::string_view s, size_t n, int* out) {
  if (s.size() != n) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "2006-01-02 15:04:05[.fraction] -0700 MST", the engine's long time form.
Result<SysTime> ParseLongTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: unrecognised format", Quote(s))); };
  // Date, clock, numeric offset and zone name are the four fields; more or fewer is an error.
  std::vector<std::string> f = Fields(s);
  if (f.size() != 4) return bad();
  int y, mo, d, h, mi, se;
  const std::string& date = f[0];
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !Digits(std::string_view(date).substr(0, 4), 4, &y) ||
      !Digits(std::string_view(date).substr(5, 2), 2, &mo) || !Digits(std::string_view(date).substr(8, 2), 2, &d)) {
    return bad();
  }
  std::string_view clock = f[1];
  std::string_view frac;
  if (auto dot = clock.find('.'); dot != std::string_view::npos) {
    frac = clock.substr(dot + 1);
    clock = clock.substr(0, dot);
    if (frac.empty() || frac.size() > 9) return bad();
  }
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !Digits(clock.substr(0, 2), 2, &h) ||
      !Digits(clock.substr(3, 2), 2, &mi) || !Digits(clock.substr(6, 2), 2, &se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  // Missing digits count as zeros on the right, so the loop always yields nanoseconds: ".05" is
  // read as 050000000, which is 50 ms. A non-digit in the fraction is caught here too.
  int64_t nanos = 0;
  for (size_t i = 0; i < 9; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return bad();
    nanos = nanos * 10 + (c - '0');
  }
  std::string_view zone = f[2];
  int zh, zm;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone.substr(1, 2), 2, &zh) ||
      !Digits(zone.substr(3, 2), 2, &zm)) {
    return bad();
  }
  // The zone name is checked for its characters but not used; the numeric offset alone decides the
  // instant.
  for (char c : f[3]) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-')) {
      return bad();
    }
  }
  // The offset is subtracted to reach UTC: "-0700" gives -25200, so 15:04:05 becomes 22:04:05.
  int64_t offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 se - offset;
  // Nanoseconds since 1970 reach only the years 1678 to 2262.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit stops a second short of the largest value, which leaves room for the nanoseconds
  // added below.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return Fail(Errorf("parsing time {}: out of range", Quote(s)));
  return SysTime(std::chrono::seconds(secs) + Duration(nanos));
}

}  // namespace

std::string_view String(DiskPressureLevel l) {
  switch (l) {
    case DiskPressureLevel::Normal: return "normal";
    case DiskPressureLevel::Elevated: return "elevated";
    case DiskPressureLevel::High: return "high";
    case DiskPressureLevel::Critical: return "critical";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "unknown";
}

// Accepts a number with an optional decimal or binary unit, in either case; without a unit it
// counts as bytes. "1.5kB" gives 1500 and "1.5KiB" gives 1536. Negative, empty or unreadable input
// is an error that quotes the text as given.
Result<int64_t> ParseDockerSize(std::string_view s) {
  std::string_view t = TrimSpace(s);
  // "0B (0%)": the share in parentheses is not part of the size.
  if (auto sp = t.find_first_of(" \t("); sp != std::string_view::npos) {
    std::string_view head = TrimSpace(t.substr(0, sp));
    std::string_view rest = TrimSpace(t.substr(sp));
    // "2.1 MB": a number and its unit as separate words.
    if (!rest.empty() && rest.front() != '(') {
      auto end = rest.find_first_of(" \t(");
      std::string joined = std::string(head) + std::string(rest.substr(0, end));
      // The joined text holds no blank or parenthesis, so this recursion goes one level deep: "2.1
      // MB" comes back as "2.1MB".
      return ParseDockerSize(joined);
    }
    t = head;
  }
  std::string u;
  u.reserve(t.size());
  for (char c : t) u += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  struct Unit {
    std::string_view suffix;
    double scale;
  };
  // "B" has to stay last, since every other suffix ends in it: tried first, it would leave "10KI"
  // of "10KIB", which is no number.
  static constexpr Unit kUnits[] = {
      {"PIB", 1125899906842624.0}, {"TIB", 1099511627776.0}, {"GIB", 1073741824.0}, {"MIB", 1048576.0},
      {"KIB", 1024.0},             {"PB", 1e15},             {"TB", 1e12},          {"GB", 1e9},
      {"MB", 1e6},                 {"KB", 1e3},              {"B", 1.0},
  };
  std::string_view num = u;
  double scale = 1.0;
  for (const Unit& unit : kUnits) {
    if (num.size() >= unit.suffix.size() && num.ends_with(unit.suffix)) {
      num.remove_suffix(unit.suffix.size());
      scale = unit.scale;
      break;
    }
  }
  auto v = ParseFloat(TrimSpace(num));
  if (!v) return Fail(Errorf("invalid size {}", Quote(s)));
  return ScaleSize(*v, scale, s);
}

// Returns the first total that can be read: "Total reclaimed space: 1.5GB" gives 1500000000. A
// matching line with an unreadable size is passed over, and 0 is returned when none is left.
int64_t parseReclaimedSpace(std::string_view output) {
  for (const std::string& line : Split(output, "\n")) {
    if (line.find("Total reclaimed space") == std::string::npos) continue;
    auto colon = line.rfind(':');
    std::string_view value = TrimSpace(std::string_view(line).substr(colon == std::string::npos ? 0 : colon + 1));
    if (auto n = ParseDockerSize(value)) return *n;
  }
  return 0;
}

// Tries RFC 3339 first, then the long form. When both fail, the caller sees the long form's error.
Result<SysTime> ParseEngineTime(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (auto r = ParseRFC3339(t)) return *r;
  return ParseLongTime(t);
}

Result<uint64_t> HostAvailableBytes(const Context& ctx, const std::string& dir) {
  ProcessOptions po;
  // -P: one line per file system even for long device names; -k: 1024-byte blocks.
  po.argv = {"df", "-Pk", dir};
  po.timeout = kHostDfTimeout;
  ProcessResult r = RunProcess(ctx, po);
  if (!r.ok()) return Fail(Wrap(*r.error, "df"));
  std::vector<std::string> lines;
  for (const std::string& l : Split(TrimSpace(r.stdout_data), "\n")) {
    if (!TrimSpace(l).empty()) lines.push_back(l);
  }
  // The first line is df's header and the second describes the file system holding dir.
  if (lines.size() < 2) return Fail("unexpected df output");
  std::vector<std::string> f = Fields(lines[1]);
  if (f.size() < 4) return Fail("unexpected df format");
  // The fourth column is the available space in 1024-byte blocks: 60 there gives 61440 bytes. The
  // bound is tested before multiplying, so the product cannot overflow.
  auto blocks = ParseInt64(f[3]);
  if (!blocks || *blocks < 0 || *blocks > INT64_MAX / 1024) return Fail("unexpected df format");
  return static_cast<uint64_t>(*blocks) * 1024;
}

// Rounds to the nearest minute, halves away from zero: 89s gives 1m, 90s gives 2m and -90s gives
// -2m.
Duration roundToMinute(Duration d) {
  const Duration m = std::chrono::minutes(1);
  Duration r = d % m;
  // The remainder takes the sign of d; its size alone is needed to compare with half a minute.
  if (r < Duration::zero()) r = -r;
  Duration base = d - (d < Duration::zero() ? -r : r);
  if (r + r >= m) base += d < Duration::zero() ? -m : m;
  return base;
}

// Thresholds are inclusive and tested from the highest down, so the most severe match wins: with
// 70, 80 and 90, a use of 85 of 100 is High. A total of zero is Normal, which also avoids the
// division.
DiskPressureLevel PressureFor(uint64_t used, uint64_t total, const DiskThresholdConfig& c) {
  if (total == 0) return DiskPressureLevel::Normal;
  double pct = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  if (pct >= static_cast<double>(c.CriticalThresholdPercent)) return DiskPressureLevel::Critical;
  if (pct >= static_cast<double>(c.HighThresholdPercent)) return DiskPressureLevel::High;
  if (pct >= static_cast<double>(c.ElevatedThresholdPercent)) return DiskPressureLevel::Elevated;
  return DiskPressureLevel::Normal;
}

DiskManager::DiskManager(std::string bin, std::string dir, const DiskThresholdConfig& thresholds,
                         DiskManagerOptions opts)
    : dockerBin(std::move(bin)), stateDir(std::move(dir)), opts_(std::move(opts)),
      diskThresholdConfig(DefaultDiskThresholdConfig()) {
  // TrackVolume and ageOf dereference the clock without a test, so a null option is replaced
  // before anything can use it.
  if (opts_.clock == nullptr) opts_.clock = &SystemClock::Instance();
  // Reading the saved record here lets volumes tracked before a restart count as tracked from the
  // start.
  LoadState();
  SetThresholds(thresholds);
}

std::string DiskManager::statePath() const {
  // An empty directory means nothing is saved or loaded. It must be tested first, because back()
  // on an empty string is undefined.
  if (stateDir.empty()) return "";
  return stateDir + (stateDir.back() == '/' ? "" : "/") + kDiskManagerStateFile;
}

void DiskManager::SetThresholds(const DiskThresholdConfig& c) {
  std::unique_lock lock(volMu);
  diskThresholdConfig = c;
}

DiskThresholdConfig DiskManager::Thresholds() const {
  // The result is a copy, so a clean-up works with one set of values even if SetThresholds runs
  // meanwhile.
  std::shared_lock lock(volMu);
  return diskThresholdConfig;
}

bool DiskManager::IsTracked(const std::string& name) const {
  std::shared_lock lock(volMu);
  return trackedVols.contains(name);
}

// Returns a snapshot, so callers can loop over it and run engine commands without holding volMu.
std::map<std::string, TrackedVolume> DiskManager::Tracked() const {
  std::shared_lock lock(volMu);
  return trackedVols;
}

void DiskManager::TrackVolume(const std::string& name, const std::string& runID) {
  std::unique_lock lock(volMu);
  // Replaces an existing entry whole: tracking a name again restarts its time and clears its pin,
  // so PinVolume has to come after TrackVolume.
  trackedVols[name] = TrackedVolume{runID, opts_.clock->Now(), false};
  SaveStateLocked();
}

void DiskManager::UntrackVolume(const std::string& name) {
  std::unique_lock lock(volMu);
  // Erasing an unknown name does nothing, which lets RemoveVolume call this for volumes that were
  // never tracked.
  trackedVols.erase(name);
  SaveStateLocked();
}

void DiskManager::PinVolume(const std::string& name) {
  std::unique_lock lock(volMu);
  auto it = trackedVols.find(name);
  // Only a tracked volume can be pinned; any other name is ignored and nothing is saved.
  if (it == trackedVols.end()) return;
  it->second.Pinned = true;
  SaveStateLocked();
}

std::vector<std::string> DiskManager::PinnedNames() const {
  std::shared_lock lock(volMu);
  std::vector<std::string> out;
  for (const auto& [name, v] : trackedVols) {
    if (v.Pinned) out.push_back(name);
  }
  return out;
}

// The caller must hold volMu exclusively; locking it here again would deadlock. The whole map is
// rewritten each time, and a failed write is only logged, so the record in memory stays in force.
void DiskManager::SaveStateLocked() {
  if (stateDir.empty()) return;
  OrderedJson doc = OrderedJson::object();
  for (const auto& [name, v] : trackedVols) {  // std::map: names in sorted order
    OrderedJson e = OrderedJson::object();
    e["RunID"] = v.RunID;
    e["CreatedAt"] = FormatRFC3339Nano(v.CreatedAt);
    e["Pinned"] = v.Pinned;
    doc[name] = std::move(e);
  }
  std::string data = DumpJson(doc);
  if (Status st = WriteFileAtomic(statePath(), data, 0600); !st) {
    // The error text tells a failed rename from a failed write, and picks the message to log.
    const bool renaming = HasPrefix(st.error().Text(), "rename ");
    opts_.log.Warn(renaming ? "failed to rename disk manager state" : "failed to write disk manager state",
                   {{"error", st.error()}});
  }
}

// All or nothing: entries gather in a local map that replaces the record at the end, so one
// malformed entry leaves the record as it was. A missing file is not an error and is not logged.
void DiskManager::LoadState() {
  if (stateDir.empty()) return;
  std::ifstream in(statePath(), std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return;
  auto unmarshal_failed = [&](const Error& e) {
    opts_.log.Warn("failed to unmarshal disk manager state", {{"error", e}});
  };
  auto doc = ParseJson(ss.str());
  if (!doc) {
    unmarshal_failed(doc.error());
    return;
  }
  std::map<std::string, TrackedVolume> loaded;
  // A document that is just null passes as an empty record.
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      unmarshal_failed(Error("json: cannot unmarshal non-object into the volume map"));
      return;
    }
    for (const auto& [name, v] : doc->items()) {
      if (v.is_null()) {
        // A null entry still counts as tracked, with default values.
        loaded[name] = TrackedVolume{};
        continue;
      }
      if (!v.is_object()) {
        unmarshal_failed(Errorf("json: volume {} is not an object", Quote(name)));
        return;
      }
      TrackedVolume t;
      auto run = JsonOptString(v, "RunID");
      auto pinned = JsonOptBool(v, "Pinned");
      auto created = JsonOptString(v, "CreatedAt");
      // Two levels: the outer result fails on a value of the wrong type, while the inner optional
      // is empty when the field is absent and then takes a default below.
      if (!run || !pinned || !created) {
        unmarshal_failed(!run ? run.error() : !pinned ? pinned.error() : created.error());
        return;
      }
      t.RunID = run->value_or("");
      t.Pinned = pinned->value_or(false);
      if (created->has_value()) {
        auto tm = ParseRFC3339(**created);
        if (!tm) {
          unmarshal_failed(tm.error());
          return;
        }
        t.CreatedAt = *tm;
      }
      loaded[name] = std::move(t);
    }
  }
  // Counted before the map is moved from, after which its size could not be relied on.
  size_t n = loaded.size();
  {
    // The lock is needed only for the swap; reading and parsing happen outside it.
    std::unique_lock lock(volMu);
    trackedVols = std::move(loaded);
  }
  opts_.log.Info("loaded disk manager state", {{"tracked_volumes", static_cast<uint64_t>(n)}});
}

Duration DiskManager::ageOf(SysTime created) const { return TimeBetween(opts_.clock->Now(), created); }

// The record is dropped only after the engine has removed the volume, so a failed removal leaves
// it tracked. Callers must not hold volMu, because UntrackVolume takes it.
Status DiskManager::RemoveVolume(const Context& ctx, const std::string& name) {
  auto [c, cancel] = WithTimeout(ctx, kRemoveTimeout);
  CancelOnExit guard(cancel);
  // Without -f: Podman's would also remove every container using the volume, another agent's
  // running attempt among them.
  if (auto s = runDocker(c, dockerBin, {"volume", "rm", name}); !s) {
    return Fail(Wrap(s.error(), "remove volume " + name));
  }
  UntrackVolume(name);
  return {};
}

Result<VolumeInfo> DiskManager::volumeInfo(const Context& ctx, const std::string& name) {
  // Starts as an error so that the second query below also runs when the first is skipped.
  Result<std::string> out = std::unexpected(Error(""));
  if (!noUsageData_.load()) {
    out = RunDockerCaptureStdout(ctx, dockerBin,
                                 {"volume", "inspect", "--format", "{{.CreatedAt}}|{{.Driver}}|{{.UsageData.Size}}", name});
    // Neither Podman nor a plain "docker volume inspect" carries usage data; the template then
    // fails for every volume, so ask again without it.
    if (!out && out.error().Text().find("UsageData") != std::string::npos) noUsageData_.store(true);
  }
  if (noUsageData_.load() && !out) {
    out = RunDockerCaptureStdout(ctx, dockerBin, {"volume", "inspect", "--format", "{{.CreatedAt}}|{{.Driver}}", name});
  }
  if (!out) return Fail(out.error());
  VolumeInfo info;
  info.Name = name;
  // Three parts with usage data, two without; in the second case the size keeps its default.
  std::vector<std::string> parts = Split(TrimSpace(*out), "|");
  if (parts.size() >= 2) {
    if (auto t = ParseEngineTime(parts[0])) info.CreatedAt = *t;
    info.Type = parts[1];
  }
  if (parts.size() >= 3) {
    if (auto sz = ParseDockerSize(parts[2]); sz && *sz > 0) info.SizeBytes = static_cast<uint64_t>(*sz);
  }
  {
    // Taken after the engine commands and for the lookup alone, so a slow engine does not block
    // tracking.
    std::shared_lock lock(volMu);
    auto it = trackedVols.find(name);
    info.Pinned = it != trackedVols.end() && it->second.Pinned;
  }
  return info;
}

Result<std::vector<VolumeInfo>> DiskManager::ListVolumes(const Context& ctx) {
  auto [c, cancel] = WithTimeout(ctx, kListTimeout);
  CancelOnExit guard(cancel);
  std::vector<VolumeInfo> vols;
  // Without an identity there is no label to filter by, so the list is empty and the clean-ups
  // built on it find nothing to remove.
  if (opts_.agent_identity.empty()) return vols;
  auto out = RunDockerCaptureStdout(
      c, dockerBin, {"volume", "ls", "--filter", AgentLabelFilter(opts_.agent_identity), "--format", "{{.Name}}"});
  if (!out) return Fail(Wrap(out.error(), "list volumes"));
  for (const std::string& line : Split(*out, "\n")) {
    std::string name(TrimSpace(line));
    if (name.empty()) continue;
    auto info = volumeInfo(c, name);
    // A volume may vanish between the listing and its inspection; skipping it keeps the rest of
    // the list usable.
    if (!info) {
      opts_.log.Debug("failed to get volume info", {{"volume", name}, {"error", info.error()}});
      continue;
    }
    vols.push_back(std::move(*info));
  }
  return vols;
}

// Age and tracking do not protect a volume here: of the agent's volumes, those pinned and those
// the engine refuses to remove stay. Only a failed listing makes the result an error.
Status DiskManager::CleanupOnShutdown(const Context& ctx) {
  opts_.log.Info("running cleanup on shutdown");
  std::vector<std::string> pinned = PinnedNames();
  auto vols = ListVolumes(ctx);
  if (!vols) return Fail(Wrap(vols.error(), "list volumes for shutdown cleanup"));
  int64_t cleaned = 0;
  for (const VolumeInfo& v : *vols) {
    if (v.Name.empty() || std::find(pinned.begin(), pinned.end(), v.Name) != pinned.end()) continue;
    if (!IsAgentVolume(v.Name)) continue;
    if (Status st = RemoveVolume(ctx, v.Name); st) {
      opts_.log.Debug("shutdown cleanup removed volume", {{"volume", v.Name}});
      ++cleaned;
    } else if (VolumeInUse(st.error())) {
      // A running attempt, perhaps of another agent run from the same state directory, still
      // mounts it: it stays for a later clean-up.
      opts_.log.Debug("shutdown cleanup kept volume in use", {{"volume", v.Name}});
    }
  }
  opts_.log.Info("shutdown cleanup completed", {{"volumes_cleaned", cleaned}});
  return {};
}

CountResult DiskManager::CleanupOrphanedVolumes(const Context& ctx) {
  auto vols = ListVolumes(ctx);
  if (!vols) return {0, vols.error()};
  // Read after the listing, so a volume that was tracked while the listing ran is seen as tracked
  // and kept.
  std::map<std::string, TrackedVolume> tracked = Tracked();
  DiskThresholdConfig cfg = Thresholds();
  int64_t orphans = 0, cleaned = 0;
  for (const VolumeInfo& v : *vols) {
    if (tracked.contains(v.Name)) continue;
    const char* msg = nullptr;
    Duration retention{};
    if (HasPrefix(v.Name, kCacheVolumePrefix)) {
      msg = "cleaned orphaned cache volume";
      retention = cfg.CacheRetention;
    } else if (HasPrefix(v.Name, kWorkspaceVolumePrefix)) {
      msg = "cleaned orphaned workspace volume";
      retention = cfg.WorkspaceRetention;
    } else {
      continue;
    }
    // Counts untracked volumes still within their retention too, so the log can show more found
    // than cleaned.
    ++orphans;
    Duration age = ageOf(v.CreatedAt);
    // An age equal to the retention still keeps the volume.
    if (age <= retention) continue;
    if (RemoveVolume(ctx, v.Name)) {
      opts_.log.Info(msg, {{"volume", v.Name}, {"age", roundToMinute(age)}});
      ++cleaned;
    }
  }
  if (orphans > 0) {
    opts_.log.Info("orphan cleanup completed", {{"orphaned_found", orphans}, {"cleaned", cleaned}});
  }
  return {cleaned, std::nullopt};
}

Result<DiskUsage> DiskManager::GetDiskUsage(const Context& ctx) {
  auto [c, cancel] = WithTimeout(ctx, kDfTimeout);
  CancelOnExit guard(cancel);
  auto out = RunDockerCaptureStdout(c, dockerBin,
                                    {"system", "df", "--format", "{{.Type}},{{.Total}},{{.Size}},{{.Reclaimable}}"});
  if (!out) {
    // The docker command line calls the count field TotalCount; Podman calls it Total.
    auto alt = RunDockerCaptureStdout(
        c, dockerBin, {"system", "df", "--format", "{{.Type}},{{.TotalCount}},{{.Size}},{{.Reclaimable}}"});
    // When both forms fail, the first error is reported. The second attempt shares the time limit
    // of the first.
    if (!alt) return Fail(Wrap(out.error(), "docker system df"));
    out = std::move(alt);
  }
  DiskUsage u;
  for (const std::string& line : Split(*out, "\n")) {
    std::vector<std::string> f = Split(line, ",");
    // Skips blank lines and others without all four columns.
    if (f.size() < 4) continue;
    std::string_view type = TrimSpace(f[0]);
    // Both engines print "Local Volumes".
    if (type != "Volume" && type != "Volumes" && type != "Local Volumes") continue;
    // A size that cannot be read adds nothing and does not fail the whole query.
    if (auto sz = ParseDockerSize(f[2]); sz && *sz > 0) u.TotalBytes += static_cast<uint64_t>(*sz);
    if (auto rc = ParseDockerSize(f[3]); rc && *rc > 0) u.UsedBytes += static_cast<uint64_t>(*rc);
  }
  u.Pressure = PressureFor(u.UsedBytes, u.TotalBytes, Thresholds());
  // Runs on what is left of the time limit. If df fails, the available space keeps its default and
  // the usage is still returned.
  if (auto avail = HostAvailableBytes(c)) u.AvailableBytes = *avail;
  return u;
}

// The higher the pressure, the shorter the retention; at Normal nothing is listed or removed.
// Tracked volumes are candidates as well unless pinned, and one that a container still uses stays
// because RemoveVolume does not force.
CountResult DiskManager::AdaptiveCleanup(const Context& ctx, const DiskUsage& usage) {
  Duration retention{};
  switch (usage.Pressure) {
    case DiskPressureLevel::Elevated: retention = 12h; break;
    case DiskPressureLevel::High: retention = 4h; break;
    case DiskPressureLevel::Critical: retention = 1h; break;
    default: return {};
  }
  opts_.log.Info("running adaptive cleanup", {{"pressure", std::string(String(usage.Pressure))},
                                              {"retention", retention},
                                              {"used_bytes", usage.UsedBytes}});
  auto vols = ListVolumes(ctx);
  if (!vols) return {0, vols.error()};
  std::vector<std::string> pinned = PinnedNames();
  const int64_t max_removed = Thresholds().MaxVolumesPerSweep;
  int64_t removed = 0;
  for (size_t i = 0; i < vols->size(); ++i) {
    // Only successful removals count towards the limit, so volumes that are busy do not use it up.
    // A limit of zero removes nothing.
    if (removed >= max_removed) break;
    const VolumeInfo& v = (*vols)[i];
    if (v.Name.empty() || std::find(pinned.begin(), pinned.end(), v.Name) != pinned.end()) continue;
    Duration age = ageOf(v.CreatedAt);
    // The order matters: RemoveVolume acts, so it must come after the name and age tests, which
    // stop the expression when false.
    if (IsAgentVolume(v.Name) && age > retention && RemoveVolume(ctx, v.Name)) {
      opts_.log.Info("adaptive cleanup removed volume", {{"volume", v.Name},
                                                         {"age", roundToMinute(age)},
                                                         {"type", v.Type},
                                                         {"size_bytes", v.SizeBytes}});
      ++removed;
    }
    // Looks for cancellation at indexes 0, 10, 20 and so on, unless that volume was skipped above,
    // and returns the count so far along with the error.
    if (i % 10 == 0) {
      if (auto err = ctx.Err()) return {removed, *err};
    }
  }
  return {removed, std::nullopt};
}

// Returns the bytes reclaimed, with no error even if steps fail. Cache volumes are created without
// the prunable label, so the volume step leaves them to the retention rules.
CountResult DiskManager::PruneDockerResources(const Context& ctx) {
  auto [c, cancel] = WithTimeout(ctx, kPruneTimeout);
  CancelOnExit guard(cancel);
  struct Step {
    const char* msg;
    std::vector<std::string> args;
  };
  const std::string& id = opts_.agent_identity;
  // Only what carries the agent's label: the user's stopped containers and unused volumes are
  // theirs. Dangling images lose nobody data.
  const Step steps[] = {
      {"container prune", {"container", "prune", "-f", "--filter", AgentLabelFilter(id)}},
      {"volume prune", {"volume", "prune", "-f", "--filter", AgentPrunableFilter(id)}},
      {"image prune", {"image", "prune", "-f", "--filter", "until=4h"}},
  };
  int64_t total = 0;
  // Containers go first: a stopped container still holds its volumes, and the volume step can take
  // them only once it is gone. The three steps share one time limit.
  for (const Step& s : steps) {
    // Without an identity the label filters would have nothing to match on, so only the image
    // step, which does not use the label, is run.
    if (id.empty() && s.args.front() != "image") continue;
    CaptureResult r = runDockerCapture(c, dockerBin, s.args);
    // A step that fails or prints no total is passed over, and the next one still runs.
    if (!r.ok() || r.output.find("Total reclaimed space") == std::string::npos) continue;
    opts_.log.Debug(s.msg, {{"output", std::string(TrimSpace(r.output))}});
    total += parseReclaimedSpace(r.output);
  }
  return {total, std::nullopt};
}

}  // namespace pellora::runner
