/*
 * Checks how control-plane URLs are normalised, how the active target and its URLs follow from
 * defaults, environment, preferences file and joins, and how the choice is written back. Tests
 * that touch the file system work in a temporary home with a map-backed environment, so each test
 * supplies both itself. A preferences file or a prepared targets value goes through the function
 * under test, and the resulting fields, page URLs or file bytes are compared. The persistence
 * tests also resolve again afterwards, which checks writer and reader against each other.
 */
#include "agent/desktop/control_plane_targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "support/engine_env.h"
#include "support/wait.h"

namespace pellora::agent {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

// The map is moved into the returned closure, so the lookup owns its data and may outlive the
// call. An absent name gives nullopt while a blank value is returned as it is, which lets a test
// tell unset from blank.
runner::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Binary mode returns the stored bytes unchanged, so comparisons cover the final newline too. A
// file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent directories are created first because a new Home has no .pellora directory yet. The
// stream is flushed and closed on return, so a resolve that follows sees the whole text.
void WriteAll(const std::filesystem::path& p, std::string_view s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Written as literals and not taken from BuiltinCloudAPIURL(), so changing the build's endpoints
// makes these tests fail. The console endpoint is also the one URL refused as a cloud API URL.
constexpr const char* kBuiltinAPI = "https://api.pellora.example";
constexpr const char* kBuiltinConsole = "https://console.pellora.example";

// A home directory of its own and an environment for one test.
struct Home {
  TempDir dir;
  // The code under test sees just the variables passed here. The home is the directory prefs()
  // builds on, so a file written at prefs() is the one that gets resolved.
  TargetsEnvironment env(std::map<std::string, std::string> vars = {}) const {
    return TargetsEnvironment{Env(std::move(vars)), false, dir.str()};
  }
  // Spelled out independently of ControlPlanePrefsPath, so the file's location is itself under
  // test.
  std::filesystem::path prefs() const { return dir / ".pellora" / "agent-controlplane.json"; }
};

TEST(NormalizeBaseURL, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"127.0.0.1:4444", "http://127.0.0.1:4444"},
      {"localhost", "http://localhost"},
      {"LOCALHOST/api/", "http://LOCALHOST/api"},
      {"0.0.0.0:8080/x//", "http://0.0.0.0:8080/x"},
      {"localhost:4444", "localhost:4444"},  // "localhost" is a valid scheme name
      {"cp.example.com/?q=1", "https://cp.example.com"},
      {" https://cp.example.com/api///?x=1#frag ", "https://cp.example.com/api"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://user:pw@cp.example.com/", "https://user:pw@cp.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBaseURL(c.in), c.want) << c.in;
}

// The parsed host has to match as a whole, so "localhost.example.com" is not local; scheme, port
// and path play no part. Bare "localhost:4444" is false because "localhost" is read as the scheme,
// leaving no host to compare.
TEST(IsLocalControlPlaneURL, Cases) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"http://localhost:4444", true},
      {"https://LOCALHOST", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://0.0.0.0", true},
      {"http://[::1]:4444", true},
      {"localhost:4444", false},
      {"", false},
      {"https://cp.example.com", false},
      {"http://localhost.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalControlPlaneURL(c.in), c.want) << c.in;
}

// A trailing slash makes no difference to the match, and an empty URL does not count as the
// console endpoint.
TEST(IsLegacyProxyCloudAPIURL, OnlyTheBuiltinConsoleEndpoint) {
  EXPECT_TRUE(IsLegacyProxyCloudAPIURL(kBuiltinConsole));
  EXPECT_TRUE(IsLegacyProxyCloudAPIURL(std::string(kBuiltinConsole) + "/"));
  EXPECT_FALSE(IsLegacyProxyCloudAPIURL(kBuiltinAPI));
  EXPECT_FALSE(IsLegacyProxyCloudAPIURL(""));
}

TEST(DefaultCloudURLs, EnvironmentOverridesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* api;
    const char* console;
  } cases[] = {
      {"none", {}, kBuiltinAPI, kBuiltinConsole},
      {"first wins",
       {{"AGENT_CLOUD_CONTROLPLANE_URL", "a.example"},
        {"CLOUD_CONTROLPLANE_URL", "b.example"},
        {"PELLORA_CLOUD_CONTROLPLANE_URL", "c.example"},
        {"AGENT_CLOUD_CONSOLE_URL", "https://ca.example/"},
        {"PELLORA_CLOUD_CONSOLE_URL", "cc.example"}},
       "https://a.example",
       "https://ca.example"},
      {"blank is skipped",
       {{"AGENT_CLOUD_CONTROLPLANE_URL", "  "}, {"CLOUD_CONTROLPLANE_URL", "b.example/"}, {"CLOUD_CONSOLE_URL", " "}},
       "https://b.example",
       kBuiltinConsole},
      {"last one",
       {{"PELLORA_CLOUD_CONTROLPLANE_URL", "http://127.0.0.1:9000"}, {"PELLORA_CLOUD_CONSOLE_URL", "cc.example"}},
       "http://127.0.0.1:9000",
       "https://cc.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultCloudAPIURL(Env(c.env)), c.api) << c.name;
    EXPECT_EQ(DefaultCloudConsoleURL(Env(c.env)), c.console) << c.name;
  }
}

TEST(ResolveControlPlaneTargets, WithoutFileStartsOnCloudDefaults) {
  Home h;
  auto r = ResolveControlPlaneTargets(" 127.0.0.1:8080/ ", h.env());
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.targets.active_target, "cloud");
  EXPECT_EQ(r.targets.local_api_url, "http://127.0.0.1:8080");
  EXPECT_EQ(r.targets.local_console_url, "http://127.0.0.1:8080");
  EXPECT_EQ(r.targets.cloud_api_url, kBuiltinAPI);
  EXPECT_EQ(r.targets.cloud_console_url, kBuiltinConsole);
  EXPECT_FALSE(std::filesystem::exists(h.prefs()));  // resolving never writes

  // A blank configured URL gives the default local endpoint, and an environment override takes the
  // place of a built-in cloud URL even without a file.
  auto blank = ResolveControlPlaneTargets("", h.env({{"CLOUD_CONSOLE_URL", "console.example"}}));
  EXPECT_EQ(blank.targets.local_api_url, "http://localhost:4444");
  EXPECT_EQ(blank.targets.cloud_console_url, "https://console.example");
}

// A file that lacks activeTarget means local, whereas no file at all means cloud. An unrecognised
// target also gives local, and unknown members are ignored. A stored API URL equal to the console
// endpoint is dropped for the default API URL, so such a file still resolves without an error.
TEST(ResolveControlPlaneTargets, ReadsThePreferencesFile) {
  struct Case {
    const char* file;
    const char* active;
    const char* api;
    const char* console;
  } cases[] = {
      {R"({"cloudApiUrl": "cp.example.com/"})", "local", "https://cp.example.com", kBuiltinConsole},
      {R"({"activeTarget": " Cloud ", "cloudConsoleUrl": "https://c.example/x/"})", "cloud", kBuiltinAPI,
       "https://c.example/x"},
      {R"({"activeTarget": "cloud", "cloudApiUrl": "https://console.pellora.example/"})", "cloud", kBuiltinAPI,
       kBuiltinConsole},
      {R"({"activeTarget": "somewhere", "unknown": [1, 2]})", "local", kBuiltinAPI, kBuiltinConsole},
  };
  for (const auto& c : cases) {
    Home h;
    WriteAll(h.prefs(), c.file);
    auto r = ResolveControlPlaneTargets("http://localhost:4444", h.env());
    ASSERT_TRUE(r.status) << c.file << ": " << r.status.error().Text();
    EXPECT_EQ(r.targets.active_target, c.active) << c.file;
    EXPECT_EQ(r.targets.cloud_api_url, c.api) << c.file;
    EXPECT_EQ(r.targets.cloud_console_url, c.console) << c.file;
  }
}

TEST(ResolveControlPlaneTargets, FollowsALinkedFile) {
  Home h;
  WriteAll(h.dir / "dotfiles" / "cp.json", R"({"activeTarget":"cloud","cloudApiUrl":"https://linked.example"})");
  // WriteAll made only the dotfiles directory, and create_symlink does not create missing parents.
  std::filesystem::create_directories(h.prefs().parent_path());
  std::filesystem::create_symlink(h.dir / "dotfiles" / "cp.json", h.prefs());
  auto r = ResolveControlPlaneTargets("", h.env());
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.targets.cloud_api_url, "https://linked.example");
  std::filesystem::remove(h.dir / "dotfiles" / "cp.json");  // a dangling link is a missing file
  EXPECT_TRUE(ResolveControlPlaneTargets("", h.env()).status);
}

// An empty file counts as malformed, unlike a missing one. One bad member discards the whole
// record: the last case stores "local", yet the active target is "cloud". The configured local URL
// and the environment's cloud URL still apply, so the caller gets usable targets along with the
// error.
TEST(ResolveControlPlaneTargets, BadFileIsReportedAndKeptWithDefaultsInMemory) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"", "decode control plane prefs: "},
      {"{\"activeTarget\": \"local\",", "decode control plane prefs: "},
      {"[\"cloud\"]", "decode control plane prefs: json: control plane prefs are not an object"},
      {R"({"activeTarget": 5})", "decode control plane prefs: json: field \"activeTarget\""},
      {R"({"activeTarget": "local", "cloudApiUrl": {"u": 1}})",
       "decode control plane prefs: json: field \"cloudApiUrl\""},
  };
  for (const auto& c : cases) {
    Home h;
    WriteAll(h.prefs(), c.file);
    auto r = ResolveControlPlaneTargets("http://127.0.0.1:8080",
                                        h.env({{"AGENT_CLOUD_CONTROLPLANE_URL", "https://cp.example"}}));
    ASSERT_FALSE(r.status) << c.file;
    EXPECT_THAT(r.status.error().Text(), HasSubstr(c.error)) << c.file;
    EXPECT_EQ(r.targets.active_target, "cloud");
    EXPECT_EQ(r.targets.local_api_url, "http://127.0.0.1:8080");
    EXPECT_EQ(r.targets.cloud_api_url, "https://cp.example");
    EXPECT_EQ(ReadAll(h.prefs()), c.file);  // reported, not replaced
  }
}

