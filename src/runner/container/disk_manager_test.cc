/*
 * Checks the disk manager and its parsers without a real container engine. Tests that need an
 * engine write a shell stub into a temporary directory, pass its path to a DiskManager as the
 * binary, and then compare the returned count or error with the stub's own record files and the
 * captured log lines. The state tests use a path where no binary exists and look at
 * disk_manager_state.json instead; a second manager on the same directory shows what is read back.
 * Loading happens during construction, so a prepared state file must be in place before the
 * manager is made.
 */
#include "runner/container/disk_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/engine_env.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, not as a failure. A check that some text
// is absent therefore also passes when the file is missing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the caller goes on. A stub still open for writing could not be executed.
void WriteFile(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// An executable standing in for the engine where the real one must not be used (the prunes
// would remove other tests' containers and volumes on a shared engine).
std::string WriteStub(const TempDir& dir, std::string_view body) {
  // Tests read the record as "calls" beside this path, so two stubs in one TempDir would overwrite
  // each other and share that record; a test needing a second engine makes a second TempDir.
  fs::path p = dir / "engine-stub";
  // The prologue appends the arguments, joined by spaces, as one line per invocation before the
  // body runs. A call is thus recorded even when the body exits with an error, and the lines keep
  // the order of the calls.
  WriteFile(p, "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n" + std::string(body));
  // The engine is started directly, not through a shell, so the file itself needs the execute bit
  // for its "#!" line to take effect.
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// The same digits are written out in the expected label filters further down, so a change here
// must be made there too.
constexpr const char* kIdentity = "0123456789ab";

// Holds the log writer by shared pointer, so a test can read the lines while the manager's logger
// writes to the same object. Tests that ignore the log pass Logged().Opts(), where this struct is
// gone before the manager is used.
struct Logged {
  std::shared_ptr<MemoryLogWriter> w = std::make_shared<MemoryLogWriter>();
  // Debug level matters: the prune messages are logged at DEBUG and the tests look for them. The
  // clock is passed as a bare pointer, so a test's own clock must be declared before the manager
  // that uses it.
  DiskManagerOptions Opts(const Clock* clock = &SystemClock::Instance()) {
    return DiskManagerOptions{Logger(w, LogLevel::kDebug), clock, kIdentity};
  }
  // Parsed lines with this message.
  std::vector<Json> With(std::string_view msg) const {
    return testsupport::LogRecords(*w, msg);
  }
};

TEST(DiskPressureLevel, Strings) {
  EXPECT_EQ(String(DiskPressureLevel::Normal), "normal");
  EXPECT_EQ(String(DiskPressureLevel::Elevated), "elevated");
  EXPECT_EQ(String(DiskPressureLevel::High), "high");
  EXPECT_EQ(String(DiskPressureLevel::Critical), "critical");
  // A cast can give an enum a value that has no name, so String needs a fallback on both sides of
  // the named range.
  EXPECT_EQ(String(static_cast<DiskPressureLevel>(7)), "unknown");
  EXPECT_EQ(String(static_cast<DiskPressureLevel>(-1)), "unknown");
}

TEST(ParseDockerSize, Table) {
  struct Case {
    const char* in;
    int64_t want;  // -1: error
  };
  // A trailing percentage is dropped and fractions of a byte are cut off: "1.999B" gives 1, and
  // "1.5MiB" is 1.5 * 1048576 = 1572864. "0x10" and "nan" are listed because common number parsers
  // accept them, while a size must be plain decimal digits.
  const Case cases[] = {
      {"0B", 0},
      {"512B", 512},
      {"100", 100},
      // Both engines print decimal units in df and prune output.
      {"1.5kB", 1500},
      {"1.5KB", 1500},
      {"2.141MB", 2141000},
      {"1.2GB", 1200000000},
      {"3TB", 3000000000000},
      // Binary units where an engine prints them.
      {"1KiB", 1024},
      {"1.5MiB", 1572864},
      {"2GiB", 2147483648},
      {" 3.5 MB ", 3500000},
      {"0B (0%)", 0},
      {"2.141MB (50%)", 2141000},
      {"1.999B", 1},
      {"", -1},
      {"B", -1},
      {"abc", -1},
      {"1.5XB", -1},
      {"-1", -1},
      {"0x10", -1},
      {"nan", -1},
  };
  for (const Case& c : cases) {
    auto got = ParseDockerSize(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or(0);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result. The error text
      // in the message is evaluated only when the assertion fails.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ParseReclaimedSpace, Table) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Output without a total counts as 0 rather than as an error, and an unreadable total does not
  // hide a readable one after it: "junk" followed by "2MB" gives 2000000.
  const Case cases[] = {
      {"Deleted Containers:\nabc123\n\nTotal reclaimed space: 1.5kB\n", 1500},
      {"Total reclaimed space: 0B", 0},
      {"Deleted Volumes:\nv1\n", 0},
      {"", 0},
      {"Total reclaimed space: junk\nTotal reclaimed space: 2MB\n", 2000000},
      {"Total reclaimed space: 3GB", 3000000000},
      {"Total reclaimed space: 12B\r\n", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(parseReclaimedSpace(c.in), c.want) << c.in;
}

TEST(RoundToMinute, HalfwayRoundsAwayFromZero) {
  using namespace std::chrono;
  struct Case {
    Duration in;
    Duration want;
  };
  // The value 2m30s tells this rounding from half-to-even, which would give 2m. The value -90s
  // tells it from half-up, which would give -1m instead of -2m.
  const Case cases[] = {
      {0s, 0s},
      {29s, 0s},
      {30s, 1min},
      {2min + 30s, 3min},  // not to the even 2m
      {2min + 30s - 1ns, 2min},
      {7 * 24h + 10s, 7 * 24h},
      {-(90s), -(2min)},
  };
  for (const Case& c : cases) EXPECT_EQ(roundToMinute(c.in), c.want) << c.in.count();
}

TEST(ParseEngineTime, Forms) {
  auto rfc = ParseEngineTime("2026-12-15T04:20:53Z");
  ASSERT_TRUE(rfc.has_value());
  // Podman's long form, with a fraction the layout does not name.
  auto podman = ParseEngineTime("2026-12-15 04:20:53.34164272 +0000 UTC\n");
  ASSERT_TRUE(podman.has_value()) << podman.error().Text();
  // The eight fraction digits .34164272 are read as a decimal fraction, so they mean 341642720 ns,
  // not 34164272.
  EXPECT_EQ(*podman - *rfc, Duration(341642720));
  // 06:20:53 at +0200 is 04:20:53 UTC, the same instant as the first value. The numeric offset has
  // to be applied.
  auto offset = ParseEngineTime("2026-12-15 06:20:53 +0200 CEST");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, *rfc);
  // Nanoseconds since 1970 hold the years 1678 to 2262; an engine's time outside is refused.
  for (const char* bad : {"", "yesterday", "2026-12-15 04:20:53", "2026-13-15 04:20:53 +0000 UTC",
                          "2026-12-15 04:20:53 0000 UTC", "7629-12-15 06:20:53 +0200 CEST",
                          "1677-01-01 00:00:00 +0000 UTC", "9999-12-31 23:59:59.999999999 -2359 X"}) {
    EXPECT_FALSE(ParseEngineTime(bad).has_value()) << bad;
  }
}

TEST(DiskPressure, Thresholds) {
  DiskThresholdConfig c = DefaultDiskThresholdConfig();
  // A total of 0 must give Normal and not divide by zero. The later lines show that each limit
  // belongs to the higher level: 49 of 100 is Normal and 50 is Elevated.
  EXPECT_EQ(PressureFor(0, 0, c), DiskPressureLevel::Normal);
  EXPECT_EQ(PressureFor(49, 100, c), DiskPressureLevel::Normal);
  EXPECT_EQ(PressureFor(50, 100, c), DiskPressureLevel::Elevated);
  EXPECT_EQ(PressureFor(70, 100, c), DiskPressureLevel::High);
  EXPECT_EQ(PressureFor(85, 100, c), DiskPressureLevel::Critical);
  EXPECT_EQ(PressureFor(200, 100, c), DiskPressureLevel::Critical);
}

TEST(DiskManagerState, SavedAtomicallyWithOwnerOnlyMode) {
  TempDir t;
  // The extra 500 ns show that times keep their full precision: they appear as .0000005 in the
  // file and must compare equal after reloading.
  FakeClock clock(SysTime(std::chrono::seconds(1781497253)) + Duration(500));
  Logged lg;
  // A stray temporary file with wider bits is not reused: every save writes a fresh one of its own.
  WriteFile(t / "disk_manager_state.json.tmp", "junk");
  ::chmod((t / "disk_manager_state.json.tmp").c_str(), 0644);
  DiskManager dm("/nonexistent/docker", t.str(), DefaultDiskThresholdConfig(), lg.Opts(&clock));
  // Tracked in reverse name order on purpose, since the expected file lists px-cache-a first. The
  // last pin names a volume that was not tracked, and it must not create an entry.
  dm.TrackVolume("px-ws-b", "run-2");
  dm.TrackVolume("px-cache-a", "run-1");
  dm.PinVolume("px-cache-a");
  dm.PinVolume("px-cache-untracked");

  fs::path state = t / "disk_manager_state.json";
  struct stat st{};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The prefix ends in "-", so the stray ".tmp" file planted above does not match; this looks for
  // temporary files left by the saves themselves.
  for (const auto& e : fs::directory_iterator(t.path())) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), "disk_manager_state.json.tmp-")) << "left behind: " << e.path();
  }
  EXPECT_EQ(ReadFile(state),
            R"({"px-cache-a":{"RunID":"run-1","CreatedAt":"2026-06-15T04:20:53.0000005Z","Pinned":true},)"
            R"("px-ws-b":{"RunID":"run-2","CreatedAt":"2026-06-15T04:20:53.0000005Z","Pinned":false}})");

  Logged lg2;
  // This manager runs on the system clock, so a CreatedAt equal to the fake clock's time can only
  // have come from the file.
  DiskManager again("/nonexistent/docker", t.str(), DefaultDiskThresholdConfig(), lg2.Opts());
  auto tracked = again.Tracked();
  // The size is asserted first because operator[] on a map would quietly insert a default entry
  // for a missing name.
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_TRUE(tracked["px-cache-a"].Pinned);
  EXPECT_EQ(tracked["px-ws-b"].RunID, "run-2");
  EXPECT_EQ(tracked["px-ws-b"].CreatedAt, clock.Now());
  EXPECT_TRUE(again.IsTracked("px-ws-b"));
  EXPECT_FALSE(again.IsTracked("px-cache-untracked"));
  auto loaded = lg2.With("loaded disk manager state");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(JsonInt(loaded[0], "tracked_volumes"), 2);

  again.UntrackVolume("px-ws-b");
  EXPECT_FALSE(again.IsTracked("px-ws-b"));
  EXPECT_EQ(ReadFile(state).find("px-ws-b"), std::string::npos);
  EXPECT_TRUE(lg.With("failed to write disk manager state").empty());
}

TEST(DiskManagerState, MissingDirectoryLogsEverySave) {
  TempDir t;
  Logged lg;
  DiskManager dm("/nonexistent/docker", (t / "not-there").string(), DefaultDiskThresholdConfig(), lg.Opts());
  EXPECT_TRUE(dm.Tracked().empty());
  EXPECT_TRUE(lg.With("loaded disk manager state").empty());
  dm.TrackVolume("px-ws-a", "r");
  dm.PinVolume("px-ws-a");
  auto warns = lg.With("failed to write disk manager state");
  // Two warnings for two changes: tracking and pinning each try to save, and the first failure
  // does not silence the second.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(JsonString(warns[0], "level"), "WARN");
  EXPECT_FALSE(JsonString(warns[0], "error").empty());
  EXPECT_FALSE(fs::exists(t / "not-there")) << "the directory is not created";
  // The in-memory set stays authoritative.
  EXPECT_TRUE(dm.Tracked()["px-ws-a"].Pinned);
}

TEST(DiskManagerState, BadFiles) {
  struct Case {
    const char* content;
    bool unmarshal_warning;
    bool loaded;
  };
  // One field of the wrong type or one unreadable time makes the whole file count as bad, and the
  // manager starts empty. "null" and "{}" are valid files with no volumes, so they log a load and
  // no warning.
  const Case cases[] = {
      {"{not json", true, false},
      {R"({"v":{"RunID":5}})", true, false},
      {R"({"v":{"CreatedAt":"yesterday"}})", true, false},
      {"[1,2]", true, false},
      {"null", false, true},
      {"{}", false, true},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the file of one case from being loaded by the next.
    TempDir t;
    WriteFile(t / "disk_manager_state.json", c.content);
    Logged lg;
    DiskManager dm("/nonexistent/docker", t.str(), DefaultDiskThresholdConfig(), lg.Opts());
    EXPECT_TRUE(dm.Tracked().empty()) << c.content;
    EXPECT_EQ(lg.With("failed to unmarshal disk manager state").size(), c.unmarshal_warning ? 1u : 0u) << c.content;
    EXPECT_EQ(lg.With("loaded disk manager state").size(), c.loaded ? 1u : 0u) << c.content;
  }
}

TEST(DiskManagerState, EmptyStateDirPersistsNothing) {
  Logged lg;
  DiskManager dm("/nonexistent/docker", "", DefaultDiskThresholdConfig(), lg.Opts());
  // Tracking would normally save. With no state directory the save is skipped without a warning,
  // so the log stays empty while the volume is still known in memory.
  dm.TrackVolume("px-ws-a", "r");
  EXPECT_TRUE(dm.IsTracked("px-ws-a"));
  EXPECT_TRUE(lg.w->Lines().empty());
}

TEST(DiskManagerThresholds, ConfiguredReplaceDefaults) {
  DiskThresholdConfig c = DefaultDiskThresholdConfig();
  c.MaxVolumesPerSweep = 3;
  c.HighThresholdPercent = 60;
  DiskManager dm("/nonexistent/docker", "", c);
  EXPECT_EQ(dm.Thresholds().MaxVolumesPerSweep, 3);
  EXPECT_EQ(dm.Thresholds().HighThresholdPercent, 60);
}

TEST(DiskManagerPrune, SumsReclaimedSpaceOfSuccessfulPrunes) {
  TempDir t;
  // The three branches differ on purpose: the container prune succeeds, the volume prune prints a
  // total but exits 1, and the image prune prints its total on standard error.
  std::string bin = WriteStub(t, R"(case "$1" in
container) printf 'Deleted Containers:\nabc\n\nTotal reclaimed space: 1kB\n' ;;
volume) echo 'Total reclaimed space: 5MB'; exit 1 ;;
image) echo 'Total reclaimed space: 2MB' >&2 ;;
esac
)");
  Logged lg;
  DiskManager dm(bin, "", DefaultDiskThresholdConfig(), lg.Opts());
  CountResult r = dm.PruneDockerResources(Context::Background());
  ASSERT_TRUE(r.ok());
  // 1kB from containers plus 2MB from images. The 5MB of the failed volume prune is left out, and
  // the image total counts although it came on standard error.
  EXPECT_EQ(r.count, 1000 + 2000000);
  // Only the agent's own containers and attempt volumes; cache volumes lack the prunable label.
  EXPECT_EQ(ReadFile(t / "calls"),
            "container prune -f --filter label=io.pellora.agent=0123456789ab\n"
            "volume prune -f --filter label=io.pellora.agent.prunable=0123456789ab\n"
            "image prune -f --filter until=4h\n");
  auto c = lg.With("container prune");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(JsonString(c[0], "level"), "DEBUG");
  EXPECT_EQ(JsonString(c[0], "output"), "Deleted Containers:\nabc\n\nTotal reclaimed space: 1kB");
  EXPECT_TRUE(lg.With("volume prune").empty()) << "a failed prune is ignored";
  EXPECT_EQ(lg.With("image prune").size(), 1u);
}

