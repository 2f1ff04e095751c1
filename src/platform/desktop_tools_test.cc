// The desktop helpers against fake tools in a directory of their own, given as the search path.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "platform/clipboard.h"
#include "platform/launchd_job.h"
#include "platform/open.h"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

// Owns a scratch directory of shell scripts that stand in for system tools. Options() makes that
// directory the whole search path, so a test finds the tools it added and not those installed on
// the machine.
class FakeTools {
 public:
  FakeTools() {
    // The process id separates test programs running at once, and the counter separates fixtures
    // within one process.
    dir_ = fs::temp_directory_path() /
           ("pellora-fake-tools-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  ~FakeTools() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A shell script `name` whose body may use $OUT, a file of its own next to it.
  void Add(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement. The script is then complete before
    // it runs, and Linux would refuse to execute a file still open for writing.
    std::ofstream(p) << "#!/bin/sh\nOUT='" << Out(name) << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string Out(const std::string& name) const { return (dir_ / (name + ".out")).string(); }
  // A missing file reads as an empty string, so use Ran() to tell a tool that wrote nothing from
  // one that never started.
  std::string Read(const std::string& name) const {
    std::ifstream in(Out(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Works only for scripts that write to $OUT; a script that leaves it alone never counts as run.
  bool Ran(const std::string& name) const { return fs::exists(Out(name)); }
  DesktopToolOptions Options(Duration timeout = 10s) const { return {dir_.string(), timeout}; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

#ifdef __APPLE__
// As an ordinary constant this lets the tests pick names and messages in plain expressions, so
// both platforms' choices are compiled everywhere.
constexpr bool kMacOS = true;
#else
constexpr bool kMacOS = false;
#endif

// The search path is an empty directory, so the lookup fails whichever tool names the platform
// tries.
TEST(ClipboardTest, NoToolIsUnsupported) {
  FakeTools tools;
  auto st = CopyToClipboard(Context::Background(), "x", tools.Options());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "clipboard unsupported");
}

TEST(ClipboardTest, FirstToolInOrderGetsTheText) {
  if (kMacOS) GTEST_SKIP() << "macOS has pbcopy only";
  FakeTools tools;
  // Puts the arguments on the first line and standard input after it, so a single comparison
  // checks both.
  const std::string record = "echo \"$@\" > \"$OUT\"; cat >> \"$OUT\"";
  // Tools are added from the last choice to the first and the earlier ones stay in place, so each
  // copy has to prefer the newcomer over those already there.
  tools.Add("xsel", record);
  ASSERT_TRUE(CopyToClipboard(Context::Background(), "one", tools.Options()).has_value());
  EXPECT_EQ(tools.Read("xsel"), "--clipboard --input\none");

  tools.Add("xclip", record);
  ASSERT_TRUE(CopyToClipboard(Context::Background(), "two", tools.Options()).has_value());
  EXPECT_EQ(tools.Read("xclip"), "-selection clipboard\ntwo");

  tools.Add("wl-copy", record);
  ASSERT_TRUE(CopyToClipboard(Context::Background(), "three\n", tools.Options()).has_value());
  // wl-copy gets no arguments, so echo leaves an empty first line. The newline that ends the text
  // must arrive unchanged.
  EXPECT_EQ(tools.Read("wl-copy"), "\nthree\n");
}

TEST(ClipboardTest, ToolFailureIsReturned) {
  FakeTools tools;
  // Draining standard input first makes the exit status the failure, rather than a broken pipe
  // while the text is being written. The quote sequence inside Can't closes the shell's single
  // quotes, adds an apostrophe and reopens them. The message on stderr must not appear in the
  // returned error.
  tools.Add(kMacOS ? "pbcopy" : "xclip", "cat > /dev/null; echo 'Error: Can'\"'\"'t open display' >&2; exit 1");
  auto st = CopyToClipboard(Context::Background(), "x", tools.Options());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), kMacOS ? "pbcopy: exit status 1" : "xclip: exit status 1");
}

// xclip and wl-copy stay in the background to serve the selection, holding the output they
// inherited: the copy must still finish when the tool itself exits.
TEST(ClipboardTest, ToolThatStaysInTheBackgroundDoesNotBlock) {
  FakeTools tools;
  // The background subshell inherits the tool's output and holds it for up to 30 seconds after the
  // tool exits. Its pid is saved for the clean-up below.
  tools.Add(kMacOS ? "pbcopy" : "wl-copy", "cat > \"$OUT\"; (sleep 30; :) & echo $! > \"$OUT.pid\"; exit 0");
  auto started = SteadyNow();
  auto st = CopyToClipboard(Context::Background(), "kept", tools.Options(20s));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  // The bound lies below both the 20s limit and the 30s sleep, so a copy that waited for the
  // background process would fail here.
  EXPECT_LT(SteadyNow() - started, 15s);
  std::ifstream pid_in(tools.Out(kMacOS ? "pbcopy" : "wl-copy") + ".pid");
  pid_t pid = 0;
  pid_in >> pid;
  // The pid stays 0 if the file could not be read, and kill() with 0 would signal the test's own
  // process group.
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(OpenTest, PassesTheTargetAndSucceeds) {
  FakeTools tools;
  const std::string opener = kMacOS ? "open" : "xdg-open";
  // The target is written without an added newline. Its ? and & would not survive unquoted use in
  // a shell, so an exact match shows it arrived as one plain argument.
  tools.Add(opener, "printf '%s' \"$1\" > \"$OUT\"");
  auto st = OpenInDefaultApp(Context::Background(), "https://console.example/runs?x=1&y=2", tools.Options());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(tools.Read(opener), "https://console.example/runs?x=1&y=2");
}

TEST(OpenTest, MissingOrFailingOpenerIsAnError) {
  FakeTools tools;
  const std::string opener = kMacOS ? "open" : "xdg-open";
  auto missing = OpenInDefaultApp(Context::Background(), "https://a.example", tools.Options());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open https://a.example: " + opener + " not found");

  // The same opener now exists but fails. Status 3 gets an explanation for xdg-open only; on macOS
  // the bare status is expected.
  tools.Add(opener, "exit 3");
  auto failed = OpenInDefaultApp(Context::Background(), "https://a.example", tools.Options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), kMacOS ? "open https://a.example: open: exit status 3"
                                          : "open https://a.example: xdg-open: exit status 3 (no application "
                                            "found to open it)");
}

// Without a desktop environment xdg-open waits for the browser it started. At the limit the opener
// is stopped, the browser is left running and the open counts as done.
TEST(OpenTest, OpenerStillWaitingAtTheLimitHasOpened) {
  FakeTools tools;
  const std::string opener = kMacOS ? "open" : "xdg-open";
  // The sleep plays the browser, and wait keeps the opener alive past the 300ms limit.
  tools.Add(opener, "sleep 30 & echo $! > \"$OUT\"; wait");
  auto st = OpenInDefaultApp(Context::Background(), "https://a.example", tools.Options(300ms));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  pid_t browser = static_cast<pid_t>(std::stol(tools.Read(opener)));
  ASSERT_GT(browser, 0);
  // Signal 0 delivers nothing; it only checks that the process still exists.
  EXPECT_EQ(::kill(browser, 0), 0) << "the started application was stopped";
  ::kill(browser, SIGKILL);
}

TEST(OpenTest, CancelledContextIsAnError) {
  FakeTools tools;
  tools.Add(kMacOS ? "open" : "xdg-open", "exit 0");
  // The opener would succeed, so only the context can cause the error. Unlike the opener's own
  // time limit, cancellation by the caller does not count as opened.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(OpenInDefaultApp(ctx, "https://a.example", tools.Options()).has_value());
}

// The launchd procedure (macOS only in production) against a fake launchctl.
TEST(LaunchdJobTest, BootoutThenUnloadFallback) {
  FakeTools tools;
  // The home directory lies inside the fixture's directory, so it is removed along with the fake
  // tools.
  fs::path home = fs::path(tools.Out("home"));
  fs::create_directories(home / "Library/LaunchAgents");
  const std::string plist = (home / "Library/LaunchAgents/com.example.agent.plist").string();
  const std::string bundled = "/Applications/Pellora.app/Contents/MacOS/pellora-agent";
  auto mem = std::make_shared<MemoryLogWriter>();
  Logger logger(mem);
  // Appending keeps both calls in order. Only unload succeeds: bootout prints its message and
  // exits with 5. The spaces around the message check that the logged output is trimmed.
  tools.Add("launchctl", "echo \"$@\" >> \"$OUT\"; [ \"$1\" = unload ] || { echo ' Boot-out failed: 5 '; exit 5; }");

  // Not from an app bundle, or no job file: nothing runs.
  detail::BootoutLaunchdJob(Context::Background(), &logger,
                            {"com.example.agent", "/usr/local/bin/pellora-agent", home.string()}, tools.Options());
  detail::BootoutLaunchdJob(Context::Background(), &logger, {"com.example.agent", bundled, home.string()},
                            tools.Options());
  // Any launchctl call would have created the file, so this covers both calls above.
  EXPECT_FALSE(tools.Ran("launchctl"));

  // The job file is the only difference from the previous call, so its presence alone sets the
  // procedure going.
  std::ofstream(plist) << "<plist/>";
  detail::BootoutLaunchdJob(Context::Background(), &logger, {"com.example.agent", bundled, home.string()},
                            tools.Options());
  EXPECT_EQ(tools.Read("launchctl"),
            "bootout gui/" + std::to_string(::getuid()) + "/com.example.agent\nunload " + plist + "\n");
  auto lines = mem->Lines();
  // The log is shared by all three calls: the two that ran nothing were silent, and so was the
  // successful unload.
  ASSERT_EQ(lines.size(), 2u) << mem->Text();
  EXPECT_NE(lines[0].find(R"("msg":"unloading launchd job for quit","label":"com.example.agent")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"WARN","msg":"launchctl bootout failed, trying unload",)"
                          R"("error":"exit status 5","output":"Boot-out failed: 5")"),
            std::string::npos)
      << lines[1];
}

TEST(LaunchdJobTest, WithoutLaunchdOnlyLogs) {
  if (kMacOS) GTEST_SKIP() << "macOS has launchd";
  auto mem = std::make_shared<MemoryLogWriter>();
  Logger logger(mem);
  FakeTools tools;
  tools.Add("launchctl", "touch \"$OUT\"");
  UnloadLaunchdJob(Context::Background(), &logger,
                   {"com.pellora.agent", "/Applications/Pellora.app/Contents/MacOS/a", ""}, tools.Options());
  EXPECT_FALSE(tools.Ran("launchctl"));
  // A missing job file would also keep launchctl from running, but the previous test shows that
  // case logs nothing. This message ties the skip to the platform.
  EXPECT_NE(mem->Text().find("no launchd on this platform"), std::string::npos) << mem->Text();
  // Passes if the call returns without using the null logger.
  UnloadLaunchdJob(Context::Background(), nullptr, {}, tools.Options());
  EXPECT_EQ(LaunchdJob{}.label, PELLORA_LAUNCHD_LABEL);
}

}  // namespace
}  // namespace pellora::platform