TEST(ResolveControlPlaneTargets, UnreadableFileAndMissingHome) {
  Home h;
  // The path exists, so this is not the missing-file case that resolves without error; the failure
  // comes from reading and carries its own prefix, distinct from the decode errors.
  std::filesystem::create_directories(h.prefs());  // a directory where the file belongs
  auto r = ResolveControlPlaneTargets("", h.env());
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().Text(), HasSubstr("read control plane prefs: "));
  EXPECT_EQ(r.targets.active_target, "cloud");

  // An empty home string means there is no home directory. Resolving still fills in the defaults,
  // but persisting has no path to write to and must fail.
  auto noHome = ResolveControlPlaneTargets("", TargetsEnvironment{Env({}), false, ""});
  ASSERT_FALSE(noHome.status);
  EXPECT_THAT(noHome.status.error().Text(), HasSubstr("resolve user home: "));
  EXPECT_EQ(noHome.targets.local_api_url, "http://localhost:4444");
  EXPECT_FALSE(PersistControlPlaneTargets({}, TargetsEnvironment{Env({}), false, ""}));
}

// API and console use different hosts, and neither is a built-in endpoint, so an assertion shows
// whether a URL was kept, replaced or taken from the defaults.
ControlPlaneTargets CloudTargets() {
  return ControlPlaneTargets{.active_target = "cloud",
                             .local_api_url = "http://localhost:4444",
                             .local_console_url = "http://localhost:4444",
                             .cloud_api_url = "https://cp.example.com",
                             .cloud_console_url = "https://console.example.com"};
}

