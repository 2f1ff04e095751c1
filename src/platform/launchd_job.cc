/*
 * Unloads a launchd job once three conditions hold: the executable lies in an app bundle, a home
 * directory is known and the job's plist exists. It then runs launchctl bootout and turns to
 * unload only if that fails.
 */
#include "platform/launchd_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "platform/self.h"

namespace pellora::platform {

namespace {

bool InAppBundle(const std::string& exe) {
  return exe.find(".app/Contents/MacOS/") != std::string::npos ||
         exe.find(".app/Contents/Resources/") != std::string::npos;
}

}  // namespace

namespace detail {

void BootoutLaunchdJob(const Context& ctx, const Logger* logger, const LaunchdJob& job, const DesktopToolOptions& o) {
  std::string exe = job.executable_path.empty() ? ExecutablePath() : job.executable_path;
  if (!InAppBundle(exe)) return;
  std::string home = job.home_dir.empty() ? HomeDir() : job.home_dir;
  if (home.empty()) return;
  std::string plist = fmt::format("{}/Library/LaunchAgents/{}.plist", home, job.label);
  struct stat st {};
  if (::stat(plist.c_str(), &st) != 0) return;
  if (logger != nullptr) logger->Info("unloading launchd job for quit", {{"label", job.label}});

  auto launchctl = FindTool("launchctl", o.search_path).value_or("/bin/launchctl");
  ProcessOptions bootout;
  // The target names the user's GUI domain: uid 501 and label a.b give gui/501/a.b.
  bootout.argv = {launchctl, "bootout", fmt::format("gui/{}/{}", ::getuid(), job.label)};
  bootout.timeout = o.timeout;
  auto r = RunProcess(ctx, bootout);
  if (r.ok()) return;
  if (logger != nullptr) {
    logger->Warn("launchctl bootout failed, trying unload",
                 {{"error", r.error->Text()}, {"output", std::string(TrimSpace(r.stdout_data + r.stderr_data))}});
  }
  // Unlike bootout, unload takes the plist path. It has its own timeout, so the two attempts
  // together can take twice o.timeout.
  ProcessOptions unload;
  unload.argv = {launchctl, "unload", plist};
  unload.timeout = o.timeout;
  (void)RunProcess(ctx, unload);
}

}  // namespace detail

}  // namespace pellora::platform
