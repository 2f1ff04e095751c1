/*
 * Checks the on-disk journal that lets a later start clear away what a killed run left:
 * containers, secrets volumes and attempt directories. The tests drive the before_create and
 * after_cleanup hooks or plant entry files, then call RemoveDeadRunLeftovers and compare its
 * counters, the engine commands, the remaining files and the log. A recording function stands in
 * for the engine, so the order of commands can be checked without running one. The fixture owns
 * the directories, log and recorded calls, so a new journal over them acts as the next start. The
 * last test checks the path rule by itself.
 */
#include "runner/container/attempt_journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::TempDir;

// A process id that no process has any more.
int64_t DeadPID() {
  pid_t p = ::fork();
  // _exit skips the exit handlers and stdio flushing inherited from the test process, which would
  // otherwise run a second time in the child.
  if (p == 0) ::_exit(0);
  // The wait is what frees the id: an exited child stays a zombie, still found by its pid, until
  // its parent reaps it.
  int status = 0;
  ::waitpid(p, &status, 0);
  return p;
}

// Returns sorted names because directory order is unspecified and the tests compare whole lists. A
// directory that is missing or cannot be read gives an empty list, not a failure.
std::vector<std::string> EntryFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class AttemptJournalTest : public ::testing::Test {
 protected:
  // Builds a new journal over the same directories at each call, which is how a test plays a
  // restart. The engine function captures this, so a journal must not outlive the fixture.
  AttemptJournal Journal() {
    return AttemptJournal(
        AttemptJournalOptions{.dir = (state_ / kAttemptJournalDir).string(),
                              .attempt_root = root_.str(),
                              .engine = [this](const Context&, const std::vector<std::string>& args) -> Status {
                                std::lock_guard l(mu_);
                                // Recorded before the error check, so a command that is made to
                                // fail still shows up in Calls().
                                calls_.push_back(Join(args, " "));
                                if (engine_error_) return Fail(*engine_error_);
                                return {};
                              },
                              .log = Logger(log_)});
  }
  // Writes an entry file as a dead run would have left it.
  std::string Put(const std::string& name, const std::string& text) {
    // Needed because a planted entry may come before any journal has made the directory.
    fs::create_directories(state_ / kAttemptJournalDir);
    const std::string path = (state_ / kAttemptJournalDir / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string Put(const AttemptJournalEntry& e) {
    // Uses the file name the hooks use, container name plus ".json", so putting an entry for the
    // same container again overwrites the first.
    return Put(e.names.container + ".json", EncodeAttemptJournalEntry(e));
  }
  // An attempt directory of the dead run, with a file in it.
  std::string AttemptDir(const std::string& suffix) {
    const fs::path d = root_ / (std::string(kAttemptDirPrefix) + suffix);
    // The subdirectory and the file make the tree non-empty, so only a recursive removal can get
    // rid of it.
    fs::create_directories(d / "artifacts");
    std::ofstream(d / "input.json") << "{}";
    return d.string();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  TempDir state_;
  TempDir root_;
  std::shared_ptr<MemoryLogWriter> log_ = std::make_shared<MemoryLogWriter>();
  std::mutex mu_;
  std::vector<std::string> calls_;
  // While set, every engine command fails with this error; while empty, every command succeeds.
  std::optional<Error> engine_error_;
};

TEST_F(AttemptJournalTest, EntryIsWrittenPrivatelyBeforeAndRemovedAfterTheCleanup) {
  AttemptJournal j = Journal();
  AttemptHooks h = j.HooksFor("att-1");
  ASSERT_TRUE(h.before_create && h.after_cleanup);
  const fs::path dir = state_ / kAttemptJournalDir;

  AttemptNames names{"px-attempt-0123456789", "px-secrets-abcdef0123", root_.str() + "/pellora-runner-aaaa"};
  h.before_create(names);
  ASSERT_THAT(EntryFiles(dir), ElementsAre("px-attempt-0123456789.json"));
  const std::string path = (dir / "px-attempt-0123456789.json").string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // The directory name drawn again (the first one existed): the same entry, rewritten.
  names.dir = root_.str() + "/pellora-runner-bbbb";
  h.before_create(names);
  ASSERT_THAT(EntryFiles(dir), ElementsAre("px-attempt-0123456789.json"));
  auto text = ReadRegularFile(path, 1 << 16);
  ASSERT_TRUE(text) << text.error().Text();
  auto e = DecodeAttemptJournalEntry(*text);
  ASSERT_TRUE(e) << e.error().Text();
  // The pid alone does not identify the writer, since ids are reused; the process token beside it
  // tells this process from an earlier one with the same pid.
  EXPECT_EQ(e->pid, ::getpid());
  EXPECT_EQ(e->process, ThisProcessToken());
  EXPECT_EQ(e->attempt_id, "att-1");
  EXPECT_EQ(e->names.container, names.container);
  EXPECT_EQ(e->names.secrets_volume, names.secrets_volume);
  EXPECT_EQ(e->names.dir, names.dir);

  // Takes no names, so the hooks themselves must remember which entry before_create wrote. The
  // engine sees no command from either hook: they deal with the journal file alone.
  h.after_cleanup();
  EXPECT_THAT(EntryFiles(dir), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(AttemptJournalTest, WithoutADirectoryNothingIsJournaled) {
  AttemptJournal j(AttemptJournalOptions{.dir = "", .attempt_root = root_.str()});
  AttemptHooks h = j.HooksFor("att-1");
  // Both hooks come back unset, so a caller has to test them before calling.
  EXPECT_FALSE(h.before_create);
  EXPECT_FALSE(h.after_cleanup);
  LeftoverRemoval r = j.RemoveDeadRunLeftovers(Context::Background());
  EXPECT_EQ(r.removed + r.live + r.bad + r.kept, 0);
}

TEST_F(AttemptJournalTest, AFailedWriteIsLoggedAndTheAttemptGoesOn) {
  // The state directory is a file: the entry cannot be made.
  std::ofstream(state_ / "blocked") << "x";
  // A regular file as a parent directory makes creation fail even for root, which removing write
  // permission would not do.
  AttemptJournal j(AttemptJournalOptions{
      .dir = (state_ / "blocked" / kAttemptJournalDir).string(), .attempt_root = root_.str(), .log = Logger(log_)});
  AttemptHooks h = j.HooksFor("att-2");
  h.before_create(AttemptNames{"px-attempt-0123456789", "", root_.str() + "/pellora-runner-aaaa"});
  // Must also cope with an entry that was never written.
  h.after_cleanup();
  EXPECT_THAT(log_->Text(), HasSubstr("attempt journal write failed"));
  EXPECT_THAT(log_->Text(), HasSubstr("att-2"));
}

TEST_F(AttemptJournalTest, DeadRunsLeftoversAreRemovedInOrder) {
  const int64_t dead = DeadPID();
  struct Case {
    const char* name;
    int64_t pid;
    std::string process;
    bool secrets;
  };
  // The first two cases are dead by pid. In the third the pid is running, because it is ours, and
  // only the differing process token shows that the writer is gone.
  const Case cases[] = {
      {"dead pid with secrets", dead, "other", true},
      {"dead pid without secrets", dead, "other", false},
      // An earlier process that had our pid (an agent restarted in a fresh container).
      {"our pid, another process", ::getpid(), "earlier-process", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    // The previous round removed this directory, so each round makes it afresh.
    const std::string dir = AttemptDir("x1y2z3");
    AttemptJournalEntry e{c.pid, c.process, "att-dead", {"px-attempt-00000000aa", "", dir}};
    if (c.secrets) e.names.secrets_volume = "px-secrets-00000000bb";
    Put(e);

    LeftoverRemoval r = Journal().RemoveDeadRunLeftovers(Context::Background());
    EXPECT_EQ(r.removed, 1);
    // Containers go before the volume, because a container that still uses a volume can block its
    // removal. The secrets name is tried both as a container and as a volume. With an empty
    // secrets name the last two commands are left out, giving two calls instead of four.
    if (c.secrets) {
      EXPECT_THAT(Calls(), ElementsAre("kill px-attempt-00000000aa", "rm -f px-attempt-00000000aa",
                                       "rm -f px-secrets-00000000bb", "volume rm -f px-secrets-00000000bb"));
    } else {
      EXPECT_THAT(Calls(), ElementsAre("kill px-attempt-00000000aa", "rm -f px-attempt-00000000aa"));
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_THAT(EntryFiles(state_ / kAttemptJournalDir), IsEmpty());
    EXPECT_THAT(log_->Text(), HasSubstr("removed what a killed run left"));
  }
  // Names only: the log holds no more than the entry did.
  EXPECT_THAT(log_->Text(), HasSubstr("px-secrets-00000000bb"));
}

TEST_F(AttemptJournalTest, LiveAgentsEntriesAreLeftAlone) {
  // The test's parent process stands for another agent sharing the state directory.
  AttemptJournalEntry other{::getppid(), "other-agent", "att-live", {"px-attempt-00000000cc", "", AttemptDir("live")}};
  // The token "other-agent" is made up, yet the entry must count as live: for a pid other than
  // ours, a running process is enough.
  Put(other);
  // This process's own running attempt, written through its hooks.
  AttemptJournal j = Journal();
  AttemptHooks h = j.HooksFor("att-own");
  h.before_create(AttemptNames{"px-attempt-00000000dd", "px-secrets-00000000dd", AttemptDir("own")});

  LeftoverRemoval r = j.RemoveDeadRunLeftovers(Context::Background());
  // One for the parent's entry and one for this process's own. No engine command may follow from
  // either, or a running attempt would lose its container.
  EXPECT_EQ(r.live, 2);
  EXPECT_EQ(r.removed, 0);
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(EntryFiles(state_ / kAttemptJournalDir),
              ElementsAre("px-attempt-00000000cc.json", "px-attempt-00000000dd.json"));
  EXPECT_TRUE(fs::exists(other.names.dir));
}

TEST_F(AttemptJournalTest, BadEntriesAreWarnedAboutAndDropped) {
  const int64_t dead = DeadPID();
  // Encodes an otherwise well-formed entry. The cases that pass the dead pid would qualify for
  // removal, so there the container or volume name is what must get them refused.
  auto entry = [&](std::string container, std::string volume, int64_t pid) {
    return EncodeAttemptJournalEntry({pid, "p", "att", {std::move(container), std::move(volume), ""}});
  };
  // Names from an entry end up as engine arguments, so a foreign name such as "postgres", or one
  // carrying " --all", must be refused before any command runs.
  const std::pair<const char*, std::string> cases[] = {
      {"not json", "{\"pid\":"},
      {"not an object", "[1,2]"},
      {"empty", ""},
      {"pid missing", "{\"container\":\"px-attempt-00000000aa\"}"},
      {"pid zero", entry("px-attempt-00000000aa", "", 0)},
      {"pid a string", "{\"pid\":\"12\",\"container\":\"px-attempt-00000000aa\"}"},
      {"container of someone else", entry("postgres", "", dead)},
      {"container with an option", entry("px-attempt--a --all", "", dead)},
      {"volume of someone else", entry("px-attempt-00000000aa", "pgdata", dead)},
      {"container a number", "{\"pid\":5,\"container\":7}"},
  };
  int n = 0;
  // Put also creates the journal directory, which the symlink below needs.
  for (const auto& [name, text] : cases) Put("bad-" + std::to_string(n++) + ".json", text);
  // A link where an entry should be is not read through.
  std::ofstream(state_ / "target.json") << entry("px-attempt-00000000aa", "", dead);
  // The target holds a valid entry of a dead run. Following the link would raise r.removed and run
  // engine commands, and both are checked below.
  fs::create_symlink(state_ / "target.json", state_ / kAttemptJournalDir / "link.json");
  // Not an entry yet: a writer's temporary file, left alone while it may be one being written,
  // removed once it is old.
  Put("px-attempt-00000000ee.json.tmp-abc123", "{");
  const std::string old_tmp = Put("px-attempt-00000000ef.json.tmp-def456", "{\"pid\":");
  fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - std::chrono::hours(1));

  LeftoverRemoval r = Journal().RemoveDeadRunLeftovers(Context::Background());
  // Ten cases plus one make 11, while link.json and the old temporary file both disappear, so one
  // of those two goes without being counted as bad.
  EXPECT_EQ(r.bad, static_cast<int>(std::size(cases)) + 1);
  EXPECT_EQ(r.removed, 0);
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(EntryFiles(state_ / kAttemptJournalDir), ElementsAre("px-attempt-00000000ee.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(state_ / "target.json"));
  EXPECT_THAT(log_->Text(), HasSubstr("bad attempt journal entry removed"));
}

TEST_F(AttemptJournalTest, ADirectoryOutsideTheAttemptRootIsNeverRemoved) {
  const int64_t dead = DeadPID();
  TempDir elsewhere;
  // The name has the accepted prefix, so only its location can rule this directory out.
  const fs::path victim = elsewhere / "pellora-runner-abc";
  fs::create_directories(victim);
  std::ofstream(victim / "keep") << "x";
  // A link inside the root to a directory outside: the link goes, the target stays.
  fs::create_directory_symlink(victim, root_ / "pellora-runner-link");
  const std::string root = root_.str();
  struct Case {
    std::string dir;
    bool removed;  // within the root (the link itself)
  };
  // Several paths begin with the root's text and would pass a plain prefix test, such as the one
  // that climbs out through "..". The link case must come last: the earlier rounds expect the link
  // to be still there.
  const Case cases[] = {
      {victim.string(), false},
      {root + "/../" + elsewhere.path().filename().string() + "/pellora-runner-abc", false},
      {root + "/pellora-runner-a/../../x", false},
      {root + "/pellora-runner-a/b", false},
      {root + "//pellora-runner-a", false},
      {"pellora-runner-abc", false},
      {root, false},
      {"/", false},
      {root + "/pellora-runner-link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    calls_.clear();
    Put(AttemptJournalEntry{dead, "p", "att", {"px-attempt-00000000aa", "", c.dir}});
    LeftoverRemoval r = Journal().RemoveDeadRunLeftovers(Context::Background());
    // The engine's names are still removed and the entry dropped.
    EXPECT_EQ(r.removed, 1);
    EXPECT_THAT(Calls(), ElementsAre("kill px-attempt-00000000aa", "rm -f px-attempt-00000000aa"));
    EXPECT_THAT(EntryFiles(state_ / kAttemptJournalDir), IsEmpty());
    EXPECT_TRUE(fs::exists(victim / "keep"));
    EXPECT_TRUE(fs::exists(root_.path()));
    // is_symlink looks at the link itself, so this tells whether the link was removed, whatever
    // became of its target.
    EXPECT_EQ(fs::is_symlink(root_ / "pellora-runner-link"), !c.removed);
  }
  EXPECT_THAT(log_->Text(), HasSubstr("outside the attempt root; not removed"));
}

TEST_F(AttemptJournalTest, EngineFailureKeepsTheEntryAndAMissingNameDoesNot) {
  const int64_t dead = DeadPID();
  const std::string dir = AttemptDir("kept");
  const std::string path =
      Put(AttemptJournalEntry{dead, "p", "att", {"px-attempt-00000000aa", "px-secrets-00000000bb", dir}});

  // An engine that cannot be reached says nothing about whether the names still exist, so the
  // entry and the directory must both stay for another try.
  engine_error_ = Error("exit status 125: Cannot connect to Podman");
  LeftoverRemoval r = Journal().RemoveDeadRunLeftovers(Context::Background());
  EXPECT_EQ(r.kept, 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_THAT(log_->Text(), HasSubstr("kept for the next start"));

  // The next start: the engine no longer knows the names, which counts as removed.
  for (const char* gone : {"Error: no container with name or ID \"px-attempt-00000000aa\" found: no such container",
                           "Error: No such volume: px-secrets-00000000bb"}) {
    SCOPED_TRACE(gone);
    calls_.clear();
    // Rewritten in each round because a successful removal drops the entry. The directory is not
    // made again, so the second round also shows that one already gone counts as removed.
    Put(AttemptJournalEntry{dead, "p", "att", {"px-attempt-00000000aa", "px-secrets-00000000bb", dir}});
    engine_error_ = Error(gone);
    r = Journal().RemoveDeadRunLeftovers(Context::Background());
    EXPECT_EQ(r.removed, 1);
    // All four commands run although each one fails: a "no such" answer does not stop the rest.
    EXPECT_EQ(Calls().size(), 4u);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST(IsAttemptDirIn, OnlyAttemptDirectoriesDirectlyInsideTheRoot) {
  // The suffix must be non-empty and made of plain characters: "Ab_9-x" passes, a blank or newline
  // does not. "/tmpx" shows that the root must match as a whole component, and "/tmp/./" that the
  // path is not normalized first.
  const std::pair<std::string, bool> cases[] = {
      {"/tmp/pellora-runner-0a1b2c3d4e", true}, {"/tmp/pellora-runner-Ab_9-x", true},
      {"/tmp/pellora-runner-", false},          {"/tmp/other-0a1b2c", false},
      {"/tmp/pellora-runner-a/sub", false},     {"/tmp/pellora-runner-a/", false},
      {"/tmp/../tmp/pellora-runner-a", false},  {"/tmp/./pellora-runner-a", false},
      {"/tmpx/pellora-runner-a", false},        {"/var/tmp/pellora-runner-a", false},
      {"tmp/pellora-runner-a", false},          {"/tmp/pellora-runner-a b", false},
      {"/tmp/pellora-runner-a\n", false},       {"", false},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(IsAttemptDirIn("/tmp", dir), want) << dir;
  // The root "/" already ends in the separator, so it needs no second one. An empty or relative
  // root accepts nothing.
  EXPECT_TRUE(IsAttemptDirIn("/", "/pellora-runner-a"));
  EXPECT_FALSE(IsAttemptDirIn("", "/pellora-runner-a"));
  EXPECT_FALSE(IsAttemptDirIn("relative", "relative/pellora-runner-a"));
}

}  // namespace
}  // namespace pellora::runner
