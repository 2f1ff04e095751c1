/*
 * Drives a real TrayApp and AgentSupervisor through a recorded menu bar and checks what the user
 * would see and what the agent does. The fixture starts devcp as the local control plane, then
 * builds the supervisor and the tray, and runs the tray on a background task while the test body
 * clicks items and reads titles, icons, log records and opened addresses. Settings must be changed
 * before Start, which copies them into the objects it builds. Opened addresses are shared between
 * the tray's threads and the test under one mutex. Teardown goes the other way: shell quit, Run
 * joined, tray, supervisor, devcp.
 */
#include "agent/tray/tray_app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/desktop/supervisor_test_settings.h"
#include "agent/panel/status_labels.h"
#include "base/http_client.h"
#include "base/json.h"
#include "support/engine_env.h"
#include "support/fake_executor.h"
#include "support/recording_menu_bar.h"
#include "support/wait.h"
#include "tools/devcp/devcp.h"

namespace pellora::agent {
namespace {

using testsupport::Eventually;
using testsupport::LogRecords;
using testsupport::RecordedMenuItem;
using testsupport::RecordingMenuBar;
using testsupport::TempDir;

// Lets the kernel pick a loopback port, reads its number back and closes the socket. The port is
// not held after the return, so the caller should bind it soon.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves sin_port at 0, which asks the kernel for an unused port.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // bind does not write the chosen port into its argument, so it has to be read back from the
  // socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  // The address holds the port in network byte order; callers need the host's.
  return ntohs(a.sin_port);
}

// Formats a time as local HH:MM:SS, for example 08:05:09, the form the run slots show. The tests
// build their expected slot titles with it, so it has to change together with the renderer's
// format.
std::string Clock(SysTime t) {
  // Fractions of a second are dropped downwards, so 12.9 s counts as 12.
  std::time_t tt = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The error_code overload does not throw on a filesystem error; such a path counts as absent.
bool Exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// A tray on the recording shell whose agent works against devcp (as the local control plane),
// with a fake container engine, in a scratch home.
class TrayAppTest : public ::testing::Test {
 protected:
  // devcp has to be up before the rest, because its address goes into both the agent's settings
  // and the environment the targets are read from.
  void SetUp() override {
    devcp::Options d;
    d.runner_tokens = {"tok-1"};
    cp_ = std::make_unique<devcp::DevControlPlane>(d);
    ASSERT_TRUE(cp_->Start());
    // Answers any engine command with a default outcome, so no container engine is needed on the
    // machine.
    exec_ =
        std::make_shared<testsupport::FakeExecutor>([](const Context&, std::string_view, std::string_view,
                                                       const runner::ExecOptions&) { return runner::ExecOutcome{}; });
    // Fills cfg_ and so_ only. The supervisor is built later in Start, which leaves a test room to
    // adjust both.
    UseQuickSupervisorSettings(cfg_, so_, cp_->BaseURL(), state_.str(), FreePort(), logger_, exec_);
    env_["HOME"] = home_.str();
    env_["CONTROLPLANE_URL"] = cp_->BaseURL();  // the local target at devcp
  }

  // The order follows the references: the tray holds references to the shell and the supervisor,
  // so its Run must have returned and the tray be gone before the supervisor goes, and devcp stays
  // up for as long as the agent may call it. A test that has already reset app_ skips the first
  // step.
  void TearDown() override {
    if (app_) {
      shell_->Quit();
      tray_.Wait();
    }
    app_.reset();
    sup_.reset();
    if (cp_) {
      EXPECT_TRUE(cp_->Shutdown(5s));
    }
  }

  // Gives short waits and replaces the effects that would reach the desktop: opening pages, the
  // clipboard and launchd. The callbacks capture the fixture, so the tray must not outlive it.
  TrayOptions Options() {
    TrayOptions o;
    o.home = home_.str();
    // Looks names up in env_ instead of the process environment, so the developer's own variables
    // cannot change a result. A name that is not in the map reads as unset, not as an empty
    // string.
    o.targets_env = TargetsEnvironment{.env = [this](const std::string& k) -> std::optional<std::string> {
                                         auto it = env_.find(k);
                                         if (it == env_.end()) return std::nullopt;
                                         return it->second;
                                       },
                                       .home = home_.str()};
    o.stats_limit = o.fetch_limit = o.refresh_limit = 1s;
    // Kept short so that tests waiting for a delayed refresh stay quick; tests that depend on the
    // delay set their own.
    o.refresh_delay = 50ms;
    o.agent_stop_limit = 5s;
    o.open_path = [this](const Context&, const std::string& target) {
      // The click loop opens things on a tray thread while the test thread reads the list.
      std::lock_guard l(mu_);
      opened_.push_back(target);
      return Status{};
    };
    o.open_panel = [this](const std::string& url) {
      std::lock_guard l(mu_);
      panels_.push_back(url);
      return Status{};
    };
    o.copy_diagnostics = [](const Context&, const PanelViewData&, const AgentSupervisor&) { return Status{}; };
    o.unload_launchd_job = [](const Context&) {};
    // A join resolves its targets separately from the tray, so it needs the same fake environment.
    // The copy is taken after targets_env has been filled in above.
    o.join.targets_env = o.targets_env;
    o.out = &out_;
    return o;
  }

  // Starts the tray and waits until its ready handler has gone through the panel server's start.
  void Start(TrayOptions o) {
    // Uses cfg_ and so_ as they are now; a later change to either does not reach this supervisor
    // or tray.
    sup_ = std::make_unique<AgentSupervisor>(logger_, nullptr, cfg_, so_);
    app_ = std::make_unique<TrayApp>(*sup_, logger_, cfg_, *shell_, std::move(o));
    // Run blocks until the shell quits, so it gets its own task. The context is copied into the
    // task, so assigning ctx_ later does not affect a running tray. run_status_ may be read only
    // after tray_.Wait().
    tray_.Go("tray", [this, ctx = ctx_] { run_status_ = app_->Run(ctx); });
    // Either record ends the wait, so the same helper serves the test whose panel server is made
    // to fail. On a timeout the whole log is printed.
    ASSERT_TRUE(Eventually([&] {
      return !LogRecords(*log_, "panel discovery files written").empty() ||
             !LogRecords(*log_, "start panel server failed").empty();
    })) << log_->Text();
  }
  void Start() { Start(Options()); }

  // An unknown id fails the test but still returns an empty item, so the caller goes on to its own
  // checks without reading a missing value.
  RecordedMenuItem Item(platform::MenuItemID id) const {
    auto it = shell_->Item(id);
    EXPECT_TRUE(it) << id;
    return it.value_or(RecordedMenuItem{});
  }
  std::string Title(platform::MenuItemID id) const { return Item(id).title; }
  bool TitleBecomes(platform::MenuItemID id, const std::string& want) {
    return Eventually([&] { return Title(id) == want; });
  }
  // Polls the supervisor itself, not the menu. The menu follows by a separate render, so titles
  // and the icon may still lag when this returns.
  bool PhaseBecomes(const std::string& phase) {
    return Eventually([&] { return sup_->Snapshot().phase == phase; });
  }
  std::vector<std::string> Opened() {
    std::lock_guard l(mu_);
    return opened_;
  }
  // Counts what devcp received, so it measures the tray's real fetches and not its intentions.
  size_t RunsQueries() const { return cp_->Requests("GET", "/api/runs").size(); }
  // Waits until no runs query has come for `quiet`.
  void WaitRunsQuiet(Duration quiet) {
    // A new query restarts the quiet period. With quiet at 600 ms and a query seen at 400 ms, the
    // wait ends at about 1000 ms at the earliest.
    size_t last = RunsQueries();
    SteadyTime since = SteadyNow();
    ASSERT_TRUE(Eventually([&] {
      size_t n = RunsQueries();
      if (n != last) {
        last = n;
        since = SteadyNow();
      }
      return SteadyNow() - since >= quiet;
    }));
  }
  std::string LogFile() const { return (home_ / ".pellora" / "agent-desktop.log").string(); }
  // The click loop runs one action at a time: once an "Open Log" clicked after it has opened the
  // log, the click before it is done. The log's opening is then forgotten.
  void ClickAndWait(platform::MenuItemID id) {
    ASSERT_TRUE(shell_->Click(id));
    ASSERT_TRUE(shell_->Click(app_->Items().open_log));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu_);
      auto it = std::find(opened_.begin(), opened_.end(), LogFile());
      if (it == opened_.end()) return false;
      // Removes one entry by position, so whatever the clicked action itself opened stays in the
      // list for Opened() to return.
      opened_.erase(it);
      return true;
    }));
  }

  // Declared before logger_, whose initializer uses it; members are initialized in the order they
  // are declared.
  std::shared_ptr<MemoryLogWriter> log_ = std::make_shared<MemoryLogWriter>();
  Logger logger_{log_};
  std::unique_ptr<devcp::DevControlPlane> cp_;
  std::shared_ptr<testsupport::FakeExecutor> exec_;
  TempDir state_;
  TempDir home_;
  std::map<std::string, std::string> env_;
  runner::Config cfg_;
  SupervisorOptions so_;
  // Guards opened_ and panels_. It is not recursive, so Opened() and ClickAndWait must not be
  // called while it is held.
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> panels_;
  std::ostringstream out_;
  // Read when Start launches the tray; a test that wants to interrupt the tray puts its own
  // cancellable context here first.
  Context ctx_ = Context::Background();
  std::unique_ptr<RecordingMenuBar> shell_ = std::make_unique<RecordingMenuBar>();
  std::unique_ptr<AgentSupervisor> sup_;
  std::unique_ptr<TrayApp> app_;
  Status run_status_;
  TaskGroup tray_;
};

