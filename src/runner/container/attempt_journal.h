#pragma once
// A durable record of what each running attempt makes outside the agent (its container, its
// secrets volume and holder container, its attempt directory): one small file per attempt in the
// agent's state directory, written before anything is made and removed once the attempt's own
// clean-up removed everything. A run killed mid-attempt leaves its entries, and the next start
// removes what they name.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "runner/container/executor.h"

namespace pellora::runner {

// The entries' folder inside the state directory.
inline constexpr const char* kAttemptJournalDir = "attempts";

// One engine command ("rm -f NAME", "volume rm -f NAME").
using EngineCommandFunc = std::function<Status(const Context&, const std::vector<std::string>&)>;

struct AttemptJournalOptions {
  std::string dir;  // where the entries live; empty: nothing is journaled or removed
  // Attempt directories are removed only when they lie directly inside this one.
  std::string attempt_root = AttemptDirRoot();
  EngineCommandFunc engine;
  Duration command_timeout = std::chrono::seconds(30);  // each removal command
  Logger log = DefaultLogger();
};

// One entry as stored: {"pid","process","attemptId","container","secretsVolume","dir"}.
struct AttemptJournalEntry {
  int64_t pid = 0;
  std::string process;  // the writing process's token: tells a reused pid from the writer
  std::string attempt_id;
  AttemptNames names;
};
std::string EncodeAttemptJournalEntry(const AttemptJournalEntry& e);
// The file is input: the container and volume must be names of ours ("px-attempt-*",
// "px-secrets-*", engine name characters), the pid positive; anything else is an error.
Result<AttemptJournalEntry> DecodeAttemptJournalEntry(std::string_view text);

// Whether dir is an attempt directory directly inside root, judged on the text alone: absolute,
// nothing to resolve ("..", ".", doubled slashes), the attempt directory prefix and a plain suffix.
bool IsAttemptDirIn(std::string_view root, std::string_view dir);

// A token drawn once per process and written into its entries.
const std::string& ThisProcessToken();

// What a start-up pass did, by entry.
struct LeftoverRemoval {
  int removed = 0;  // everything named was removed (or was gone already); entry dropped
  int live = 0;     // of a live agent: left alone
  int bad = 0;      // unreadable or malformed: warned about and dropped
  int kept = 0;     // the engine failed: kept for the next start
};

class AttemptJournal {
 public:
  explicit AttemptJournal(AttemptJournalOptions opts);

  // The executor hooks for one attempt: its entry is written (mode 600, through a temporary file,
  // fsync and rename) before anything is made, and removed after the clean-up removed everything.
  // A failed write is logged and the attempt goes on.
  AttemptHooks HooksFor(const std::string& attempt_id) const;

  // For each entry of a process that is no longer alive: force-removes the container, the
  // secrets holder and volume, then the attempt directory when it lies inside the attempt root,
  // and drops the entry. Entries of a live process are skipped, this process's own included.
  LeftoverRemoval RemoveDeadRunLeftovers(const Context& ctx) const;

  const std::string& Dir() const { return opts_.dir; }

 private:
  enum class Removal { kRemoved, kKept };
  Removal RemoveLeftovers(const Context& ctx, const std::string& file, const AttemptJournalEntry& e) const;

  AttemptJournalOptions opts_;
};

// Whether the process pid is alive (a process of another user counts as alive).
bool ProcessAlive(pid_t pid);

}  // namespace pellora::runner