TEST(DiskManagerPrune, OutputWithoutTotalLogsNothing) {
  TempDir t;
  std::string bin = WriteStub(t, "echo 'nothing to do'\n");
  Logged lg;
  DiskManager dm(bin, "", DefaultDiskThresholdConfig(), lg.Opts());
  CountResult r = dm.PruneDockerResources(Context::Background());
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(lg.w->Lines().empty());
}

TEST(DiskManagerUsage, ReadsVolumeLinesOfEitherEngine) {
  TempDir t;
  // Podman's field names; the docker command line rejects ".Total" and knows ".TotalCount".
  std::string bin = WriteStub(t, R"(case "$4" in
*TotalCount*) printf 'Images,1,0B,0B\nLocal Volumes,2,10MB,8MB (80%%)\nBuild Cache,0,0B,0B\n' ;;
*) echo 'template: can not evaluate field Total' >&2; exit 1 ;;
esac
)");
  DiskManager dm(bin, "", DefaultDiskThresholdConfig());
  auto u = dm.GetDiskUsage(Context::Background());
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  // The third column gives the total and the fourth becomes UsedBytes: 8MB of 10MB is 80 %, above
  // the High limit of 70 and below the Critical one of 85.
  EXPECT_EQ(u->TotalBytes, 10000000u);
  EXPECT_EQ(u->UsedBytes, 8000000u);
  EXPECT_EQ(u->Pressure, DiskPressureLevel::High);
  EXPECT_GT(u->AvailableBytes, 0u) << "free space of the current directory";

  TempDir t2;
  std::string podman_like = WriteStub(t2, R"(printf 'Images,1,2.141MB,0B (0%%)\nVolume,1,1kB,1kB (100%%)\nVolumes,1,1kB,0B\nLocal Volumes,1,2kB,0B (0%%)\nbad line\n')");
  DiskManager dm2(podman_like, "", DefaultDiskThresholdConfig());
  u = dm2.GetDiskUsage(Context::Background());
  ASSERT_TRUE(u.has_value());
  // The three volume spellings are added up, 1000 + 1000 + 2000, while the image line and the
  // malformed line are skipped. With 1000 used that is 25 %, hence Normal.
  EXPECT_EQ(u->TotalBytes, 4000u);
  EXPECT_EQ(u->UsedBytes, 1000u);
  EXPECT_EQ(u->Pressure, DiskPressureLevel::Normal);

  DiskManager broken("/nonexistent/docker", "", DefaultDiskThresholdConfig());
  u = broken.GetDiskUsage(Context::Background());
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().Text().starts_with("docker system df: ")) << u.error().Text();
}