// Every item of the menu in order: the title it was made with, its tooltip and its state once the
// tray is up (a local agent without runs).
TEST_F(TrayAppTest, MenuAfterStart) {
  Start();
  // The title is the one given at creation, while the other fields are the state after the first
  // renders. The two differ for items such as Open Dashboard, which is later retitled with the
  // target's name.
  struct Want {
    const char* title;  // nullptr: a separator
    const char* tooltip;
    bool checkbox, checked, disabled, hidden, in_submenu;
  };
  const Want want[] = {
      {"Pellora Agent", "Desktop Agent", false, false, true, false, false},
      {nullptr},
      {"Target: Local", "Selected control plane target", false, false, true, false, false},
      {"Agent: starting", "Agent connection summary", false, false, true, false, false},
      {"Runtime: detecting...", "Container runtime", false, false, true, false, false},
      {"Login Required: Sign In to Cloud", "Re-authenticate to cloud control plane", false, false, false, true, false},
      {nullptr},
      {"Local", "Use local control plane", true, true, false, false, false},
      {"Cloud", "Use cloud control plane", true, false, false, false, false},
      {nullptr},
      {"Cloud Login", "Open cloud authentication flow", false, false, false, false, false},
      {nullptr},
      {"Open Dashboard", "Open active control plane console", false, false, false, false, false},
      {"Open Runs", "Open runs for active control plane", false, false, false, false, false},
      {"Open Panel", "Open the agent panel in a window", false, false, false, false, false},
      {"Recent Workflows", "Most recent workflow runs", false, false, false, false, false},
      {"Loading recent workflows...", "Most recent workflow runs from control plane", false, false, true, false, true},
      {"", "Open run details", false, false, true, true, true},
      {"", "Open run details", false, false, true, true, true},
      {"", "Open run details", false, false, true, true, true},
      {"", "Open run details", false, false, true, true, true},
      {"", "Open run details", false, false, true, true, true},
      {nullptr},
      {"Open Log", "Open desktop agent log", false, false, false, false, false},
      {"Copy Diagnostics", "Copy health/config/runtime diagnostics to clipboard", false, false, false, false, false},
      {nullptr},
      {"Restart Agent", "Restart runtime loop", false, false, false, false, false},
      {"Stop Agent", "Start/stop runtime loop", false, false, false, false, false},
      {nullptr},
      {"Quit Pellora Agent", "Quit tray app", false, false, false, false, false},
  };
  // The titles at creation, from the calls that made the items.
  std::vector<std::string> made;
  // The recorded calls also contain later updates. Keeping only the creating calls makes made[i]
  // line up with entries[i], separators included.
  for (const auto& c : shell_->Calls()) {
    if (c.starts_with("AddItem ") || c.starts_with("AddCheckbox ") || c.starts_with("AddSubItem ") ||
        c == "AddSeparator") {
      made.push_back(c);
    }
  }
  auto entries = shell_->Entries();
  // Checked with ASSERT, because the loop below indexes all three lists with the same i.
  ASSERT_EQ(entries.size(), std::size(want));
  ASSERT_EQ(made.size(), std::size(want));
  const platform::MenuItemID submenu = app_->Items().recent_workflows;
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const Want& w = want[i];
    if (w.title == nullptr) {
      EXPECT_TRUE(entries[i].separator);
      continue;
    }
    ASSERT_FALSE(entries[i].separator);
    const RecordedMenuItem& it = entries[i].item;
    // A recorded creation ends with a space and the title, and for a checkbox also its initial
    // tick: the Local box must end in " Local true". The run slots are made with an empty title,
    // so theirs must end in the bare space.
    EXPECT_TRUE(made[i].ends_with(std::string(" ") + w.title + (w.checkbox ? (w.checked ? " true" : " false") : "")))
        << made[i];
    EXPECT_EQ(it.tooltip, w.tooltip);
    EXPECT_EQ(it.checkbox, w.checkbox);
    EXPECT_EQ(it.checked, w.checked);
    EXPECT_EQ(it.disabled, w.disabled);
    EXPECT_EQ(it.hidden, w.hidden);
    // A parent of 0 marks a top-level item; only the summary line and the run slots sit under
    // Recent Workflows.
    EXPECT_EQ(it.parent, w.in_submenu ? submenu : 0);
  }
  // The first render's words for a local agent without runs.
  const TrayMenuItems& m = app_->Items();
  EXPECT_EQ(Title(m.open_dashboard), "Open Local Dashboard");
  EXPECT_EQ(Title(m.open_runs), "Open Local Runs");
  EXPECT_EQ(Title(m.recent_workflows), "Recent Workflows");
  EXPECT_EQ(Title(m.recent_summary), "No recent workflows");
  EXPECT_EQ(Title(m.cloud_login), "Cloud Login");
  EXPECT_EQ(Title(m.open_panel), "Open Panel");
  // The base icon as a template first, then the tooltip.
  auto calls = shell_->Calls();
  auto first_icon =
      std::find_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("SetIcon"); });
  ASSERT_NE(first_icon, calls.end());
  // The recorded form is the image's size in bytes and then the template flag.
  EXPECT_EQ(*first_icon, "SetIcon " + std::to_string(TrayIconPng().size()) + " true");
  EXPECT_EQ(shell_->Tooltip(), "Pellora Agent");
  EXPECT_EQ(LogRecords(*log_, "tray runtime enabled").size(), 1u);
  EXPECT_EQ(LogRecords(*log_, "tray runtime ready").size(), 1u);
}

