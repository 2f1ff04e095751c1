/*
 * Checks the state file from encoding to the start-up merge, against real files in temporary
 * directories and environments built from maps. Damaged input is written straight to the file and
 * read back through the store, while saves are judged by the file's content, its mode and the
 * number of entries left beside it. The tests for the merge and the on/off switch run tables of
 * cases, each showing which source wins.
 */
#include "agent/desktop/state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "support/engine_env.h"
#include "support/env_files.h"
#include "support/wait.h"

namespace pellora::agent {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

constexpr auto Env = &testsupport::EnvFromMap;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Counts direct entries only. After a save into a fresh directory the answer must be 1, the target
// itself; a leftover temporary would make it 2.
size_t EntriesIn(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AgentDesktopState, EncodesInTableOrderWithEmptiesOmitted) {
  AgentDesktopState st;
  st.control_plane_token = "tok";
  st.runner_project_id = "p-1";
  st.capabilities = {"docker", "gpu"};
  // Given out of order and with angle brackets, to show that labels come out sorted by key and
  // that the brackets are escaped.
  st.labels = {{"zone", "b"}, {"arch", "arm<64>"}};
  st.firebase_refresh_token = "rt";
  EXPECT_EQ(EncodeAgentDesktopState(st),
            "{\n"
            "  \"controlPlaneToken\": \"tok\",\n"
            "  \"runnerProjectId\": \"p-1\",\n"
            "  \"capabilities\": [\n    \"docker\",\n    \"gpu\"\n  ],\n"
            "  \"labels\": {\n    \"arch\": \"arm\\u003c64\\u003e\",\n    \"zone\": \"b\"\n  },\n"
            "  \"firebaseRefreshToken\": \"rt\",\n"
            "  \"updatedAt\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");

  auto back = DecodeAgentDesktopState(EncodeAgentDesktopState(st));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->labels, st.labels);
  EXPECT_FALSE(back->updated_at.has_value());
}

TEST(AgentDesktopStateStore, LoadReadsMissingEmptyBadAndNormalizes) {
  TempDir dir;
  AgentDesktopStateStore store((dir / "state.json").string());

  auto missing = store.Load();
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_TRUE(missing->control_plane_token.empty());

  WriteAll(dir / "state.json", "");
  EXPECT_TRUE(store.Load());

  WriteAll(dir / "state.json", "{not json");
  auto bad = store.Load();
  ASSERT_FALSE(bad);
  // The prefix shows that the failure came from decoding, not from opening or reading the file.
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("decode desktop state: "));

  WriteAll(dir / "state.json", R"({"capabilities": "docker"})");
  ASSERT_FALSE(store.Load());  // a wrong type is an error, not a crash

  // One record for all the clean-up rules: blanks around values, a capability repeated in another
  // case, a blank label key, and an unknown key that is passed over.
  WriteAll(dir / "state.json",
           R"({"controlPlaneToken":" t ","runnerProjectId":" p ","capabilities":["Docker","docker"," ","GPU"],)"
           R"("labels":{" a ":" 1 "," ":"x"},"pollInterval":" 45s ","unknown":1,"updatedAt":"2026-01-02T03:04:05Z"})");
  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->control_plane_token, "t");
  EXPECT_EQ(st->runner_project_id, "p");
  EXPECT_EQ(st->capabilities, (std::vector<std::string>{"docker", "gpu"}));
  EXPECT_EQ(st->labels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(st->poll_interval, " 45s ");  // left as read
  EXPECT_TRUE(st->updated_at.has_value());

  AgentDesktopStateStore blank("  ");
  EXPECT_TRUE(blank.Load());
  EXPECT_TRUE(blank.SaveState(*st));  // a no-op
}