TEST(DiskManagerAdaptive, NormalPressureRunsNothing) {
  TempDir t;
  std::string bin = WriteStub(t, "exit 0\n");
  Logged lg;
  DiskManager dm(bin, "", DefaultDiskThresholdConfig(), lg.Opts());
  // The value 9 has no name in the enum; an unknown level must lead to no clean-up, the same as
  // Normal.
  for (auto p : {DiskPressureLevel::Normal, static_cast<DiskPressureLevel>(9)}) {
    CountResult r = dm.AdaptiveCleanup(Context::Background(), DiskUsage{100, 10, 0, p});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.count, 0);
  }
  // The stub creates this file on its first run, so its absence shows that the engine was not
  // started at all.
  EXPECT_FALSE(fs::exists(t / "calls"));
  EXPECT_TRUE(lg.w->Lines().empty());
}

// An engine listing n old agent volumes; removals are recorded in "removed".
std::string ManyVolumesStub(const TempDir& t, int n) {
  // Names run from px-ws-v0 to px-ws-v(n-1), and each is reported as created in 2020, old enough
  // for the sweeps. The listing ignores earlier removals, so a second clean-up sees the same n
  // volumes again.
  return WriteStub(t,
                   "case \"$1 $2\" in\n"
                   "\"volume ls\") i=0; while [ $i -lt " +
                       std::to_string(n) +
                       " ]; do echo px-ws-v$i; i=$((i+1)); done ;;\n"
                       "\"volume inspect\") echo '2020-01-01T00:00:00Z|local|1kB' ;;\n"
                       "\"volume rm\") echo \"$3\" >> \"$(dirname \"$0\")/removed\" ;;\n"
                       "esac\n");
}

