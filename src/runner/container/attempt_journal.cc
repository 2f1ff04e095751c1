#include "runner/container/attempt_journal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "runner/container/secrets.h"

namespace pellora::runner {

namespace {

// An entry is a few hundred bytes; anything much larger is not one of ours.
constexpr size_t kMaxEntryBytes = 64 * 1024;
constexpr auto kStaleTempAge = std::chrono::minutes(10);

bool NameOf(std::string_view name, std::string_view prefix) {
  return HasPrefix(name, prefix) && name.size() > prefix.size() && isVolumeName(name);
}

std::string EntryPath(const std::string& dir, const std::string& container) { return dir + "/" + container + ".json"; }

// Drops one entry; a file that is gone already is fine.
void RemoveEntry(const Logger& log, const std::string& file, const std::string& attempt_id) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return;
  log.Warn("attempt journal entry removal failed",
           {{"attempt_id", attempt_id}, {"file", file}, {"error", std::string(std::strerror(errno))}});
}

Status EnsureDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    // Only the agent's user reads what its attempts are called.
    (void)::chmod(dir.c_str(), 0700);
  }
  if (ec) return Fail(Errorf("mkdir {}: {}", dir, ec.message()));
  return {};
}

}  // namespace

std::string EncodeAttemptJournalEntry(const AttemptJournalEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = e.pid;
  j["process"] = e.process;
  j["attemptId"] = e.attempt_id;
  j["container"] = e.names.container;
  j["secretsVolume"] = e.names.secrets_volume;
  j["dir"] = e.names.dir;
  return DumpJson(j);
}

Result<AttemptJournalEntry> DecodeAttemptJournalEntry(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("not a JSON object");
  auto pid = JsonOptInt(*doc, "pid");
  if (!pid) return Fail(pid.error());
  if (!pid->has_value() || **pid <= 0 || **pid > INT_MAX) return Fail("no valid pid");
  AttemptJournalEntry e;
  e.pid = **pid;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f :
       {Field{"process", &e.process}, Field{"attemptId", &e.attempt_id}, Field{"container", &e.names.container},
        Field{"secretsVolume", &e.names.secrets_volume}, Field{"dir", &e.names.dir}}) {
    auto v = JsonOptString(*doc, f.key);
    if (!v) return Fail(v.error());
    *f.out = v->value_or("");
  }
  if (!NameOf(e.names.container, kAttemptContainerPrefix)) {
    return Fail(Errorf("container {} is not an attempt container", Quote(e.names.container)));
  }
  if (!e.names.secrets_volume.empty() && !NameOf(e.names.secrets_volume, kSecretsVolumePrefix)) {
    return Fail(Errorf("secrets volume {} is not a secrets volume", Quote(e.names.secrets_volume)));
  }
  return e;
}