TEST(MergeDesktopAgentState, EnvironmentWinsFieldByField) {
  AgentDesktopState st;
  st.control_plane_token = "file-token";
  st.runner_project_id = "file-project";
  st.runner_pool_name = "file-pool";
  st.capabilities = {"Docker", "docker", " "};
  st.labels = {{"k", "v"}};
  st.poll_interval = "45s";
  st.firebase_refresh_token = "file-rt";

  // These values act as markers. "env-project" surviving means the stored project was not taken,
  // and PollEvery still at 0s means the stored interval was refused or blocked.
  runner::Config base;
  base.RunnerProjectID = "env-project";
  base.RunnerPoolName = "default";
  base.PollEvery = 0s;

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string poll;
    std::function<void(const runner::Config&)> check;
  };
  // The environment maps only say which variables are present; their values are not read by the
  // merge, so the poll variable's "5s" never shows up in the result.
  const Case cases[] = {
      {"join code present, even empty: nothing merged",
       {{"RUNNER_JOIN_CODE", ""}},
       "45s",
       [](const runner::Config& c) {
         EXPECT_EQ(c.ControlPlaneToken, "");
         EXPECT_EQ(c.RunnerProjectID, "env-project");
         EXPECT_EQ(c.PollEvery, 0s);
       }},
      {"empty project variable still wins",
       {{"RUNNER_PROJECT_ID", ""}},
       "45s",
       [](const runner::Config& c) {
         EXPECT_EQ(c.RunnerProjectID, "env-project");
         EXPECT_EQ(c.ControlPlaneToken, "file-token");
         EXPECT_EQ(c.RunnerPoolName, "file-pool");
         EXPECT_EQ(c.Capabilities, std::vector<std::string>{"docker"});
         EXPECT_EQ(c.Labels.at("k"), "v");
         EXPECT_EQ(c.FirebaseRefreshToken, "file-rt");
         EXPECT_EQ(c.PollEvery, 45s);
       }},
      {"zero poll interval ignored", {}, "0s", [](const runner::Config& c) { EXPECT_EQ(c.PollEvery, 0s); }},
      {"negative poll interval ignored", {}, "-5s", [](const runner::Config& c) { EXPECT_EQ(c.PollEvery, 0s); }},
      {"unparsable poll interval ignored", {}, "soon", [](const runner::Config& c) { EXPECT_EQ(c.PollEvery, 0s); }},
      {"poll variable wins",
       {{"RUNNER_POLL_INTERVAL", "5s"}},
       "45s",
       [](const runner::Config& c) { EXPECT_EQ(c.PollEvery, 0s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDesktopState s = st;
    s.poll_interval = c.poll;
    c.check(MergeDesktopAgentState(Env(c.env), base, s));
  }
  // No lookup at all: nothing is present, the file fills every field.
  EXPECT_EQ(MergeDesktopAgentState(nullptr, base, st).RunnerProjectID, "file-project");
}

TEST(AgentDesktopStateStore, SaveConfigKeepsWildcardProjectAndDropsPollInterval) {
  TempDir dir;
  auto path = dir / "sub" / "state.json";
  AgentDesktopStateStore store(path.string());
  AgentDesktopState seed;
  // The stored "*" must outlive the save with project "default" below, while the stored interval
  // must not, as SaveConfig never copies one into its record.
  seed.runner_project_id = "*";
  seed.poll_interval = "45s";
  ASSERT_TRUE(store.SaveState(seed));

  runner::Config cfg;
  cfg.ControlPlaneToken = " tok ";
  cfg.RunnerProjectID = "default";
  cfg.Capabilities = {"GPU", "gpu"};
  ASSERT_TRUE(store.SaveConfig(cfg));
  auto st = store.Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->runner_project_id, "*");
  EXPECT_EQ(st->control_plane_token, "tok");
  EXPECT_EQ(st->capabilities, std::vector<std::string>{"gpu"});
  EXPECT_THAT(ReadAll(path), ::testing::Not(HasSubstr("pollInterval")));
  EXPECT_TRUE(st->updated_at.has_value());

  // A real project name replaces the wildcard, which only a placeholder leaves in place.
  cfg.RunnerProjectID = "p-1";
  ASSERT_TRUE(store.SaveConfig(cfg));
  EXPECT_EQ(store.Load()->runner_project_id, "p-1");

  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(EntriesIn(path.parent_path()), 1u);  // no temporary left behind
}

TEST(AgentDesktopStateStore, ConcurrentSavesNeverInterleave) {
  TempDir dir;
  auto path = dir / "state.json";
  AgentDesktopStateStore store(path.string());
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&store, w] {
      AgentDesktopState st;
      // Length and letter both depend on the writer, so a mix of two writers' output cannot pass
      // the check below. Writer 3 stores 4096 + 3000 = 7096 times 'd'.
      st.control_plane_token = std::string(4096 + w * 1000, static_cast<char>('a' + w));
      st.runner_project_id = "p-" + std::to_string(w);
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(store.SaveState(st));
    });
  }
  for (auto& t : writers) t.join();
  auto st = store.Load();
  ASSERT_TRUE(st) << st.error().Text();
  // Any writer may come last, so its number is taken from the file: "p-3" gives 3, and the token
  // must then be writer 3's in full.
  int w = st->runner_project_id.back() - '0';
  EXPECT_EQ(st->control_plane_token, std::string(4096 + w * 1000, static_cast<char>('a' + w)));
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AgentDesktopStateStore, FailedRenameLeavesOldTargetAndNoTemporary) {
  TempDir dir;
  auto path = dir / "state.json";
  // The temporary is made beside this directory, so creating and writing it succeed and the rename
  // is the step that fails.
  std::filesystem::create_directories(path / "keep");  // a non-empty directory cannot be renamed over
  AgentDesktopStateStore store(path.string());
  auto r = store.SaveState(AgentDesktopState{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("rename desktop state: "));
  EXPECT_TRUE(std::filesystem::is_directory(path / "keep"));
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat sb {};
  EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
  // The mask includes the sticky bit, which 0777 would drop: 01777 must come back as 01777.
  return sb.st_mode & 07777;
}

TEST(AgentDesktopStateStore, SaveLeavesAnExistingDirectoryAloneAndMakesMissingOnes755) {
  TempDir dir;
  // Under this umask a plain mkdir with 0755 would give 0700, so the checks for 755 show that the
  // umask did not decide the mode.
  const mode_t old_umask = ::umask(077);  // made directories get 755 whatever the umask
  struct Case {
    const char* name;
    mode_t existing;  // 0: the directory does not exist yet
  };
  for (const Case& c : {Case{"private", 0700}, Case{"sticky", 01777}, Case{"group", 0750}}) {
    auto d = dir / c.name;
    std::filesystem::create_directory(d);
    // chmod sets the mode after creation because the umask would cut it down: 0750 would become
    // 0700.
    ASSERT_EQ(::chmod(d.c_str(), c.existing), 0);
    AgentDesktopStateStore store((d / "state.json").string());
    ASSERT_TRUE(store.SaveState(AgentDesktopState{})) << c.name;
    ASSERT_TRUE(store.SaveState(AgentDesktopState{})) << c.name;
    EXPECT_EQ(ModeOf(d), c.existing) << c.name;
    EXPECT_EQ(ModeOf(d / "state.json"), 0600u) << c.name;
  }
  // Two levels are missing below a directory that exists with 0700: a and b must get 755, and
  // private must keep its own mode.
  auto made = dir / "private" / "a" / "b";
  AgentDesktopStateStore nested((made / "state.json").string());
  ASSERT_TRUE(nested.SaveState(AgentDesktopState{}));
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(dir / "private"), 0700u);
  EXPECT_EQ(ModeOf(made.parent_path()), 0755u);
  EXPECT_EQ(ModeOf(made), 0755u);

  // A regular file stands where a directory is needed, so the save fails before a temporary is
  // made.
  WriteAll(dir / "file", "x");
  AgentDesktopStateStore blocked((dir / "file" / "state.json").string());
  auto r = blocked.SaveState(AgentDesktopState{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("mkdir desktop state dir: "));
}

TEST(DesktopStateSwitch, EnabledPathAndPrepare) {
  struct Case {
    std::map<std::string, std::string> env;
    bool bundle;
    bool on;
  };
  // Covers the order of the tests: a recognized switch beats both path and bundle, an unknown word
  // leaves the choice to the path and then the bundle, and a blank path counts as not set.
  const Case cases[] = {
      {{}, false, false},
      {{}, true, true},
      {{{"AGENT_DESKTOP_STATE_ENABLED", " OFF "}}, true, false},
      {{{"AGENT_DESKTOP_STATE_ENABLED", "yes"}}, false, true},
      {{{"AGENT_DESKTOP_STATE_ENABLED", "maybe"}}, true, true},
      {{{"AGENT_DESKTOP_STATE_ENABLED", "maybe"}, {"AGENT_DESKTOP_STATE_PATH", "/x"}}, false, true},
      {{{"AGENT_DESKTOP_STATE_ENABLED", "0"}, {"AGENT_DESKTOP_STATE_PATH", "/x"}}, false, false},
      {{{"AGENT_DESKTOP_STATE_PATH", "  "}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopAgentStateEnabled({Env(c.env), c.bundle, "/home/u"}), c.on);
  }
  EXPECT_EQ(*AgentDesktopStatePath({Env({}), true, "/home/u"}), "/home/u/.pellora/agent-desktop-state.json");
  // The bundle flag turns the store on, but with neither a path nor a home there is nowhere to put
  // the file, which is an error, not a null store.
  auto noHome = NewAgentDesktopStateStore({Env({}), true, ""});
  ASSERT_FALSE(noHome);
  EXPECT_THAT(noHome.error().Text(), ::testing::StartsWith("resolve user home: "));

  TempDir dir;
  auto path = (dir / "s.json").string();
  WriteAll(path, R"({"controlPlaneToken":"tok-secret-9","runnerProjectId":"p-9"})");
  MemoryLogWriter w;
  // The writer lives on the stack, so the deleter does nothing; w must outlive the logger that
  // uses it.
  auto sink = std::shared_ptr<LogWriter>(&w, [](LogWriter*) {});
  Logger logger(sink);
  runner::Config cfg;
  auto [store, merged] =
      PrepareDesktopAgentConfig(&logger, cfg, {Env({{"AGENT_DESKTOP_STATE_PATH", path}}), false, ""});
  ASSERT_TRUE(store);
  EXPECT_EQ(merged.ControlPlaneToken, "tok-secret-9");
  auto rec = testsupport::LogRecords(w, "desktop agent state restored");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["runner_project_id"], "p-9");
  EXPECT_EQ(rec[0]["runner_api_token_required"], true);
  // The token was restored, yet the log may tell only that one is set.
  EXPECT_THAT(w.Text(), ::testing::Not(HasSubstr("tok-secret-9")));

  WriteAll(path, "[1,");
  auto [store2, merged2] =
      PrepareDesktopAgentConfig(&logger, cfg, {Env({{"AGENT_DESKTOP_STATE_PATH", path}}), false, ""});
  EXPECT_TRUE(store2);  // kept so that the next save replaces the unreadable file
  EXPECT_EQ(merged2.ControlPlaneToken, "");
  EXPECT_EQ(testsupport::LogRecords(w, "load desktop agent state failed").size(), 1u);
}

}  // namespace
}  // namespace pellora::agent