// A missing file gives 0. Since the stub's echo ends each name with a newline, the count equals
// the number of removals.
size_t LineCount(const fs::path& p) {
  std::string s = ReadFile(p);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(DiskManagerShutdown, NoSweepLimit) {
  TempDir t;
  DiskThresholdConfig c = DefaultDiskThresholdConfig();
  // Far below the 20 volumes listed, so a shutdown that obeyed the sweep limit would stop at 5.
  c.MaxVolumesPerSweep = 5;
  Logged lg;
  DiskManager dm(ManyVolumesStub(t, 20), "", c, lg.Opts());
  auto s = dm.CleanupOnShutdown(Context::Background());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(LineCount(t / "removed"), 20u);
  auto done = lg.With("shutdown cleanup completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(JsonInt(done[0], "volumes_cleaned"), 20);
}

// The engine is asked for the agent's labelled volumes only, and a removal is never forced
// (Podman's "volume rm -f" also removes every container that uses the volume).
TEST(DiskManagerOwnership, ListsOnlyTheAgentsVolumesAndNeverForcesARemoval) {
  TempDir t;
  DiskManager dm(ManyVolumesStub(t, 1), "", DefaultDiskThresholdConfig(), Logged().Opts());
  ASSERT_TRUE(dm.CleanupOnShutdown(Context::Background()).has_value());
  std::string calls = ReadFile(t / "calls");
  EXPECT_NE(calls.find("volume ls --filter label=io.pellora.agent=0123456789ab --format {{.Name}}\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("volume rm px-ws-v0\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("-f px-ws-v0"), std::string::npos) << calls;
}

// Without an identity nothing on the engine is known to be the agent's: no clean-up lists or
// removes a volume, and only the dangling-image prune runs.
TEST(DiskManagerOwnership, WithoutAnIdentityNothingIsRemovedOrPruned) {
  TempDir t;
  // No options are passed, which leaves the identity empty. The three listed volumes are ones that
  // a manager with an identity would remove.
  DiskManager dm(ManyVolumesStub(t, 3), "", DefaultDiskThresholdConfig());
  ASSERT_TRUE(dm.CleanupOnShutdown(Context::Background()).has_value());
  EXPECT_EQ(dm.CleanupOrphanedVolumes(Context::Background()).count, 0);
  EXPECT_EQ(dm.AdaptiveCleanup(Context::Background(), DiskUsage{100, 90, 0, DiskPressureLevel::Critical}).count, 0);
  (void)dm.PruneDockerResources(Context::Background());
  EXPECT_FALSE(fs::exists(t / "removed"));
  // The whole record is compared, so even a harmless "volume ls" would fail the test.
  EXPECT_EQ(ReadFile(t / "calls"), "image prune -f --filter until=4h\n");
}

// Cancels a context once it has seen a message n times.
class CancelAfter final : public LogWriter {
 public:
  CancelAfter(std::string msg, int n, CancelFunc cancel) : msg_(std::move(msg)), n_(n), cancel_(std::move(cancel)) {}
  void Write(std::string_view line) override {
    // Looks for the message as a complete JSON field, so a longer message that contains it does
    // not count. The counter drops only on a match and equals 0 once, so the cancel function is
    // called a single time.
    if (line.find("\"msg\":\"" + msg_ + "\"") != std::string_view::npos && --n_ == 0) cancel_();
  }

 private:
  std::string msg_;
  int n_;
  CancelFunc cancel_;
};

TEST(DiskManagerAdaptive, SweepLimitAndCancellation) {
  TempDir t;
  DiskThresholdConfig c = DefaultDiskThresholdConfig();
  c.MaxVolumesPerSweep = 4;
  DiskManager dm(ManyVolumesStub(t, 30), "", c, Logged().Opts());
  CountResult r = dm.AdaptiveCleanup(Context::Background(), DiskUsage{100, 90, 0, DiskPressureLevel::Critical});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(LineCount(t / "removed"), 4u);

  // Zero is a real limit, not a way to say "unlimited". The stub still lists 30 volumes, so a
  // count of 0 comes from the limit alone.
  c.MaxVolumesPerSweep = 0;
  dm.SetThresholds(c);
  r = dm.AdaptiveCleanup(Context::Background(), DiskUsage{100, 90, 0, DiskPressureLevel::Critical});
  EXPECT_EQ(r.count, 0) << "a limit of 0 removes nothing";

  // Cancelled after the third removal: the walk stops at the next tenth volume with the count.
  TempDir t2;
  // Higher than the 30 volumes listed, so cancellation and not the limit ends this sweep.
  c.MaxVolumesPerSweep = 50;
  auto [ctx, cancel] = WithCancel(Context::Background());
  DiskManager dm2(
      ManyVolumesStub(t2, 30), "", c,
      DiskManagerOptions{Logger(std::make_shared<CancelAfter>("adaptive cleanup removed volume", 3, cancel)),
                         &SystemClock::Instance(), kIdentity});
  r = dm2.AdaptiveCleanup(ctx, DiskUsage{100, 60, 0, DiskPressureLevel::Elevated});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(*r.error));
  // The result carries the error and the count together, so removals made before the cancellation
  // are still reported. Volumes passed between the cancellation and the stop add nothing.
  EXPECT_EQ(r.count, 3);
}

TEST(DiskManagerListing, ListFailureIsWrapped) {
  DiskManager dm("/nonexistent/docker", "", DefaultDiskThresholdConfig(), Logged().Opts());
  auto l = dm.ListVolumes(Context::Background());
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Text().starts_with("list volumes: ")) << l.error().Text();
  // Shutdown puts its own prefix in front of the one from ListVolumes, while the orphan clean-up
  // below returns the listing error with the single prefix.
  auto s = dm.CleanupOnShutdown(Context::Background());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("list volumes for shutdown cleanup: list volumes: ")) << s.error().Text();
  CountResult o = dm.CleanupOrphanedVolumes(Context::Background());
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->Text().starts_with("list volumes: "));
}

TEST(HostAvailableBytes, ReadsDf) {
  // Runs against the real host, so the amount cannot be fixed and only a value above zero is
  // expected. A missing path must be an error, since 0 would look like a full disk.
  auto b = HostAvailableBytes(Context::Background(), ".");
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_GT(*b, 0u);
  EXPECT_FALSE(HostAvailableBytes(Context::Background(), "/nonexistent/dir").has_value());
}

}  // namespace
}  // namespace pellora::runner