TEST(ApplyExplicitLocalControlPlanePreference, OnlyALocalControlPlaneURLForcesLocal) {
  // The value has no scheme, so it must be normalised before the local check can recognise its
  // host. Both local URLs change together, and the cloud URL is kept for a later switch back.
  auto local = ApplyExplicitLocalControlPlanePreference(CloudTargets(), Env({{"CONTROLPLANE_URL", "127.0.0.1:8080/"}}));
  EXPECT_EQ(local.active_target, "local");
  EXPECT_EQ(local.local_api_url, "http://127.0.0.1:8080");
  EXPECT_EQ(local.local_console_url, "http://127.0.0.1:8080");
  EXPECT_EQ(local.cloud_api_url, "https://cp.example.com");

  // A remote URL, an unset variable and a default-constructed lookup must all leave the targets as
  // they were.
  for (const auto& env : {Env({{"CONTROLPLANE_URL", "https://other.example.com"}}), Env({}), runner::EnvLookup()}) {
    auto t = ApplyExplicitLocalControlPlanePreference(CloudTargets(), env);
    EXPECT_EQ(t.active_target, "cloud");
    EXPECT_EQ(t.local_api_url, "http://localhost:4444");
  }
}

// Joining fills a blank console URL with the default but leaves one that is already set. A blank
// join URL still switches the target to cloud and keeps the earlier API URL.
TEST(ApplyJoinedCloudControlPlaneURL, Cases) {
  auto t = CloudTargets();
  t.active_target = "local";
  t.cloud_console_url = " ";
  auto joined = ApplyJoinedCloudControlPlaneURL(t, "joined.example.com/", Env({}));
  EXPECT_EQ(joined.active_target, "cloud");
  EXPECT_EQ(joined.cloud_api_url, "https://joined.example.com");
  EXPECT_EQ(joined.cloud_console_url, kBuiltinConsole);

  auto legacy = ApplyJoinedCloudControlPlaneURL(CloudTargets(), "https://console.pellora.example/", Env({}));
  EXPECT_EQ(legacy.cloud_api_url, kBuiltinAPI);
  EXPECT_EQ(legacy.cloud_console_url, "https://console.example.com");

  auto empty = ApplyJoinedCloudControlPlaneURL(t, "  ", Env({}));
  EXPECT_EQ(empty.active_target, "cloud");
  EXPECT_EQ(empty.cloud_api_url, "https://cp.example.com");
}

