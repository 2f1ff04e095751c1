/*
 * Pins the label functions to exact strings, mostly through tables that pair raw inputs with the
 * wording wanted. Snapshots come from a small helper, so a row reads as one state of the agent.
 * The rows show which fact wins when several compete, such as an auth problem over a live
 * connection, and how trimming, letter case and byte-limited cuts behave. Labels are compared
 * whole, so a changed word, separator or ellipsis needs a matching change here.
 */
#include "agent/panel/status_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::agent {
namespace {

// Five dash-separated groups, 36 bytes; the shortened labels below expect just the first group.
constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The other fields keep AgentSnapshot's own defaults, so tests on restart counters or the crash
// reason fill a snapshot themselves.
AgentSnapshot Snap(bool running, std::string phase, std::string runner_id = "", std::string last_error = "") {
  AgentSnapshot s;
  s.running = running;
  s.phase = std::move(phase);
  s.runner_id = std::move(runner_id);
  s.last_error = std::move(last_error);
  return s;
}

// Starts from a state that passes and breaks one condition at a time. An id of two spaces counts
// as missing, so testing for an empty string alone would not be enough.
TEST(StatusLabelsTest, Connected) {
  EXPECT_TRUE(IsConnected(Snap(true, "running", kUUID)));
  EXPECT_FALSE(IsConnected(Snap(false, "running", kUUID)));
  EXPECT_FALSE(IsConnected(Snap(true, "Running", kUUID)));  // compared as stored
  EXPECT_FALSE(IsConnected(Snap(true, "running", "  ")));
}

// Unlike IsConnected, this label ignores case and outer spaces. A phase without a mapping, such as
// "paused", reads the same as an empty one.
TEST(StatusLabelsTest, DisplayPhase) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"error", "degraded"},
               {" Running ", "running"},
               {"STOPPED", "stopped"},
               {"starting", "starting"},
               {"retry_exhausted", "needs attention"},
               {"", "unknown"},
               {"paused", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(DisplayPhaseLabel(c.in), c.want) << c.in;
}

// The detail plays a different part for each status: it replaces "manual", follows "degraded" and
// "unreachable" after a colon, and is dropped for "healthy". A detail of spaces counts as absent,
// so no colon is left dangling.
TEST(StatusLabelsTest, HealthSummary) {
  struct {
    const char* status;
    const char* detail;
    const char* want;
  } cases[] = {
      {"manual", " cloud status checked on demand ", "cloud status checked on demand"},
      {"manual", "", "manual"},
      {" HEALTHY", "ignored", "healthy"},
      {"degraded", "readyz returned 503", "degraded: readyz returned 503"},
      {"degraded", " ", "degraded"},
      {"unreachable", "connection refused", "unreachable: connection refused"},
      {"unreachable", "", "unreachable"},
      {"unknown", "x", "checking"},
      {"", "", "checking"},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthSummaryLabel(c.status, c.detail), c.want) << c.status;
}

// Auth required beats a connected agent, and a connected agent beats an unreachable health record.
// The health status decides only when neither applies.
TEST(StatusLabelsTest, ControlPlaneState) {
  AgentSnapshot connected = Snap(true, "running", kUUID);
  AgentSnapshot stopped = Snap(false, "stopped");
  struct {
    const char* health;
    bool auth;
    const AgentSnapshot* snap;
    const char* want;
  } cases[] = {
      {"healthy", true, &connected, "unauthorized"}, {"unreachable", false, &connected, "connected"},
      {"Manual ", false, &stopped, "manual"},        {"healthy", false, &stopped, "reachable"},
      {"degraded", false, &stopped, "degraded"},     {"unreachable", false, &stopped, "unreachable"},
      {"unknown", false, &stopped, "checking"},
  };
  for (const auto& c : cases) EXPECT_EQ(PanelControlPlaneState(c.health, c.auth, *c.snap), c.want) << c.health;
}

// For a cloud target, a token or a live connection is enough to be signed in, unless auth is
// required. For a local target the auth flag changes nothing, and a URL of spaces counts as not
// configured.
TEST(StatusLabelsTest, TargetStatus) {
  struct {
    bool cloud;
    const char* url;
    bool auth, token, connected;
    const char* want;
  } cases[] = {
      {true, "https://api.example", true, true, true, "login required"},
      {true, "https://api.example", false, true, false, "signed in"},
      {true, "https://api.example", false, false, true, "signed in"},
      {true, "https://api.example", false, false, false, "not signed in"},
      {false, "http://localhost:4444", true, false, false, "this machine"},
      {false, "  ", false, false, false, "not configured"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetStatusLabel(c.cloud, c.url, c.auth, c.token, c.connected), c.want) << c.want;
  }
}