// Stop and start from the menu, and the icon following the agent: green while connected.
TEST_F(TrayAppTest, StopThenStartAndTheIconFollowsTheState) {
  Start();
  const TrayMenuItems& m = app_->Items();
  const TrayStatusIconSet& icons = TrayStatusIcons();
  // An empty Green image would equal the icon of a shell that had never been given one, and the
  // wait below would prove nothing.
  ASSERT_FALSE(icons.Green.empty());
  ASSERT_TRUE(PhaseBecomes(kPhaseRunning)) << log_->Text();
  // Polled, because the icon is set by a render that comes after the supervisor has changed phase.
  ASSERT_TRUE(Eventually([&] { return shell_->Icon() == icons.Green; }));
  EXPECT_FALSE(shell_->IconIsTemplate());
  EXPECT_EQ(shell_->Title(), "");
  EXPECT_EQ(Title(m.start_stop), "Stop Agent");
  // The line begins as "Runtime: detecting..." and changes once detection has finished, at no
  // fixed time.
  ASSERT_TRUE(TitleBecomes(m.runtime_line, "Runtime: Fake"));
  EXPECT_TRUE(Title(m.target_line).starts_with("Target: Local · ")) << Title(m.target_line);

  ClickAndWait(m.start_stop);
  // No polling here: the click loop has finished the stop and its render by the time ClickAndWait
  // returns.
  EXPECT_EQ(sup_->Snapshot().phase, kPhaseStopped);
  EXPECT_EQ(Title(m.start_stop), "Start Agent");
  EXPECT_EQ(Title(m.restart), "Restart Agent");
  EXPECT_EQ(shell_->Icon(), icons.Yellow);

  // The same item starts the agent now that it is stopped. Its title is right at once, but
  // reaching the running phase takes longer and is polled.
  ClickAndWait(m.start_stop);
  EXPECT_EQ(Title(m.start_stop), "Stop Agent");
  ASSERT_TRUE(PhaseBecomes(kPhaseRunning));
  EXPECT_TRUE(Eventually([&] { return shell_->Icon() == icons.Green; }));
  EXPECT_TRUE(LogRecords(*log_, "stop failed").empty());
  EXPECT_TRUE(LogRecords(*log_, "start failed").empty());
}