bool IsAttemptDirIn(std::string_view root, std::string_view dir) {
  if (root.empty() || root.front() != '/' || dir.empty() || dir.front() != '/') return false;
  const std::filesystem::path p{std::string(dir)};
  // Nothing to resolve: the text is the path ("a/../b", "a/./b", "a//b" are refused).
  if (p.lexically_normal().string() != dir) return false;
  const std::string parent = p.parent_path().string();
  if (parent != root) return false;
  const std::string name = p.filename().string();
  if (!HasPrefix(name, kAttemptDirPrefix) || name.size() == std::strlen(kAttemptDirPrefix)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

const std::string& ThisProcessToken() {
  static const std::string token = [] {
    auto hex = RandomHex(8);
    if (hex) return std::move(*hex);
    // Without a random source: unique enough against a pid reused by a later process.
    return std::to_string(::getpid()) + "-" + std::to_string(SystemClock::Instance().Now().time_since_epoch().count());
  }();
  return token;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

AttemptJournal::AttemptJournal(AttemptJournalOptions opts) : opts_(std::move(opts)) {
  while (opts_.attempt_root.size() > 1 && opts_.attempt_root.back() == '/') opts_.attempt_root.pop_back();
}

AttemptHooks AttemptJournal::HooksFor(const std::string& attempt_id) const {
  if (opts_.dir.empty()) return {};
  // Named after the container, which the executor draws once per attempt; set at the first call.
  auto path = std::make_shared<std::string>();
  AttemptHooks h;
  h.before_create = [dir = opts_.dir, log = opts_.log, attempt_id, path](const AttemptNames& names) {
    if (path->empty()) *path = EntryPath(dir, names.container);
    AttemptJournalEntry e{::getpid(), ThisProcessToken(), attempt_id, names};
    Status st = EnsureDir(dir);
    if (st) st = WriteFileAtomic(*path, EncodeAttemptJournalEntry(e), 0600);
    if (!st) log.Warn("attempt journal write failed", {{"attempt_id", attempt_id}, {"error", st.error()}});
  };
  h.after_cleanup = [log = opts_.log, attempt_id, path] {
    if (!path->empty()) RemoveEntry(log, *path, attempt_id);
  };
  return h;
}

AttemptJournal::Removal AttemptJournal::RemoveLeftovers(const Context& ctx, const std::string& file,
                                                        const AttemptJournalEntry& e) const {
  {
    // Nobody waits for the dead run's task: no stop grace period (which "rm -f" would give it
    // with Podman). A container that no longer runs makes this fail, which is fine.
    auto [c, cancel] = WithTimeout(ctx, opts_.command_timeout);
    CancelOnExit guard(cancel);
    if (opts_.engine) (void)opts_.engine(c, {"kill", e.names.container});
  }
  std::vector<std::vector<std::string>> commands{{"rm", "-f", e.names.container}};
  if (!e.names.secrets_volume.empty()) {
    commands.push_back({"rm", "-f", e.names.secrets_volume});  // its holder container
    commands.push_back({"volume", "rm", "-f", e.names.secrets_volume});
  }
  for (const auto& args : commands) {
    auto [c, cancel] = WithTimeout(ctx, opts_.command_timeout);
    CancelOnExit guard(cancel);
    Status st = opts_.engine ? opts_.engine(c, args) : Fail("no container engine");
    if (!RemovedOrAbsent(st)) {
      opts_.log.Warn("removing what a killed run left failed; kept for the next start",
                     {{"file", file}, {"attempt_id", e.attempt_id}, {"error", st.error()}});
      return Removal::kKept;
    }
  }
  std::string dir_removed;
  if (!e.names.dir.empty()) {
    if (!IsAttemptDirIn(opts_.attempt_root, e.names.dir)) {
      opts_.log.Warn("attempt journal entry names a directory outside the attempt root; not removed",
                     {{"file", file}, {"dir", e.names.dir}, {"root", opts_.attempt_root}});
    } else {
      // remove_all takes a link as the link: nothing outside the root is followed.
      std::error_code ec;
      std::filesystem::remove_all(e.names.dir, ec);
      if (ec) {
        opts_.log.Warn("removing what a killed run left failed; kept for the next start",
                       {{"file", file}, {"attempt_id", e.attempt_id}, {"dir", e.names.dir}, {"error", ec.message()}});
        return Removal::kKept;
      }
      dir_removed = e.names.dir;
    }
  }
  opts_.log.Info("removed what a killed run left", {{"attempt_id", e.attempt_id},
                                                    {"pid", e.pid},
                                                    {"container", e.names.container},
                                                    {"secrets_volume", e.names.secrets_volume},
                                                    {"dir", dir_removed}});
  return Removal::kRemoved;
}

LeftoverRemoval AttemptJournal::RemoveDeadRunLeftovers(const Context& ctx) const {
  LeftoverRemoval out;
  if (opts_.dir.empty()) return out;
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(opts_.dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (HasSuffix(name, ".json")) {
      files.push_back(it->path().string());
    } else if (name.find(".json.tmp-") != std::string::npos) {
      // A writer's temporary file is not an entry yet. Writing one takes microseconds and comes
      // before anything is created, so an old one is all that a run killed mid-write left.
      std::error_code age_ec;
      const auto written = std::filesystem::last_write_time(it->path(), age_ec);
      if (!age_ec && std::filesystem::file_time_type::clock::now() - written > kStaleTempAge) {
        RemoveEntry(opts_.log, it->path().string(), "");
      }
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    opts_.log.Warn("attempt journal unreadable", {{"dir", opts_.dir}, {"error", ec.message()}});
  }
  std::sort(files.begin(), files.end());
  const pid_t self = ::getpid();
  for (const std::string& file : files) {
    if (ctx.Done()) break;
    Result<AttemptJournalEntry> e = [&]() -> Result<AttemptJournalEntry> {
      auto text = ReadRegularFile(file, kMaxEntryBytes);
      if (!text) return Fail(text.error());
      return DecodeAttemptJournalEntry(*text);
    }();
    if (!e) {
      opts_.log.Warn("bad attempt journal entry removed", {{"file", file}, {"error", e.error()}});
      RemoveEntry(opts_.log, file, "");
      ++out.bad;
      continue;
    }
    const auto pid = static_cast<pid_t>(e->pid);
    // Ours, or another agent's that still runs: its attempts may be running. Our pid with another
    // token was an earlier process that had our pid.
    const bool live = pid == self ? e->process == ThisProcessToken() : ProcessAlive(pid);
    if (live) {
      opts_.log.Info("attempt journal entry of a live agent skipped", {{"file", file}, {"pid", e->pid}});
      ++out.live;
      continue;
    }
    if (RemoveLeftovers(ctx, file, *e) == Removal::kKept) {
      ++out.kept;
      continue;
    }
    RemoveEntry(opts_.log, file, e->attempt_id);
    ++out.removed;
  }
  return out;
}

}  // namespace pellora::runner
