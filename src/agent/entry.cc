#include "agent/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>

#include "agent/panel/cloud_login.h"
#include "agent/panel/panel_server_mode.h"
#include "agent/panel/panel_window_mode.h"
#include "agent/tray/tray_app.h"
#include "base/context.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/menu_bar.h"
#include "platform/open.h"
#include "platform/open_file_limit.h"
#include "platform/processes.h"
#include "platform/self.h"

namespace pellora::agent {

namespace {

enum class FlagKind { kBool, kString, kDuration };

struct FlagDef {
  const char* name;
  FlagKind kind;
  const char* help;
  const char* def;  // default as shown in the usage; nullptr for the zero value
};

// Sorted by name, the order the usage lists them in.
constexpr FlagDef kFlags[] = {
    {"cloud-login", FlagKind::kBool,
     "Start the local cloud auth flow, open the sign-in page, and wait for the browser callback", nullptr},
    {"cloud-login-agent-name", FlagKind::kString, "Override the agent name advertised during cloud login", nullptr},
    {"cloud-login-exit-after-connect", FlagKind::kBool,
     "Exit once the cloud login flow completes and the agent registers", nullptr},
    {"cloud-login-open", FlagKind::kBool, "Open the cloud login URL in the system browser", "true"},
    {"cloud-login-reuse-session", FlagKind::kBool,
     "Reuse an existing agent cloud session token instead of forcing the sign-in page", nullptr},
    {"cloud-login-timeout", FlagKind::kDuration, "Maximum time to wait for the cloud login flow to complete",
     "10m0s"},
    {"headless", FlagKind::kBool, "Run without tray UI even when tray support is available", nullptr},
    {"panel-server", FlagKind::kBool, "Run with panel server API but no tray UI (used by SwiftUI shell)", nullptr},
    {"panel-title", FlagKind::kString, "Internal: native panel window title", "Pellora Agent"},
    {"panel-url", FlagKind::kString, "Internal: run native agent panel with the provided URL", nullptr},
};

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

Status SetFlag(Flags& f, const FlagDef& def, const std::string& value) {
  std::string_view n = def.name;
  if (def.kind == FlagKind::kBool) {
    auto b = ParseBool(value);
    if (!b) return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), n));
    if (n == "headless") f.headless = *b;
    if (n == "panel-server") f.panelServer = *b;
    if (n == "cloud-login") f.cloudLogin = *b;
    if (n == "cloud-login-open") f.cloudLoginOpen = *b;
    if (n == "cloud-login-reuse-session") f.cloudLoginReuseSession = *b;
    if (n == "cloud-login-exit-after-connect") f.cloudLoginExitAfterConnect = *b;
    return {};
  }
  if (def.kind == FlagKind::kDuration) {
    auto d = ParseDuration(value);
    if (!d) return Fail(Errorf("invalid value {} for flag -{}: parse error", Quote(value), n));
    f.cloudLoginTimeout = *d;
    return {};
  }
  if (n == "cloud-login-agent-name") f.cloudLoginAgentName = value;
  if (n == "panel-url") f.panelURL = value;
  if (n == "panel-title") f.panelTitle = value;
  return {};
}

int OwnPID() { return static_cast<int>(getpid()); }