// The target is stored as given, "Local", and only lower-cased when read back; the cloud URL is
// trimmed on writing. Comparing the exact bytes also fixes the indent, the member order and the
// omission of the empty console URL.
TEST(PersistControlPlaneTargets, WritesTheFileOwnerOnlyAndReadsBack) {
  Home h;
  auto t = CloudTargets();
  t.active_target = "Local";
  t.cloud_api_url = " https://cp.example.com ";
  t.cloud_console_url = "";
  ASSERT_TRUE(PersistControlPlaneTargets(t, h.env()));
  EXPECT_EQ(ReadAll(h.prefs()),
            "{\n  \"activeTarget\": \"Local\",\n  \"cloudApiUrl\": \"https://cp.example.com\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(h.prefs().c_str(), &st), 0);
  // The mask removes the file-type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.prefs().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto r = ResolveControlPlaneTargets("", h.env());
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.targets.active_target, "local");
  EXPECT_EQ(r.targets.cloud_api_url, "https://cp.example.com");

  // A bad file is replaced once the user changes something, and nothing else is left behind.
  WriteAll(h.prefs(), "garbage");
  ASSERT_TRUE(PersistControlPlaneTargets(CloudTargets(), h.env()));
  EXPECT_TRUE(ResolveControlPlaneTargets("", h.env()).status);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(h.prefs().parent_path())) ++entries;
  // A count of one shows that the temporary file is gone from the directory after the rename.
  EXPECT_EQ(entries, 1u);
}

TEST(PersistControlPlaneTargets, ConcurrentWritersAlwaysLeaveAWholeFile) {
  Home h;
  // The file must exist before the reader starts: a missing file reads as empty text, fails to
  // decode and would be counted as torn.
  ASSERT_TRUE(PersistControlPlaneTargets(CloudTargets(), h.env()));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = ReadAll(h.prefs());
      auto p = DecodeControlPlanePrefs(text);
      // Every writer stores a cloud URL, so a record without one counts as damaged just like text
      // that does not decode.
      if (!p || p->cloud_api_url.empty()) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        auto t = CloudTargets();
        t.active_target = (i % 2) ? "local" : "cloud";
        t.cloud_api_url = "https://w" + std::to_string(w) + "-" + std::to_string(i) + ".example";
        EXPECT_TRUE(PersistControlPlaneTargets(t, h.env()));
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps checking until the last write
  // has finished. Setting done before joining the reader is what lets its loop end.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto r = ResolveControlPlaneTargets("", h.env());
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_THAT(r.targets.cloud_api_url, HasSubstr("-19.example"));
}