// The renderer's words for states set in the view data, on a stopped agent with a stored token
// (no delayed refresh comes in between).
TEST_F(TrayAppTest, RenderedStates) {
  // Set before Start, which hands cfg_ to both the supervisor and the tray.
  cfg_.ControlPlaneToken = "tok-1";
  TrayOptions o = Options();
  // Pushes the delayed refresh past the end of the test; otherwise its fetch would overwrite the
  // runs and errors set by hand below.
  o.refresh_delay = 1h;
  Start(std::move(o));
  const TrayMenuItems& m = app_->Items();
  ASSERT_TRUE(PhaseBecomes(kPhaseRunning)) << log_->Text();
  ClickAndWait(m.start_stop);
  ASSERT_EQ(sup_->Snapshot().phase, kPhaseStopped);

  // Both errors are longer than the menu allows, 80 and 78 characters, so each is cut. The summary
  // keeps 59 characters and adds an ellipsis, 60 in all; the login prompt keeps 51 and comes to
  // 52.
  const std::string long_error(80, 'e');
  const std::string auth_error = "recent runs: status 401 unauthorized; the session token expired, sign in again";
  // An empty target_line or agent_line means the case does not check that line. An empty prompt is
  // itself an expectation: the item must be hidden.
  struct Case {
    const char* name;
    bool cloud;
    std::string runs_error;
    std::string target_line, agent_line, cloud_login, workflows, summary;
    std::string prompt;  // empty: hidden
    TrayStatusIconVariant icon;
  };
  const Case cases[] = {
      {"cloud, signed in, stopped", true, "", "Target: Cloud · signed in", "Agent: stopped · start to reconnect",
       "Reconnect Cloud Login", "Recent Workflows", "No recent workflows", "", TrayStatusIconVariant::Yellow},
      {"a long runs error", false, long_error, "", "", "Cloud Login", "Recent Workflows (error)",
       "Error: " + long_error.substr(0, 59) + "…", "", TrayStatusIconVariant::Yellow},
      {"an auth failure on the cloud", true, auth_error, "", "", "Sign In to Cloud", "Recent Workflows (error)",
       "Error: " + auth_error.substr(0, 59) + "…", "Login Required: " + auth_error.substr(0, 51) + "…",
       TrayStatusIconVariant::Red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes only the active target in a copy of the current targets, so the addresses found at
    // start-up stay as they were.
    ControlPlaneTargets t = app_->View().Targets();
    t.active_target = c.cloud ? kTargetCloud : kTargetLocal;
    app_->View().SetTargets(t);
    // Replaces runs and error together, so an error left by the previous case cannot leak into
    // this one.
    app_->View().SetRecentRuns({}, c.runs_error);
    app_->Render();
    if (!c.target_line.empty()) {
      EXPECT_EQ(Title(m.target_line), c.target_line);
    }
    if (!c.agent_line.empty()) {
      EXPECT_EQ(Title(m.agent_line), c.agent_line);
    }
    EXPECT_EQ(Title(m.cloud_login), c.cloud_login);
    EXPECT_EQ(Title(m.recent_workflows), c.workflows);
    EXPECT_EQ(Title(m.recent_summary), c.summary);
    EXPECT_EQ(Item(m.login_prompt).hidden, c.prompt.empty());
    if (!c.prompt.empty()) {
      EXPECT_EQ(Title(m.login_prompt), c.prompt);
    }
    EXPECT_EQ(Item(m.cloud_target).checked, c.cloud);
    EXPECT_EQ(Item(m.local_target).checked, !c.cloud);
    const std::string label = c.cloud ? "Cloud" : "Local";
    EXPECT_EQ(Title(m.open_dashboard), "Open " + label + " Dashboard");
    EXPECT_EQ(Title(m.open_runs), "Open " + label + " Runs");
    for (auto slot : m.run_slots) EXPECT_TRUE(Item(slot).hidden);
    const TrayStatusIconSet& icons = TrayStatusIcons();
    // With the agent stopped the icon is yellow; of these cases only the auth failure on the cloud
    // turns it red.
    EXPECT_EQ(shell_->Icon(), c.icon == TrayStatusIconVariant::Red ? icons.Red : icons.Yellow);
  }

  // The auth prompt opens the sign-in flow.
  ClickAndWait(m.login_prompt);
  auto opened = Opened();
  // Exactly one page, since ClickAndWait has already taken the log's own opening out of the list.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(LogRecords(*log_, "auth prompt login failed").empty());

  // Renders without a change send nothing to the shell.
  const size_t calls = shell_->CallCount();
  // Counted next to the total number of calls, so a needless icon change would be reported by
  // name.
  const int icon_changes = shell_->IconChanges();
  for (int i = 0; i < 100; ++i) app_->Render();
  EXPECT_EQ(shell_->CallCount(), calls);
  EXPECT_EQ(shell_->IconChanges(), icon_changes);
}

// Three runs fill three slots in the order of the runs query; the other two stay hidden and
// clicking them does nothing.
TEST_F(TrayAppTest, RunSlotsFromTheRunsQuery) {
  // An hour back, so a slot that showed the current time instead of the run's update time would
  // not match.
  const SysTime at = SystemClock::Instance().Now() - 1h;
  // Forty characters, more than a slot shows: the name is cut to 27 and an ellipsis, 28 in all.
  const std::string long_name(40, 'w');
  // devcp answers newest first; the desktop orders RUNNING, ..., SUCCEEDED, FAILED.
  std::string failed = cp_->SeedRun({.status = "FAILED", .workflow_name = "nightly", .updated_at = at}).run_id;
  std::string ok = cp_->SeedRun({.status = "SUCCEEDED", .workflow_name = long_name, .updated_at = at}).run_id;
  std::string running = cp_->SeedRun({.status = "RUNNING", .workflow_name = "deploy", .updated_at = at}).run_id;
  // The runs are seeded before this, because the titles below are read once without polling and so
  // must come from the start-up fetch.
  Start();
  const TrayMenuItems& m = app_->Items();
  EXPECT_EQ(Title(m.recent_workflows), "Recent Workflows (3)");
  EXPECT_TRUE(Title(m.recent_summary).starts_with("Updated: ")) << Title(m.recent_summary);
  const std::string when = Clock(at);
  const std::string want[] = {
      CompactRunStatus("RUNNING") + " · deploy · " + when,
      CompactRunStatus("SUCCEEDED") + " · " + long_name.substr(0, 27) + "…" + " · " + when,
      CompactRunStatus("FAILED") + " · nightly · " + when,
  };
  for (size_t i = 0; i < m.run_slots.size(); ++i) {
    SCOPED_TRACE(i);
    RecordedMenuItem it = Item(m.run_slots[i]);
    // Of the five slots, 0 to 2 hold runs, and 3 and 4 must be hidden.
    EXPECT_EQ(it.hidden, i >= 3);
    if (i < 3) {
      EXPECT_FALSE(it.disabled);
      EXPECT_EQ(it.title, want[i]);
    }
  }
  EXPECT_EQ(app_->RunSlotID(0), running);
  EXPECT_EQ(app_->RunSlotID(3), "");

  ClickAndWait(m.run_slots[3]);
  // The log opened by ClickAndWait is already removed, so an empty list means that the unused slot
  // opened nothing.
  EXPECT_TRUE(Opened().empty());
  ClickAndWait(m.run_slots[1]);
  // Slot 1 must lead to the succeeded run, which shows that the ids behind the slots follow the
  // same order as the titles.
  EXPECT_EQ(Opened(), std::vector<std::string>{RunDetailsURL(app_->View().Targets(), ok)});
  EXPECT_TRUE(LogRecords(*log_, "open recent run failed").empty());
}

// The target switch from the menu: the not-configured cloud, the active targets, and a switch.
TEST_F(TrayAppTest, TargetSwitch) {
  Start();
  const TrayMenuItems& m = app_->Items();
  const std::string local = cp_->BaseURL();
  // Local to this test and destroyed at its end, so the tray has to be finished before that; the
  // last lines see to it.
  devcp::DevControlPlane cloud_cp;
  ASSERT_TRUE(cloud_cp.Start());
  const std::string cloud = cloud_cp.BaseURL();
  ControlPlaneTargets blank_cloud{.active_target = kTargetLocal,
                                  .local_api_url = local,
                                  .local_console_url = local,
                                  .cloud_api_url = "",
                                  .cloud_console_url = ""};
  ControlPlaneTargets with_cloud = blank_cloud;
  // Only the API address is filled in, so the expected runs page has to be built from a target
  // without a console address.
  with_cloud.cloud_api_url = cloud;
  ControlPlaneTargets on_cloud = with_cloud;
  on_cloud.active_target = kTargetCloud;

  struct Case {
    const char* name;
    ControlPlaneTargets targets;
    bool click_cloud;
    std::string want_error;  // logged; empty: none
    bool want_cloud;         // checked afterwards
    std::string want_url;    // the agent's control plane afterwards
    std::vector<std::string> want_opened;
  };
  const std::string runs_page = CloudConsolePathURL(on_cloud, TrayLoginPagePath("/runs"));
  // The order matters, because the supervisor is not reset between cases. The third case moves it
  // to the cloud; the fourth expects to find it there without another switch, and the fifth moves
  // it back.
  const Case cases[] = {
      {"cloud not configured",
       blank_cloud,
       true,
       "cloud control plane is not configured; use Cloud Login to connect this agent first",
       false,
       local,
       {}},
      {"local already active", with_cloud, false, "", false, local, {}},
      {"to the cloud, its runs page opened", with_cloud, true, "", true, cloud, {runs_page}},
      {"cloud already active: its runs page", on_cloud, true, "", true, cloud, {runs_page}},
      {"back to local", on_cloud, false, "", false, local, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the record counts below belong to this click alone.
    log_->Clear();
    {
      std::lock_guard l(mu_);
      opened_.clear();
    }
    app_->View().SetTargets(c.targets);
    app_->Render();
    // The toolkit ticks the clicked box by itself.
    shell_->SetItemChecked(c.click_cloud ? m.cloud_target : m.local_target, true);
    ClickAndWait(c.click_cloud ? m.cloud_target : m.local_target);
    const char* failure = c.click_cloud ? "switch cloud control plane failed" : "switch local control plane failed";
    auto failures = LogRecords(*log_, failure);
    if (c.want_error.empty()) {
      EXPECT_TRUE(failures.empty()) << log_->Text();
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(JsonString(failures[0], "error"), c.want_error);
    }
    // In the first case the toolkit has ticked Cloud although the switch is refused, so the tray
    // must untick it again. That only works if the tray sends the value even though it equals what
    // it last sent itself.
    EXPECT_EQ(Item(m.cloud_target).checked, c.want_cloud);
    EXPECT_EQ(Item(m.local_target).checked, !c.want_cloud);
    EXPECT_EQ(app_->View().Targets().IsCloud(), c.want_cloud);
    EXPECT_EQ(sup_->ConfigSnapshot().ControlPlaneURL, c.want_url);
    EXPECT_EQ(Opened(), c.want_opened);
    // A switch is logged only when the target really changes. Local to cloud gives one record;
    // cloud to cloud, which only opens the runs page, gives none.
    const bool switched = c.targets.IsCloud() != c.want_cloud;
    EXPECT_EQ(LogRecords(*log_, "control plane target switched").size(), switched ? 1u : 0u);
  }
  // Done before the cloud control plane goes.
  shell_->Quit();
  tray_.Wait();
  app_.reset();
}

// A burst of state changes yields one delayed refresh of the recent runs.
TEST_F(TrayAppTest, BurstOfStateChangesRefreshesOnce) {
  TrayOptions o = Options();
  // Longer than the burst below: the tenth notice comes about 90 ms after the first, so the whole
  // burst is meant to fall within one delay.
  o.refresh_delay = 150ms;
  Start(std::move(o));
  ASSERT_TRUE(PhaseBecomes(kPhaseRunning)) << log_->Text();
  // Four times the refresh delay without a query, so refreshes caused by start-up are over before
  // the baseline is counted.
  WaitRunsQuiet(600ms);
  const size_t before = RunsQueries();
  const platform::MenuItemID slot = app_->Items().run_slots[0];
  std::string run_id = cp_->SeedRun({.status = "RUNNING", .workflow_name = "burst"}).run_id;
  for (int i = 0; i < 10; ++i) {
    sup_->StateChangedCh().Notify();
    std::this_thread::sleep_for(10ms);
  }
  // The first wait sees the refresh arrive; the quiet period after it gives a second one time to
  // show up, so the exact count that follows means something.
  ASSERT_TRUE(Eventually([&] { return RunsQueries() > before; }));
  WaitRunsQuiet(600ms);
  EXPECT_EQ(RunsQueries(), before + 1);
  // The refresh rendered the new run.
  EXPECT_TRUE(TitleBecomes(slot, CompactRunStatus("RUNNING") + " · burst · " + Clock(cp_->Run(run_id)->updated_at)));
}

// After the restart budget is spent the start and restart items offer to clear the error.
TEST_F(TrayAppTest, ExhaustedRestartsReadClearError) {
  // Allows a single automatic restart, and the run below fails at once, so the supervisor soon
  // gives up and stays in its error state.
  so_.max_auto_restart_retries = 1;
  so_.run_once = [](const Context&) -> Status { return Fail("boom"); };
  Start();
  const TrayMenuItems& m = app_->Items();
  ASSERT_TRUE(TitleBecomes(m.start_stop, "Start Agent (Clear Error)")) << log_->Text();
  EXPECT_EQ(Title(m.restart), "Restart Agent (Clear Error)");
  EXPECT_EQ(shell_->Icon(), TrayStatusIcons().Red);
}

// Quit and an interrupt shut down in the same order; only quit closes the panel server first.
TEST_F(TrayAppTest, ShutdownOrder) {
  // Two complete trays live in one test, so the shell, the log, the output and the context are
  // renewed here, and the tray and supervisor are dropped at the end of each pass.
  for (bool by_interrupt : {false, true}) {
    SCOPED_TRACE(by_interrupt ? "interrupt" : "quit");
    shell_ = std::make_unique<RecordingMenuBar>();
    log_->Clear();
    out_.str("");
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    struct Seen {
      bool files_gone = false, agent_stopped = false, panel_closed = false, shell_quit = false;
    };
    // Stays empty unless the launchd hook runs, so having a value also proves that the shutdown
    // reached that step.
    std::optional<Seen> seen;
    // The hook captures this by reference; it is filled in after Start and before anything
    // triggers the shutdown.
    std::string base_url;
    TrayOptions o = Options();
    // The panel window goes before the agent stops, and with the shell still up.
    std::optional<bool> agent_running_at_window_close;
    int window_closes = 0;
    o.close_panel = [&] {
      // Only the first close records the agent's state. The shutdown may close the window more
      // than once, and a later call could find the agent already stopped.
      if (++window_closes == 1) agent_running_at_window_close = sup_->Snapshot().running;
    };
    // This step lies between stopping the agent and quitting the shell, which makes it the place
    // to see what has happened so far and what has not. A request that fails here counts as a
    // closed panel server.
    o.unload_launchd_job = [&](const Context&) {
      HttpClient client(HttpClientOptions{.timeout = 1s});
      HttpRequest req{.method = "GET", .url = base_url + "/"};
      seen =
          Seen{.files_gone = !Exists(home_ / ".pellora" / "agent.pid") && !Exists(home_ / ".pellora" / "panel_token"),
               .agent_stopped = !sup_->Snapshot().running,
               .panel_closed = !client.Do(Context::Background(), req),
               .shell_quit = shell_->QuitCalled()};
    };
    Start(std::move(o));
    ASSERT_NE(app_->Server(), nullptr);
    base_url = app_->Server()->BaseURL();
    ASSERT_TRUE(Exists(home_ / ".pellora" / "agent.pid"));
    // The agent must really be running first, or finding it stopped later would show nothing.
    ASSERT_TRUE(PhaseBecomes(kPhaseRunning));

    // Cancelling the context given to Run stands for the interrupt; the quit item goes through the
    // click loop instead.
    if (by_interrupt) {
      cancel();
    } else {
      ASSERT_TRUE(shell_->Click(app_->Items().quit));
    }
    // Joins the tray's task, after which run_status_ and the values written by the hooks can be
    // read without a lock.
    tray_.Wait();
    ASSERT_TRUE(run_status_) << run_status_.error().Text();
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->files_gone);
    EXPECT_TRUE(seen->agent_stopped);
    // After a click on quit the server no longer answers when the hook runs. After an interrupt it
    // still does, and is closed later.
    EXPECT_EQ(seen->panel_closed, !by_interrupt);
    EXPECT_EQ(agent_running_at_window_close, std::optional<bool>(true));
    EXPECT_GE(window_closes, 1);
    EXPECT_FALSE(seen->shell_quit);
    EXPECT_TRUE(shell_->QuitCalled());
    EXPECT_EQ(out_.str(), "shutdown complete\n");
    EXPECT_EQ(LogRecords(*log_, "tray runtime exit").size(), 1u);
    EXPECT_TRUE(LogRecords(*log_, "tray stop failed").empty());
    // Closed in the end either way.
    HttpClient client(HttpClientOptions{.timeout = 1s});
    EXPECT_FALSE(client.Do(Context::Background(), HttpRequest{.method = "GET", .url = base_url + "/"}));
    // The hooks refer to variables of this pass, so the tray goes before they do.
    app_.reset();
    sup_.reset();
  }
  ctx_ = Context::Background();
}

// The shell ends on its own while a restart waits for a run that is slow to stop: the restart
// must not start the agent again, and the agent is stopped when "shutdown complete" is written.
TEST_F(TrayAppTest, ShellEndingDuringARestartLeavesTheAgentStopped) {
  // Written by the agent's run and read by the test, hence atomic.
  std::atomic<int> runs{0};
  std::atomic<bool> cancel_seen{false};
  // Serves as a latch: a run waiting on hold cannot return until release is called.
  auto [hold, release] = WithCancel(Context::Background());
  so_.run_once = [&, hold = hold](const Context& ctx) -> Status {
    ++runs;
    // Returns when the supervisor cancels the run. The run then stays alive on the latch, which
    // keeps the restart waiting in its stop step.
    ctx.Wait();
    cancel_seen = true;
    hold.Wait();
    return Status{};
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  ASSERT_TRUE(shell_->Click(app_->Items().restart));
  // From here on the restart has cancelled the run and is waiting for it to end, the moment at
  // which the shell has to disappear.
  ASSERT_TRUE(Eventually([&] { return cancel_seen.load(); }));
  shell_->Quit();
  // The latch opens only after the tray has logged its exit, so the shutdown is already under way
  // when the restart gets to go on.
  ASSERT_TRUE(Eventually([&] { return !LogRecords(*log_, "tray runtime exit").empty(); }));
  release();
  tray_.Wait();
  auto failed = LogRecords(*log_, "restart agent failed");
  ASSERT_EQ(failed.size(), 1u) << log_->Text();
  EXPECT_EQ(JsonString(failed[0], "error"), "agent is shutting down");
  // A count of 2 would mean that the restart had started a new run after the shell was gone.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(sup_->Snapshot().running);
  EXPECT_EQ(out_.str(), "shutdown complete\n");
  // The run callback refers to this test's local variables, so the tray and the supervisor are
  // destroyed here and not in TearDown.
  app_.reset();
  sup_.reset();
}

// A join bootstrap through the panel: a refused one changes nothing; an accepted one moves the
// agent to the cloud, and the menu shows the cloud target and its runs.
TEST_F(TrayAppTest, ApplyJoinThroughThePanel) {
  devcp::Options d;
  // A different token from the local devcp's, so the agent can register on the cloud only with the
  // token that the join brings.
  d.runner_tokens = {"rt-cloud"};
  devcp::DevControlPlane cloud_cp(d);
  ASSERT_TRUE(cloud_cp.Start());
  cloud_cp.SeedRun({.status = "SUCCEEDED", .workflow_name = "one"});
  cloud_cp.SeedRun({.status = "FAILED", .workflow_name = "two"});
  TrayOptions o = Options();
  // Shorter waits for the join's own query and for stopping the agent, which are set apart from
  // the tray's limits.
  o.join.query_timeout = 1s;
  o.join.stop_limit = 5s;
  Start(std::move(o));
  const TrayMenuItems& m = app_->Items();
  // The same callbacks the panel server is given, called directly so that no HTTP request is
  // needed.
  PanelCallbacks cb = app_->Callbacks();
  ASSERT_TRUE(cb.apply_join);

  struct Case {
    const char* name;
    runner::AgentJoinBootstrap b;
    std::string want_error;  // empty: accepted
    bool want_cloud;
    std::string want_workflows;
  };
  // The refused join comes first, while the tray is still on the local target, so that any change
  // it made would be visible.
  const Case cases[] = {
      {"no runner token",
       {.ProjectID = "p1", .ControlPlaneURL = cloud_cp.BaseURL()},
       "runner token is required",
       false,
       "Recent Workflows"},
      {"accepted",
       {.RunnerToken = "rt-cloud", .ProjectID = "p1", .ControlPlaneURL = cloud_cp.BaseURL()},
       "",
       true,
       "Recent Workflows (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The menu is checked straight after this returns, so the callback has to include the fetch of
    // the runs and the render.
    Status st = cb.apply_join(c.b);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_error);
    }
    EXPECT_EQ(Item(m.cloud_target).checked, c.want_cloud);
    EXPECT_EQ(Item(m.local_target).checked, !c.want_cloud);
    EXPECT_EQ(Title(m.target_line).starts_with(c.want_cloud ? "Target: Cloud · " : "Target: Local · "), true)
        << Title(m.target_line);
    EXPECT_EQ(Title(m.recent_workflows), c.want_workflows);
  }
  EXPECT_EQ(sup_->ConfigSnapshot().ControlPlaneURL, cloud_cp.BaseURL());
  // Registration happens in the restarted agent after the join has returned, so it is polled.
  EXPECT_TRUE(Eventually([&] { return !cloud_cp.Runners().empty(); })) << log_->Text();
  shell_->Quit();  // done before the cloud control plane goes
  tray_.Wait();
  app_.reset();
}

// The cloud page opener: a signed-in link with a stored token, the sign-in page without one or
// when the link cannot be made.
TEST_F(TrayAppTest, CloudPageOpener) {
  cfg_.ControlPlaneToken = "tok-1";
  std::atomic<bool> link_fails{false};
  std::vector<std::string> asked;  // base and redirect path of each link asked for
  TrayOptions o = Options();
  o.login_link = [&](std::string_view base, std::string_view token, std::string_view path,
                     Duration) -> Result<std::string> {
    // Base and path are joined by one space, so an expected entry shows both parts, and stray
    // spaces around the base would show up as a mismatch.
    asked.push_back(std::string(base) + " " + std::string(path));
    EXPECT_EQ(token, "tok-1");
    if (link_fails) return Fail("console said no");
    // The link repeats the path it was asked for, so the opened address shows that the path was
    // passed on.
    return std::string("https://console.example.test/signed?path=") + std::string(path);
  };
  Start(std::move(o));
  // The console address has a space on either side on purpose; the expected base has none, so it
  // must be trimmed before use.
  const ControlPlaneTargets t{.active_target = kTargetCloud,
                              .local_api_url = cp_->BaseURL(),
                              .local_console_url = cp_->BaseURL(),
                              .cloud_api_url = "https://api.example.test",
                              .cloud_console_url = " https://console.example.test "};
  ControlPlaneTargets no_console = t;
  no_console.cloud_console_url = "";
  struct Case {
    const char* name;
    ControlPlaneTargets targets;
    bool fails;
    std::string want_asked;  // empty: no link asked for
    std::string want_opened;
  };
  const Case cases[] = {
      {"signed-in link", t, false, "https://console.example.test /runs",
       "https://console.example.test/signed?path=/runs"},
      {"the API URL when there is no console URL", no_console, false, "https://api.example.test /runs",
       "https://console.example.test/signed?path=/runs"},
      {"fallback to the sign-in page", t, true, "https://console.example.test /runs",
       CloudConsolePathURL(t, TrayLoginPagePath("/runs"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    log_->Clear();
    {
      std::lock_guard l(mu_);
      opened_.clear();
    }
    link_fails = c.fails;
    // Succeeds in all three cases: a link that cannot be made is logged, and the sign-in page is
    // opened in its place.
    ASSERT_TRUE(app_->OpenRuns(c.targets));
    EXPECT_EQ(asked, std::vector<std::string>{c.want_asked});
    EXPECT_EQ(Opened(), std::vector<std::string>{c.want_opened});
    EXPECT_EQ(LogRecords(*log_, "cloud tray login link failed; falling back to login page redirect").size(),
              c.fails ? 1u : 0u);
  }
}

// Without a panel server the menu still works, no discovery files are written, the cloud login
// opens the tray-connect page without a callback and Open Panel says why it cannot.
TEST_F(TrayAppTest, PanelServerFailingToStart) {
  // Start still returns, because it also accepts the record of a failed server start.
  TrayOptions o = Options();
  o.start_server = [](const Logger*, PanelCallbacks, PanelServerOptions) -> Result<std::unique_ptr<AgentPanelServer>> {
    return Fail("no port for you");
  };
  Start(std::move(o));
  const TrayMenuItems& m = app_->Items();
  EXPECT_EQ(app_->Server(), nullptr);
  EXPECT_FALSE(Exists(home_ / ".pellora" / "agent.pid"));
  EXPECT_FALSE(Exists(home_ / ".pellora" / "panel_token"));

  ClickAndWait(m.start_stop);
  EXPECT_EQ(Title(m.start_stop), "Start Agent");

  ClickAndWait(m.cloud_login);
  // The empty first argument stands for the missing callback address, as there is no server to
  // receive one.
  const std::string path = TrayConnectRedirectPath("", DefaultTrayAgentName(), sup_->ConfigSnapshot().RunnerProjectID);
  EXPECT_EQ(Opened(), std::vector<std::string>{CloudConsolePathURL(app_->View().Targets(), TrayLoginPagePath(path))});
  EXPECT_EQ(Opened()[0].find("trayCallback"), std::string::npos);

  ClickAndWait(m.open_panel);
  auto failed = LogRecords(*log_, "open panel failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(JsonString(failed[0], "error"), "panel server not running");
  // Taken last, because ClickAndWait and Opened() lock the same mutex.
  std::lock_guard l(mu_);
  EXPECT_TRUE(panels_.empty());
}

// Open Panel hands the running server's page address to the opener; the cloud login carries a
// tray-connect callback; the panel's callbacks are the tray's, without a concurrency setting.
TEST_F(TrayAppTest, OpenPanelAndThePanelCallbacks) {
  Start();
  const TrayMenuItems& m = app_->Items();
  ASSERT_NE(app_->Server(), nullptr);
  ClickAndWait(m.open_panel);
  {
    // Held only in this block; the next ClickAndWait needs the mutex, as does the opener on the
    // click loop.
    std::lock_guard l(mu_);
    EXPECT_EQ(panels_, std::vector<std::string>{app_->Server()->PanelURL()});
  }
  ClickAndWait(m.cloud_login);
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_NE(Opened()[0].find("trayCallback"), std::string::npos) << Opened()[0];

  PanelCallbacks cb = app_->Callbacks();
  // An empty function tells the panel that the setting is not offered; the snapshot below reports
  // a concurrency of 0 to match.
  EXPECT_FALSE(cb.set_concurrency);
  EXPECT_EQ(cb.log_registry, sup_->LogRegistry());
  auto j = ParseJson(cb.snapshot());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["concurrency"], 0);
  EXPECT_EQ(JsonString(*j, "target"), "Local");
  ASSERT_TRUE(cb.open_logs());
  // Called directly and not through ClickAndWait, so the log's opening is still the last entry in
  // the list.
  EXPECT_EQ(Opened().back(), LogFile());
  // A panel stop shows in the menu.
  ASSERT_TRUE(cb.stop_agent());
  EXPECT_EQ(Title(m.start_stop), "Start Agent");
}

// A shell that cannot start: "tray unavailable" with a hint, status 2, the agent left stopped.
TEST_F(TrayAppTest, ShellThatCannotStart) {
  struct Case {
    const char* name;
    bool fail_create;
  };
  // The shell fails in two places: it cannot be created at all, or it is created and its Run
  // returns an error. Both must end in the same way.
  for (const Case c : {Case{"no shell", true}, Case{"no display", false}}) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    // Built by hand, because RunWithTray creates the tray itself and the fixture's Start would
    // wait for a ready handler that does not run here.
    AgentSupervisor sup(logger_, nullptr, cfg_, so_);
    TrayOptions o = Options();
    o.new_shell = [&]() -> Result<std::unique_ptr<platform::MenuBarShell>> {
      if (c.fail_create) return Fail("no toolkit");
      auto s = std::make_unique<RecordingMenuBar>();
      s->FailRun(Error("cannot open display"));
      return std::unique_ptr<platform::MenuBarShell>(std::move(s));
    };
    EXPECT_EQ(RunWithTray(Context::Background(), sup, logger_, cfg_, std::move(o)), 2);
    auto rec = LogRecords(*log_, "tray unavailable");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(JsonString(rec[0], "error"), c.fail_create ? "no toolkit" : "cannot open display");
    EXPECT_EQ(JsonString(rec[0], "hint"), "pass -headless to run without the tray");
    EXPECT_FALSE(sup.Snapshot().running);
    // Nothing ran, so there is no shutdown to announce.
    EXPECT_EQ(out_.str(), "");
  }
}

}  // namespace
}  // namespace pellora::agent