std::optional<int> ParsePositiveInt(std::string_view s) {
  auto v = ParseInt64(s);
  if (!v || *v <= 0 || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

Result<FlagParse> ParseFlags(const std::vector<std::string>& args) {
  FlagParse out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        out.help = true;
        return out;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (def->kind == FlagKind::kBool) {
      if (auto st = SetFlag(out.flags, *def, value.value_or("true")); !st) return Fail(st.error());
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto st = SetFlag(out.flags, *def, *value); !st) return Fail(st.error());
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    std::string line = std::string("  -") + f.name;
    if (f.kind == FlagKind::kString) line += " string";
    if (f.kind == FlagKind::kDuration) line += " duration";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (f.def != nullptr) {
      line += " (default ";
      line += f.kind == FlagKind::kString ? Quote(f.def) : std::string(f.def);
      line += ")";
    }
    u += line + "\n";
  }
  return u;
}

std::shared_ptr<LogWriter> AgentLogWriter() {
  if (!isDesktopAppBundle()) return StdoutLogWriter();
  std::string home = platform::HomeDir();
  if (home.empty()) return StdoutLogWriter();
  std::string dir = home + "/.pellora";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return StdoutLogWriter();
  int fd = open((dir + "/agent-desktop.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return StdoutLogWriter();
  return TeeLogWriter(fd);
}

bool isAgentProcessLine(const std::string& line) {
  auto fields = Fields(line);
  if (fields.size() < 2) return false;
  std::string exe = Join(std::vector<std::string>(fields.begin() + 1, fields.end()), " ");
  if (auto cut = exe.find(" -"); cut != std::string::npos && cut > 0) exe.resize(cut);
  exe = std::string(TrimSpace(exe));
  // Only our own executable, also a development build in the build tree: any other program
  // (one merely called "agent" under some "build" directory) is none of ours to stop.
  return HasSuffix(exe, "/pellora-agent");
}

void KillStaleAgentsPS(const Logger& logger, int ownPID, TaskGroup& tasks, const StaleSweepDeps& deps) {
  auto out = deps.ps();
  if (!out) return;
  for (const auto& raw : Split(*out, "\n")) {
    std::string line(TrimSpace(raw));
    if (line.empty() || !isAgentProcessLine(line)) continue;
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    auto pid = ParsePositiveInt(fields[0]);
    if (!pid || *pid == ownPID) continue;
    logger.Info("killing stale agent process",
                {{"pid", *pid}, {"command", Join(std::vector<std::string>(fields.begin() + 1, fields.end()), " ")}});
    deps.kill(*pid, SIGTERM);
    tasks.Go("stale-kill", [pid = *pid, kill = deps.kill, delay = deps.killDelay] {
      Context::Background().Sleep(delay);
      kill(pid, SIGKILL);
    });
  }
}

void KillStaleAgents(const Logger& logger, TaskGroup& tasks) {
  int own = OwnPID();
  if (platform::HasProcessExecutableLinks()) return;
  StaleSweepDeps deps;
  deps.ps = []() -> std::optional<std::string> {
    auto out = platform::ListProcessCommands(Context::Background());
    if (!out) return std::nullopt;
    return std::move(*out);
  };
  deps.kill = [](int pid, int sig) { ::kill(pid, sig); };
  KillStaleAgentsPS(logger, own, tasks, deps);
}

bool pgrepFindsOther(const std::string& output, int ownPID) {
  for (const auto& l : Split(std::string(TrimSpace(output)), "\n")) {
    auto pid = ParsePositiveInt(TrimSpace(l));
    if (pid && *pid != ownPID) return true;
  }
  return false;
}

bool macOSAppRunning() {
  ProcessOptions o;
  o.argv = {"pgrep", "-f", "PelloraAgent.app/Contents/MacOS/PelloraAgent"};
  o.timeout = 10s;
  auto r = RunProcess(Context::Background(), o);
  if (!r.ok()) return false;
  return pgrepFindsOther(r.stdout_data, OwnPID());
}

RunMode SelectMode(const Flags& f, const runner::EnvLookup& env) {
  if (f.cloudLogin) return RunMode::kCloudLogin;
  if (f.panelServer || env("PELLORA_AGENT_SWIFT_SHELL").value_or("") == "1") return RunMode::kPanelServer;
  if (f.headless) return RunMode::kHeadless;
  return RunMode::kTray;
}

std::string RenderInterval(Duration d) { return d <= Duration::zero() ? "auto" : FormatDuration(d); }

int RunHeadless(const Context& ctx, AgentSupervisor& supervisor, const Logger& logger, const HeadlessOptions& opts) {
  if (auto st = supervisor.Start(); !st) {
    logger.Error("failed to start agent runtime", {{"error", st.error()}});
    return 2;
  }
  bool drain = false;
  WakeQueue no_drain;  // stands in for a missing drain request: never notified
  WakeQueue* drain_requested = opts.drain_requested != nullptr ? opts.drain_requested : &no_drain;
  if (!opts.one_job) {
    drain = WaitFirst(ctx, {drain_requested}) == 0;
  } else {
    // The run loop ends on its own once the one job has reported, or when idle past the limit.
    while (supervisor.Snapshot().running) {
      int i = WaitFirst(ctx, {drain_requested, &supervisor.StateChangedCh()});
      if (i == 0) drain = true;
      if (i != 1) break;
    }
    if (!drain && !ctx.Done()) {
      auto snap = supervisor.Snapshot();
      if (snap.phase == kPhaseRetryExhausted) {
        logger.Error("one-job runner failed", {{"error", snap.last_error}});
        (void)supervisor.Stop(opts.stop_limit);
        return 1;
      }
      logger.Info("one-job runner done");
    }
  }
  if (drain) {
    logger.Info("drain requested; waiting for running attempts",
                {{"attempts", supervisor.WorkLoopStats().active_workers}, {"timeout", opts.drain_timeout}});
    if (auto st = supervisor.Drain(ctx, opts.drain_timeout); st) {
      logger.Info("drain complete");
    } else {
      int64_t left = supervisor.WorkLoopStats().active_workers;
      if (ctx.Done()) {
        logger.Warn("drain interrupted; cancelling running attempts", {{"attempts", left}});
      } else {
        logger.Warn("drain timed out; cancelling running attempts", {{"attempts", left}, {"timeout", opts.drain_timeout}});
      }
    }
  }
  logger.Info("shutdown requested");
  // Stopping cancels running attempts, removes their containers and volumes, and deregisters.
  if (auto st = supervisor.Stop(opts.stop_limit); !st) {
    logger.Error("shutdown error", {{"error", st.error()}});
    return 1;
  }
  std::cout << "shutdown complete" << std::endl;
  return 0;
}

int AgentMain(int argc, char** argv) {
  BlockProcessSignals();
  // Before any server starts: their connection caps follow the limit in force.
  (void)platform::RaiseOpenFileLimit();
  std::string program = argc > 0 ? argv[0] : "pellora-agent";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto parsed = ParseFlags(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << "\n" << Usage(program);
    return 2;
  }
  if (parsed->help) {
    std::cerr << Usage(program);
    return 0;
  }
  const Flags& flags = parsed->flags;

  Logger logger(AgentLogWriter());
  SetDefaultLogger(logger);

  if (!TrimSpace(flags.panelURL).empty()) {
    if (auto st = RunPanelWindowMode(flags.panelURL, flags.panelTitle); !st) {
      logger.Error("panel mode failed", {{"error", st.error()}});
      return 2;
    }
    return 0;
  }

  auto loaded = runner::LoadConfig();
  if (!loaded) {
    logger.Error("invalid config", {{"error", loaded.error()}});
    return 2;
  }
  auto [store, merged] = PrepareDesktopAgentConfig(&logger, std::move(*loaded));
  const runner::Config* cfg = &merged;

  std::string pollInterval = RenderInterval(cfg->PollEvery);
  std::string metricsInterval = RenderInterval(cfg->MetricsReportEvery);

  TaskGroup sweepTasks;  // joined on the way out: the delayed kills finish first
  KillStaleAgents(logger, sweepTasks);

  if (!flags.panelServer && !flags.cloudLogin && !flags.headless && macOSAppRunning()) {
    logger.Error("macOS PelloraAgent app is already running — refusing headless mode",
                 {{"hint", "Use the macOS app systray to manage the agent, or pass --headless to force"}});
    std::cerr << "ERROR: PelloraAgent.app is already running. Use the systray to manage the agent.\n"
              << "       Pass --headless to force headless mode alongside the app.\n";
    return 1;
  }

  logger.Info("agent runtime", {
                                   {"controlplane_url", RedactedURL(cfg->ControlPlaneURL)},
                                   {"runner_join_code_configured", !TrimSpace(cfg->RunnerJoinCode).empty()},
                                   {"work_signal_driver", cfg->WorkSignalDriver},
                                   {"work_signal_webhook_enabled", cfg->WorkSignalWebhookEnabled},
                                   {"poll_interval", pollInterval},
                                   {"metrics_report_interval", metricsInterval},
                                   {"metrics_export_protocol", cfg->MetricsExportProtocol},
                                   {"runner_api_token_required", !cfg->ControlPlaneToken.empty()},
                               });

  AgentSupervisor supervisor(logger, store, *cfg);

  RunMode mode = SelectMode(flags, runner::ProcessEnv());
  // Released by its destructor on every way out. A second interrupt while shutting down ends
  // nothing, so the exit status is the mode's. Only the headless mode drains on SIGQUIT (and on
  // SIGTERM where configured); elsewhere it stops like SIGTERM.
  const bool headless = mode == RunMode::kHeadless;
  SignalContext signals(Context::Background(),
                        {.drain_on_quit = headless, .drain_on_term = headless && cfg->DrainOnSIGTERM});

  switch (mode) {
    case RunMode::kCloudLogin: {
      CloudLoginOptions o;
      o.open_browser = flags.cloudLoginOpen;
      o.reuse_existing_session = flags.cloudLoginReuseSession;
      o.exit_after_connect = flags.cloudLoginExitAfterConnect;
      o.timeout = flags.cloudLoginTimeout;
      o.agent_name = flags.cloudLoginAgentName;
      o.status_writer = &std::cout;
      if (auto st = RunCloudLoginMode(signals.ctx(), &supervisor, &logger, o, *cfg); !st) {
        logger.Error("cloud login flow failed", {{"error", st.error()}});
        return 1;
      }
      return 0;
    }
    case RunMode::kPanelServer:
      RunWithPanelServer(signals.ctx(), supervisor, logger, *cfg,
                         {.cloud = PanelCloudLoginHooks(supervisor, logger)});
      return 0;
    case RunMode::kHeadless:
      return RunHeadless(signals.ctx(), supervisor, logger,
                         {.drain_requested = &signals.DrainRequested(),
                          .drain_timeout = cfg->drain_timeout,
                          .one_job = cfg->Ephemeral});
    case RunMode::kTray: {
      if (!platform::MenuBarAvailable()) {
        logger.Error("tray mode is not available in this build; pass -headless");
        return 2;
      }
      // "Open Panel" shows the panel in a window process of its own, ended with the tray.
      PanelWindowLauncher panel_window;
      return RunWithTray(signals.ctx(), supervisor, logger, *cfg,
                         {.open_panel = [&](const std::string& url) { return panel_window.OpenOrFocus(url); },
                          .close_panel = [&] { panel_window.Close(); }});
    }
  }
  return 0;
}

}  // namespace pellora::agent