// The same snapshot can read differently by target: running without a runner id is "running"
// locally but "connecting to cloud" for a cloud target. When a cloud agent is stopped, the token
// picks between a hint to start and a hint to log in.
TEST(StatusLabelsTest, AgentStatus) {
  // Sixty bytes exceed the room for an error: 49 are kept and an ellipsis is added.
  const std::string err60(60, 'e');
  struct {
    bool cloud, auth, token;
    AgentSnapshot snap;
    std::string want;
  } cases[] = {
      {true, true, true, Snap(true, "running", kUUID), "sign in to cloud"},
      {true, false, false, Snap(true, "running", kUUID), "connected as 0f8fad5b"},
      {false, false, false, Snap(true, "running", "runner-1"), "connected as runner-1"},
      {false, false, false, Snap(true, "error", "", err60), "needs attention · " + err60.substr(0, 49) + "…"},
      {false, false, false, Snap(false, "retry_exhausted", "", " boom "), "needs attention · boom"},
      {false, false, false, Snap(false, "error"), "needs attention"},
      {false, false, false, Snap(true, "running"), "running"},
      {true, false, false, Snap(true, "running"), "connecting to cloud"},
      {false, false, true, Snap(false, "stopped"), "stopped"},
      {true, false, true, Snap(false, "stopped"), "stopped · start to reconnect"},
      {true, false, false, Snap(false, "stopped"), "waiting for Cloud Login"},
      {false, false, false, Snap(true, "starting"), "starting"},
      {true, false, false, Snap(true, "starting"), "connecting to cloud"},
      {true, false, true, Snap(true, "paused"), "signed in"},
      {false, false, true, Snap(true, "paused"), "checking status"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentStatusLabel(c.cloud, c.auth, c.token, c.snap), c.want) << c.want;
}

// The cut never splits a character: 48 ASCII bytes then "é" (2 bytes) would end at byte 50.
TEST(StatusLabelsTest, AgentStatusCutsAtCharacterBoundary) {
  // The 49-byte cut would fall between the two bytes of "é", so it steps back to 48. The ten
  // trailing bytes bring the text to 60, long enough to be cut.
  std::string err = std::string(48, 'a') + "é" + std::string(10, 'b');
  std::string got = AgentStatusLabel(false, false, false, Snap(true, "error", "", err));
  EXPECT_EQ(got, "needs attention · " + std::string(48, 'a') + "…");
}

// One snapshot is changed step by step, so each expectation rests on the assignments before it.
TEST(StatusLabelsTest, RetryStatus) {
  AgentSnapshot s;
  s.auto_restart_attempts = 2;
  s.auto_restart_max = 3;
  EXPECT_EQ(RetryStatusLabel(s), "retry 2/3");
  s.auto_restart_exhausted = true;
  s.auto_restart_attempts = 3;
  EXPECT_EQ(RetryStatusLabel(s), "retry limit reached (3/3)");
  s.auto_restart_exhausted = false;
  s.auto_restart_attempts = 0;
  EXPECT_EQ(RetryStatusLabel(s), "");
  // Attempts go back above zero, so that the zero maximum alone has to empty the label.
  s.auto_restart_attempts = 1;
  s.auto_restart_max = 0;
  EXPECT_EQ(RetryStatusLabel(s), "");
}

// A UUID gives its first group. A leading dash would make that group empty, so such an id takes
// the 12-byte cut instead. In the last row "a" is one byte and each "é" two, so the cut falls back
// to 11 bytes.
TEST(StatusLabelsTest, ShortRunnerID) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  runner-abc  ", "runner-abc"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},   // 16 bytes: whole
      {"abcdefghij-klmnopqrs", "abcdefghij-k"},   // 20 bytes, one dash: first 12
      {kUUID, "0f8fad5b"},                        // first UUID group
      {"-a-b-c-d-efghijklmnop", "-a-b-c-d-efg"},  // dash at the start: first 12
      {"ééééééééééé", "éééééé"},                  // 22 bytes: 12 bytes are six whole characters
      {"aéééééééééé", "aééééé"},                  // 21 bytes: the 12-byte cut would split a character
  };
  for (const auto& c : cases) EXPECT_EQ(ShortRunnerID(c.in), c.want) << c.in;
}

// Unmapped statuses keep their own case. The limit of 8 counts bytes, not characters: "abcdefézz"
// has 10, and keeping 7 would split the "é", so 6 remain before the ellipsis.
TEST(StatusLabelsTest, CompactRunStatus) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"FAILED", "FAIL"},         {"running", "RUN"},
      {" Canceled ", "CANCEL"},   {"succeeded", "OK"},
      {"RUN_PENDING", "PENDING"}, {"QUEUED", "QUEUED"},
      {" Queued ", "Queued"},     {"ABCDEFGHIJKLMNOPQRST", "ABCDEFG…"},
      {"abcdefgh", "abcdefgh"},   {"abcdefé", "abcdefé"},  // 8 bytes: unchanged
      {"abcdefézz", "abcdef…"},                            // cut before the split character
  };
  for (const auto& c : cases) EXPECT_EQ(CompactRunStatus(c.in), c.want) << c.in;
}

// Phrases are found anywhere in the text, in any case. A 403 does not count as an auth error.
TEST(StatusLabelsTest, AuthErrorMessage) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"register: status=401 body", true},
      {"list runs returned STATUS 401", true},
      {"Unauthorized", true},
      {"authorization header is required", true},
      {"firebase: Token Expired", true},
      {"invalid token", true},
      {"status=403 forbidden", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAuthErrorMessage(c.in), c.want) << c.in;
}

TEST(StatusLabelsTest, AuthIssueDetailTakesTheFirstAuthError) {
  AgentSnapshot s;
  // Present but not about auth, so the search must pass over it instead of stopping.
  s.last_error = "disk full";
  s.last_crash_reason = "  register: status=401  ";
  EXPECT_EQ(AuthIssueDetail("unauthorized runs", s), "register: status=401");
  s.last_crash_reason = "";
  EXPECT_EQ(AuthIssueDetail("  unauthorized runs ", s), "unauthorized runs");
  EXPECT_EQ(AuthIssueDetail("list runs returned status 500", s), "");
}

// Units step by 1024, and a decimal appears only from KiB up. UINT64_MAX is one byte short of 16
// EiB and rounds to 16.0.
TEST(StatusLabelsTest, HumanBytes) {
  struct {
    uint64_t in;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.0KiB"},
      {1536, "1.5KiB"},
      {1048576, "1.0MiB"},
      {1073741824, "1.0GiB"},
      {1099511627776ULL, "1.0TiB"},
      {UINT64_MAX, "16.0EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pellora::agent