// Start-up differs from plain resolution on a bad file: resolving alone reports cloud, while the
// start-up choice turns to local at the configured URL. A null logger is accepted.
TEST(SelectStartupControlPlaneTargets, Cases) {
  {  // a bad file: logged, local target at the configured URL, file untouched
    Home h;
    WriteAll(h.prefs(), "{oops");
    auto w = std::make_shared<MemoryLogWriter>();
    Logger logger(w);
    auto t = SelectStartupControlPlaneTargets(&logger, " http://10.0.0.5:8080 ", false, h.env());
    EXPECT_EQ(t.active_target, "local");
    EXPECT_EQ(t.local_api_url, "http://10.0.0.5:8080");
    EXPECT_EQ(t.cloud_api_url, kBuiltinAPI);
    ASSERT_EQ(testsupport::LogRecords(*w, "control plane targets unavailable").size(), 1u);
    EXPECT_EQ(ReadAll(h.prefs()), "{oops");
    // The panel-server mode takes the default local endpoint for a blank URL.
    EXPECT_EQ(SelectStartupControlPlaneTargets(nullptr, "", true, h.env()).local_api_url, "http://localhost:4444");
  }
  {  // CONTROLPLANE_URL on 127.0.0.1:8080 wins over a stored cloud choice
    Home h;
    WriteAll(h.prefs(), R"({"activeTarget":"cloud"})");
    // The stored choice resolves to cloud first, and the local CONTROLPLANE_URL is applied
    // afterwards, which is why it wins.
    auto t = SelectStartupControlPlaneTargets(nullptr, "http://127.0.0.1:8080", false,
                                              h.env({{"CONTROLPLANE_URL", "http://127.0.0.1:8080"}}));
    EXPECT_EQ(t.active_target, "local");
    EXPECT_EQ(t.ActiveAPIURL(), "http://127.0.0.1:8080");
  }
  {  // a fresh installation starts on the cloud
    Home h;
    // CONTROLPLANE_URL names a remote host here, so it does not force the local target, and it
    // does not become the cloud API URL either.
    auto t = SelectStartupControlPlaneTargets(nullptr, "", false, h.env({{"CONTROLPLANE_URL", "https://x.example"}}));
    EXPECT_EQ(t.ActiveTargetLabel(), "Cloud");
    EXPECT_EQ(t.ActiveAPIURL(), kBuiltinAPI);
  }
}

// Both parts are trimmed before joining. A blank base gives the path alone, and an empty path
// gives the base without its trailing slash, so no stray "/" is left at the end.
TEST(PageURLs, JoinURLPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://a.example/", "/runs", "https://a.example/runs"},
      {" https://a.example ", " runs ", "https://a.example/runs"},
      {"", " /x ", "/x"},
      {"https://a.example/", "", "https://a.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURLPath(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(PageURLs, CloudConsolePathURLStaysOnTheConsoleHost) {
  auto t = CloudTargets();
  struct Case {
    const char* redirect;
    const char* want;
  } cases[] = {
      {"", "https://console.example.com/runs"},
      {"https://evil.example/x", "https://console.example.com/runs"},
      {"HTTP://evil.example", "https://console.example.com/runs"},
      {"//evil.example/x", "https://console.example.com/runs"},
      {"runners?x=1", "https://console.example.com/runners?x=1"},
      {"/settings", "https://console.example.com/settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudConsolePathURL(t, c.redirect), c.want) << c.redirect;
  // With a blank console URL the page is built on the cloud API URL instead.
  t.cloud_console_url = " ";
  EXPECT_EQ(CloudConsolePathURL(t, "/x"), "https://cp.example.com/x");
}

// The local target lists runs under "/api/runs" on its own URL, while the cloud uses "/runs" on
// the console. A blank run id leads to the list page. In an id, "/", "?" and "#" are
// percent-encoded while dots stay, so "../admin" remains a single segment.
TEST(PageURLs, RunsAndRunDetails) {
  auto cloud = CloudTargets();
  auto local = CloudTargets();
  local.active_target = " LOCAL ";
  EXPECT_EQ(RunsPageURL(cloud), "https://console.example.com/runs");
  EXPECT_EQ(RunsPageURL(local), "http://localhost:4444/api/runs");
  EXPECT_EQ(RunDetailsURL(cloud, " r-1 "), "https://console.example.com/runs/r-1");
  EXPECT_EQ(RunDetailsURL(local, "r-1"), "http://localhost:4444/api/runs/r-1");
  EXPECT_EQ(RunDetailsURL(cloud, "  "), RunsPageURL(cloud));
  EXPECT_EQ(RunDetailsURL(local, ""), RunsPageURL(local));
  // A run id is one path segment: it cannot lead to another page of the host.
  EXPECT_EQ(RunDetailsURL(cloud, "../admin?x#y"), "https://console.example.com/runs/..%2Fadmin%3Fx%23y");
}

}  // namespace
}  // namespace pellora::agent
