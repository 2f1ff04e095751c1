/*
 * Probes podman and docker for the tests, and gives them unique names, scratch directories and
 * clean-up. Each probe keeps one string for the life of the process: empty means usable, and other
 * text is the reason shown when a test skips or fails. Both probes and DockerHost() first fill in
 * unset engine variables from the project's .engine directory, so the order in which tests call
 * them does not matter.
 */
#include "support/engine_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

#include "base/context.h"
#include "base/process.h"

#ifndef PELLORA_SOURCE_DIR
// Without a definition from the build, fixture and .engine paths resolve against the test
// process's working directory.
#define PELLORA_SOURCE_DIR "."
#endif

namespace pellora::testsupport {
namespace {

constexpr const char* kImage = "docker.io/library/busybox:latest";

// Unset and empty look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Falls back to the project's engine files when the caller did not export them.
void ExportProjectEngineEnv() {
  // The initializer runs once even when first calls race, so a variable that a test changes later
  // is not overwritten here.
  static const bool done = [] {
    std::error_code ec;
    auto dir = std::filesystem::path(SourceDir()) / ".engine";
    if (Env("CONTAINERS_CONF").empty() && std::filesystem::exists(dir / "containers.conf", ec)) {
      // The overwrite flag matters for a variable that is set but empty: with 0, setenv would
      // leave it empty.
      setenv("CONTAINERS_CONF", (dir / "containers.conf").c_str(), 1);
    }
    if (Env("DOCKER_HOST").empty() && std::filesystem::exists(dir / "podman.sock", ec)) {
      setenv("DOCKER_HOST", ("unix://" + (dir / "podman.sock").string()).c_str(), 1);
    }
    return true;
  }();
  (void)done;
}

ProcessResult Run(std::vector<std::string> argv) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.timeout = std::chrono::seconds(30);
  return RunProcess(Context::Background(), opts);
}

// With no error set and "no socket\n" on stderr this gives "failed: no socket"; trimming keeps the
// text on one line inside the callers' parentheses.
std::string Describe(const ProcessResult& r) {
  std::string s = r.error ? r.error->Text() : "failed";
  std::string err = r.stderr_data;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (!err.empty()) s += ": " + err;
  return s;
}

// Empty when usable, else the reason.
const std::string& PodmanReason() {
  static const std::string reason = []() -> std::string {
    ExportProjectEngineEnv();
    auto r = Run({"podman", "image", "exists", kImage});
    if (r.ok()) return "";
    // Exit status 1 is podman's own answer that the image is absent; other failures mean it could
    // not answer at all.
    if (r.exit_code == 1) {
      return std::string("the image ") + kImage + " is missing; run scripts/engine.sh setup";
    }
    return "podman does not answer (" + Describe(r) +
           "); run scripts/install-deps.sh and scripts/engine.sh setup";
  }();
  return reason;
}

const std::string& DockerReason() {
  static const std::string reason = []() -> std::string {
    ExportProjectEngineEnv();
    if (Env("DOCKER_HOST").empty()) {
      return "DOCKER_HOST is not set; run scripts/engine.sh start-socket and eval \"$(scripts/engine.sh env)\"";
    }
    // The server's version needs a reply from the daemon, so an installed client alone does not
    // pass. Asking this first lets a failed inspect below be put down to the image.
    auto r = Run({"docker", "version", "--format", "{{.Server.Version}}"});
    if (!r.ok()) {
      return "docker does not answer at " + Env("DOCKER_HOST") + " (" + Describe(r) +
             "); run scripts/engine.sh start-socket";
    }
    r = Run({"docker", "image", "inspect", "--format", "{{.Id}}", kImage});
    if (!r.ok()) {
      return std::string("the image ") + kImage + " is missing; run scripts/engine.sh setup";
    }
    return "";
  }();
  return reason;
}

}  // namespace

const std::string& SourceDir() {
  static const std::string dir = PELLORA_SOURCE_DIR;
  return dir;
}

bool PodmanAvailable() { return PodmanReason().empty(); }
std::string PodmanUnavailableReason() { return PodmanReason(); }
bool DockerAvailable() { return DockerReason().empty(); }
std::string DockerUnavailableReason() { return DockerReason(); }

std::string DockerHost() {
  ExportProjectEngineEnv();
  return Env("DOCKER_HOST");
}

bool EngineRequired() { return Env("PELLORA_REQUIRE_ENGINE") == "1"; }

// The pid separates processes, the counter separates calls within one, and the salt covers a pid
// that comes round again. Hint "Foo Bar" might give "pxtest-foo-bar-4242-0-0a3f".
std::string UniqueName(std::string_view hint) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  std::string name = "pxtest-";
  for (char c : hint) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      keep = true;
    }
    name += keep ? c : '-';
  }
  if (!hint.empty()) name += '-';
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%u-%04x", static_cast<int>(getpid()), counter.fetch_add(1),
                salt & 0xffff);
  return name + buf;
}

// Containers go before volumes, which they may still be using. Results are ignored, so a failed
// removal does not fail the test.
EngineCleanup::~EngineCleanup() {
  if (!containers_.empty()) {
    // No stop grace: a test's "sleep" is PID 1 and ignores SIGTERM, so it would cost 10 s each.
    std::vector<std::string> argv{"podman", "rm", "-f", "-t", "0", "--ignore"};
    argv.insert(argv.end(), containers_.begin(), containers_.end());
    Run(argv);
  }
  if (!volumes_.empty()) {
    for (const auto& v : volumes_) Run({"podman", "volume", "rm", "-f", v});
  }
}

TempDir::TempDir() {
  std::string base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/pxtest-XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable buffer. On failure path_ stays empty,
  // which tells the destructor there is nothing to remove.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace pellora::testsupport
