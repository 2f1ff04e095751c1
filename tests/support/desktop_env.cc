/*
 * Runs Xvfb and dbus-daemon as children of the test process and hands out the display name and bus
 * address they print. A blocking RunProcess call on a task of its own drives a child, whose stdout
 * lines and final result travel through a channel to the Start functions. Those read the channel
 * in the order the child prints, so the sequence of reads has to match the command that was run.
 * The State structs own child, pid and directory, and their destructors do the teardown, including
 * after a Start that fails halfway.
 */
#include "support/desktop_env.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/process.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"

namespace pellora::testsupport {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Looks through PATH as a shell would for an executable file name, except that empty entries are
// skipped. An unset PATH finds nothing.
bool InPath(const std::string& program) {
  std::stringstream path(Env("PATH"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string Describe(const ProcessResult& r) {
  std::string s = r.error ? r.error->Text() : "exited";
  std::string err = r.stderr_data;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  // Keeps the tail, where the last message before the exit stands: 2500 bytes become "..." and the
  // final 2000.
  if (err.size() > 2000) err = "..." + err.substr(err.size() - 2000);
  if (!err.empty()) s += ": " + err;
  return s;
}

// A line the child printed first, or how it ended before printing one.
struct FirstWord {
  bool ended = false;
  std::string text;
};

// A child run by RunProcess on a thread of its own until `cancel`; its first stdout line (or its
// end) arrives on `first`.
struct Child {
  CancelFunc cancel;
  // Holds lines until somebody reads them. A normal Xvfb run sends three entries: the pid, the
  // display number and the end.
  Chan<FirstWord> first{4};
  TaskGroup tasks;

  void Start(std::string name, std::vector<std::string> argv) {
    auto [ctx, c] = WithCancel(Context::Background());
    // Set before the task starts, so Stop can end a child that has only just begun.
    cancel = c;
    // The task keeps `this`, so a Child must stay at one address until Stop has returned. Its
    // owners hold it in a heap-allocated State for that reason.
    tasks.Go(std::move(name), [this, ctx, argv = std::move(argv)] {
      ProcessOptions o;
      o.argv = argv;
      o.on_stdout_line = [this](std::string_view l) { (void)first.TrySend({false, std::string(l)}); };
      auto r = RunProcess(ctx, o);
      (void)first.TrySend({true, Describe(r)});
    });
  }
  // Takes the next unread entry, so a second call returns the second line. `limit` applies to one
  // call: XServer::Start makes two and can wait twice as long in total.
  Result<std::string> FirstLine(const std::string& what, Duration limit) {
    auto [ctx, c] = WithTimeout(Context::Background(), limit);
    CancelOnExit guard(c);
    auto w = first.Recv(ctx);
    if (!w) return Fail(what + " printed nothing in time");
    if (w->ended) return Fail(what + " ended at start: " + w->text);
    return w->text;
  }
  // Cancels before waiting, since neither server exits by itself. `cancel` is empty when Start was
  // never called, as when mkdtemp fails in SessionBus::Start.
  void Stop() {
    if (cancel) cancel();
    tasks.Wait();
  }
};

}  // namespace

bool DesktopRequired() { return Env("PELLORA_REQUIRE_DESKTOP") == "1"; }

std::string DesktopUnavailableReason() {
  std::string missing;
  for (const char* p : {"Xvfb", "dbus-daemon"}) {
    if (!InPath(p)) missing += std::string(missing.empty() ? "" : ", ") + p;
  }
  if (missing.empty()) return "";
  return missing + " not found; run scripts/install-deps.sh";
}

// Checks cond before the first sleep and once more when ctx cuts a sleep short, so a condition
// that came true during the last sleep still counts.
bool EventuallyUntil(const Context& ctx, const std::function<bool()>& cond, Duration every) {
  while (!cond()) {
    if (!ctx.Sleep(every)) return cond();
  }
  return true;
}

struct XServer::State {
  Child child;
  std::string display;
  // Stays 0 until the shell's line has been parsed. The destructor signals only above 1, because
  // kill with 0 would reach the test's own process group.
  pid_t pid = 0;
  ~State() {
    // Ended by SIGTERM, Xvfb removes its socket in /tmp/.X11-unix; SIGKILL (the cancel) would
    // leave it behind. The pid is still ours: RunProcess reaps it only after it ended.
    if (pid > 1 && kill(pid, SIGTERM) == 0) {
      auto [ctx, c] = WithTimeout(Context::Background(), 5s);
      CancelOnExit guard(c);
      while (!ctx.Done()) {
        // Unread lines, such as a display number that came too late, are passed over until the end
        // entry arrives. After 5 s the cancel in Stop takes over.
        auto w = child.first.Recv(ctx);
        if (w && w->ended) break;
      }
    }
    child.Stop();
  }
};

XServer::XServer(std::unique_ptr<State> s) : s_(std::move(s)) {}
XServer::~XServer() = default;
const std::string& XServer::display() const { return s_->display; }

Result<std::unique_ptr<XServer>> XServer::Start(Duration limit) {
  auto s = std::make_unique<State>();
  // The shell prints its pid and becomes Xvfb, so the server can be ended with SIGTERM.
  s->child.Start("xvfb", {"sh", "-c", "echo $$; exec \"$0\" \"$@\"", "Xvfb", "-displayfd", "1", "-screen", "0",
                          "1280x1024x24", "-nolisten", "tcp"});
  auto is_number = [](std::string_view v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // The shell echoes before its exec, so the first line is the pid, which exec keeps. The second
  // is what Xvfb writes to descriptor 1.
  auto pid = s->child.FirstLine("Xvfb", limit);
  if (!pid) return Fail(pid.error());
  // Checked before the conversion, as stol throws on text that is not a number.
  if (!is_number(TrimSpace(*pid))) return Fail("Xvfb's shell printed " + Quote(*pid) + " instead of its pid");
  // From here on a failing return also ends the server, through the destructor of State.
  s->pid = static_cast<pid_t>(std::stol(std::string(TrimSpace(*pid))));
  auto n = s->child.FirstLine("Xvfb", limit);
  if (!n) return Fail(n.error());
  if (!is_number(TrimSpace(*n))) return Fail("Xvfb printed " + Quote(*n) + " instead of a display number");
  // A printed 99 becomes ":99".
  s->display = ":" + std::string(TrimSpace(*n));
  return std::unique_ptr<XServer>(new XServer(std::move(s)));
}

struct SessionBus::State {
  Child child;
  std::filesystem::path dir;
  std::string address;
  ~State() {
    // The daemon goes first: its socket and configuration are in the directory removed next. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    child.Stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

SessionBus::SessionBus(std::unique_ptr<State> s) : s_(std::move(s)) {}
SessionBus::~SessionBus() = default;
const std::string& SessionBus::address() const { return s_->address; }

Result<std::unique_ptr<SessionBus>> SessionBus::Start(Duration limit) {
  auto s = std::make_unique<State>();
  std::string base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/pxbus-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. `dir` is set only
  // on success, which keeps the destructor from removing a path that was not created here.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail("mkdtemp " + tmpl + ": " + std::generic_category().message(errno));
  }
  s->dir = tmpl;
  // No <servicedir> and no <standard_session_servicedirs/>: nothing is ever activated, so a
  // toolkit asking for the accessibility bus or a portal gets an error instead of a new daemon.
  std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" +
                       s->dir.string() +
                       R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  auto config_path = s->dir / "session.conf";
  {
    // The inner scope closes the file, and so flushes it, before the daemon starts and reads it.
    std::ofstream f(config_path);
    f << config;
    if (!f) return Fail("write " + config_path.string());
  }
  // With --nofork the daemon stays the process that RunProcess started, so cancelling reaches it.
  s->child.Start("dbus-daemon", {"dbus-daemon", "--config-file=" + config_path.string(), "--nofork", "--nopidfile",
                                 "--print-address=1"});
  auto line = s->child.FirstLine("dbus-daemon", limit);
  if (!line) return Fail(line.error());
  s->address = std::string(TrimSpace(*line));
  if (s->address.empty()) return Fail("dbus-daemon printed an empty address");
  return std::unique_ptr<SessionBus>(new SessionBus(std::move(s)));
}

Result<std::unique_ptr<Desktop>> Desktop::Start() {
  if (auto reason = DesktopUnavailableReason(); !reason.empty()) return Fail(reason);
  auto d = std::unique_ptr<Desktop>(new Desktop());
  auto x = XServer::Start();
  if (!x) return Fail("start Xvfb: " + x.error().Text());
  d->x_ = std::move(*x);
  // If the bus does not start, returning destroys `d` and with it the running Xvfb.
  auto bus = SessionBus::Start();
  if (!bus) return Fail("start dbus-daemon: " + bus.error().Text());
  d->bus_ = std::move(*bus);
  return d;
}

std::vector<std::string> Desktop::ChildEnv() const {
  return {"DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address(), "NO_AT_BRIDGE=1"};
}

void Desktop::ExportToProcess() const {
  // The final 1 replaces a value that is already set, such as the DISPLAY of the session the tests
  // were started from.
  setenv("DISPLAY", display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace pellora::testsupport
