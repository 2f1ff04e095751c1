// The executors against the real engine: Podman directly, and the docker command line through
// Podman's API socket.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "runner/container/agent_label.h"
#include "runner/container/executor.h"
#include "runner/container/runtime.h"
#include "runner/container/secrets.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;
using testsupport::EngineCleanup;
using testsupport::UniqueName;

// Result of one podman command. ok() tells whether the command succeeded, and out() is its stdout
// with surrounding white space cut, so a printed name or number compares directly with a literal,
// without its final newline.
struct Podman {
  ProcessResult r;
  bool ok() const { return r.ok(); }
  std::string out() const { return std::string(TrimSpace(r.stdout_data)); }
};

// Runs podman directly, apart from the executor under test, so the tests see the engine's state
// for themselves. The docker variant uses it too, because its command line ends at the same Podman
// engine. Arguments go in as an argv list with no shell, so templates and odd names need no
// quoting.
Podman podman(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
  ProcessOptions po;
  po.argv = {"podman"};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.stdin_data = std::move(in);
  return Podman{RunProcess(Context::Background(), po)};
}

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// fails when the file is missing.
std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What an attempt left in the engine, found through the attempt directory its inline script is
// mounted from.
struct AttemptTrace {
  // Either name stays empty when nothing was found, and ExpectGone then skips the checks for it.
  std::string container;
  std::string secrets_volume;
};

// Must run before Cleanup, while the container still exists to be inspected. It lists stopped
// containers as well, since the task has usually ended by then, and picks the one with a mount
// below the attempt directory.
AttemptTrace TraceAttempt(const std::string& attempt_dir) {
  AttemptTrace t;
  Podman ls = podman({"ps", "-a", "--filter", "name=px-attempt-", "--format", "{{.Names}}"});
  for (const std::string& name : Fields(ls.out())) {
    Podman m = podman({"inspect", "-f", "{{range .Mounts}}{{.Source}}|{{.Name}}|{{.Destination}};{{end}}", name});
    // The added slash keeps one directory from matching another whose name merely starts the same:
    // "/tmp/a1" must not match a mount from "/tmp/a10/script".
    if (m.out().find(attempt_dir + "/") == std::string::npos) continue;
    t.container = name;
    for (const std::string& mount : Split(m.out(), ";")) {
      auto parts = Split(mount, "|");
      // The template ends each mount with ";", which can leave an empty last piece, so only pieces
      // with all three fields count. The second field is the volume's name, taken from the mount
      // at /run/secrets.
      if (parts.size() == 3 && parts[2] == "/run/secrets") t.secrets_volume = parts[1];
    }
  }
  return t;
}

// Checks that a cleaned-up attempt left no container, secrets volume, holder or directory. The
// trace has to be taken before the clean-up; with empty names only the directory is checked.
void ExpectGone(const AttemptTrace& t, const std::string& attempt_dir) {
  if (!t.container.empty()) {
    EXPECT_FALSE(podman({"container", "exists", t.container}).ok()) << t.container;
  }
  if (!t.secrets_volume.empty()) {
    EXPECT_FALSE(podman({"volume", "exists", t.secrets_volume}).ok()) << t.secrets_volume;
    // The holder container has the same name as the secrets volume, so one string serves for both
    // lookups.
    EXPECT_FALSE(podman({"container", "exists", t.secrets_volume}).ok()) << "holder " << t.secrets_volume;
  }
  EXPECT_FALSE(fs::exists(attempt_dir)) << attempt_dir;
}

// The artifacts root in either shape the engines produce.
fs::path ArtifactsRoot(const std::string& dir) {
  // A copy may place the files directly in the directory or under a tarv_artifacts directory
  // inside it. The nested one is preferred when it is there.
  fs::path nested = fs::path(dir) / "tarv_artifacts";
  return fs::is_directory(nested) ? nested : fs::path(dir);
}

// Collects log lines from a running task. The mutex lets the sink be called from other threads,
// and the sink holds a pointer to this object, so a Lines must outlive the run it is passed to.
struct Lines {
  std::mutex mu;
  std::vector<LogLine> lines;
  LogSinkFunc sink() {
    return [this](const LogLine& l) {
      std::lock_guard g(mu);
      lines.push_back(l);
    };
  }
  // Returns one stream's lines in the order they arrived. Tests compare stdout and stderr
  // separately because the order between the two streams is not fixed.
  std::vector<std::string> texts(std::string_view stream) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.Stream == stream) out.push_back(l.Text);
    return out;
  }
};

enum class Cli { kPodman, kDocker };

class ExecutorEngineTest : public ::testing::TestWithParam<Cli> {
 protected:
  // Builds the executor for the engine named by the test parameter. The tests then work through
  // the common rt_ interface, and through engine_ for the settings and calls that interface lacks.
  void SetUp() override {
    if (GetParam() == Cli::kPodman) {
      PELLORA_REQUIRE_PODMAN();
      auto bin = LookPath("podman", std::getenv("PATH"));
      ASSERT_TRUE(bin);
      rt_ = std::make_shared<PodmanExecutor>(*bin, false);
      // engine_ points into the executor that rt_ owns, so it is valid only as long as rt_ is. The
      // static cast holds because the line above has just made an object of that type.
      engine_ = &static_cast<PodmanExecutor*>(rt_.get())->Engine();
      // The full name with its registry spares Podman a short-name lookup.
      image_ = "docker.io/library/busybox:latest";
    } else {
      PELLORA_REQUIRE_DOCKER();
      auto bin = LookPath("docker", std::getenv("PATH"));
      ASSERT_TRUE(bin);
      rt_ = std::make_shared<DockerExecutor>(*bin, false);
      engine_ = &static_cast<DockerExecutor*>(rt_.get())->Engine();
      image_ = "busybox:latest";
    }
    // Keeps the engine's log records in memory down to debug level, so tests can search them for
    // messages, volume names and secret values that must not appear.
    log_ = std::make_shared<MemoryLogWriter>();
    engine_->SetLogger(Logger(log_, LogLevel::kDebug));
    // Short enough that a task of about a second yields several samples.
    engine_->SetSampleInterval(std::chrono::milliseconds(100));
  }

  std::string word() const { return GetParam() == Cli::kPodman ? "podman" : "docker"; }

  // Runs the fixture's image with the given input and options. The caller owns the outcome and has
  // to call Result.Cleanup when it is set, otherwise the attempt's container and directory stay.
  ExecOutcome run(std::string_view inputs, ExecOptions o, const Context& ctx = Context::Background()) {
    return rt_->ExecuteWithOptions(ctx, image_, inputs, o);
  }

  std::shared_ptr<ContainerRuntime> rt_;
  ContainerEngine* engine_ = nullptr;
  std::string image_;
  std::shared_ptr<MemoryLogWriter> log_;
};

TEST_P(ExecutorEngineTest, InputInOutputsOutAndLogLines) {
  Lines lines;
  ExecOptions o;
  o.LogSink = lines.sink();
  // The lines cover the input file, the default paths with no workspace set, stderr, a CRLF ending
  // whose carriage return must be dropped, and a last line without a newline that must still be
  // delivered.
  o.InlineScript =
      "cat \"$TARV_INPUT_PATH\"; echo\n"
      "echo \"$TARV_OUTPUT_PATH $TARV_ARTIFACT_DIR ${TARV_WORKSPACE:-none}\"\n"
      "echo to-stderr >&2\n"
      "printf 'crlf\\r\\n'\n"
      "printf '{\"answer\":42}' > \"$TARV_OUTPUT_PATH\"\n"
      "printf 'no newline at end'\n"
      "exit 0";
  ExecOutcome out = run(R"({"name":"in"})", o);
  ASSERT_TRUE(out.ok()) << out.Err->Text() << out.Result.Logs;
  EXPECT_EQ(out.Result.ExitCode, 0);
  EXPECT_EQ(out.Result.Outputs, R"({"answer":42})");
  // Four lines on stdout and one on stderr make the five that the loop over Logs counts below.
  EXPECT_EQ(lines.texts("stdout"), (std::vector<std::string>{R"({"name":"in"})",
                                                            "/tmp/tarv_output.json /tmp/tarv_artifacts none", "crlf",
                                                            "no newline at end"}));
  EXPECT_EQ(lines.texts("stderr"), std::vector<std::string>{"to-stderr"});
  // The log text holds the same lines in "[time stream] text" form.
  size_t n = 0;
  for (const std::string& l : Split(out.Result.Logs, "\n")) {
    if (l.empty()) continue;
    ++n;
    ASSERT_EQ(l.front(), '[');
    size_t close = l.find("] ");
    ASSERT_NE(close, std::string::npos) << l;
    // The text between the brackets: in "[T stdout] x" the closing bracket is at index 9, so
    // substr(1, 8) gives "T stdout", which splits into the time and the stream.
    auto head = Fields(l.substr(1, close - 1));
    ASSERT_EQ(head.size(), 2u) << l;
    EXPECT_TRUE(ParseRFC3339(head[0]).has_value()) << l;
    EXPECT_TRUE(HasSuffix(head[0], "Z")) << l;
    EXPECT_TRUE(head[1] == "stdout" || head[1] == "stderr") << l;
  }
  EXPECT_EQ(n, 5u);
  EXPECT_NE(out.Result.Logs.find("stdout] /tmp/tarv_output.json"), std::string::npos);
  // The artifacts directory lies directly inside the attempt directory, so its parent is the
  // directory that also holds input.json and that Cleanup must remove.
  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  EXPECT_EQ(readAll(fs::path(dir) / "input.json"), R"({"name":"in"})");
  // Mode 0644: a task running as another user can read its input but not change it.
  EXPECT_EQ(fs::status(fs::path(dir) / "input.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  AttemptTrace t = TraceAttempt(dir);
  EXPECT_FALSE(t.container.empty());
  out.Result.Cleanup();
  out.Result.Cleanup();  // a second call does nothing
  ExpectGone(t, dir);
}

TEST_P(ExecutorEngineTest, ExitCodes) {
  // Expected exit code and output document for a script that writes no output of its own. While
  // the outer shell survives, the document records the last command's status.
  struct Case {
    const char* script;
    int want_code;
    const char* want_outputs;
  };
  // In the second case only the inner sh exits, so the outer shell goes on to record status 2. In
  // the third, "exit 2" ends the outer shell first and the outputs fall back to "{}", though the
  // exit code is still 2.
  const Case cases[] = {
      {"true", 0, R"({"exitCode":0})"},
      {"echo failing; sh -c 'exit 2'", 2, R"({"exitCode":2})"},
      {"exit 2", 2, "{}"},  // the script ends the shell itself: no output document
  };
  for (const Case& c : cases) {
    ExecOptions o;
    o.InlineScript = c.script;
    ExecOutcome out = run("", o);
    EXPECT_EQ(out.Result.ExitCode, c.want_code) << c.script;
    EXPECT_EQ(out.Result.Outputs, c.want_outputs) << c.script;
    // The attached start ends with the task's status: that is the task's result, not an error.
    EXPECT_FALSE(out.Err.has_value()) << c.script << ": " << out.Err->Text();
    // Cleanup is set for failing tasks as well, and asserting it first avoids calling an empty
    // function.
    ASSERT_TRUE(out.Result.Cleanup);
    out.Result.Cleanup();
  }
}

TEST_P(ExecutorEngineTest, OwnEntryPointAndMissingOutput) {
  // No inline script: the image's own command runs (sh with no input) and leaves no output file.
  ExecOutcome out = rt_->Execute(Context::Background(), image_, "");
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(out.Result.ExitCode, 0);
  EXPECT_EQ(out.Result.Outputs, "{}");
  EXPECT_EQ(out.Result.Logs, "");
  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  // Empty input reaches the task as an empty JSON object, not as an empty file.
  EXPECT_EQ(readAll(fs::path(dir) / "input.json"), "{}");
  out.Result.Cleanup();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_P(ExecutorEngineTest, FailingStart) {
  // An image whose command does not exist can be created as a container but not started, which
  // separates a start error from a create error. It is made by committing a throwaway container
  // with a changed CMD.
  const std::string image = "localhost/" + UniqueName("badcmd") + ":latest";
  const std::string maker = UniqueName("maker");
  EngineCleanup guard;
  guard.AddContainer(maker);
  ASSERT_TRUE(podman({"create", "--name", maker, "docker.io/library/busybox:latest", "true"}).ok());
  ASSERT_TRUE(podman({"commit", "-q", "--change", "CMD [\"/nonexistent\"]", maker, image}).ok());
  ExecOutcome out = rt_->Execute(Context::Background(), image, "");
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the image behind.
  podman({"rmi", "-f", image});
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(HasPrefix(out.Err->Text(), word() + " start: ")) << out.Err->Text();
  ASSERT_TRUE(out.Result.Cleanup);  // the caller still cleans up
  EXPECT_EQ(out.Result.Outputs, "{}");
  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  AttemptTrace t = TraceAttempt(dir);
  out.Result.Cleanup();
  ExpectGone(t, dir);
}

// When create itself fails there is no attempt to hand over, so Cleanup is empty, unlike after a
// failed start, where the caller must still call it.
TEST_P(ExecutorEngineTest, CreateFailsForMissingImage) {
  ExecOutcome out = rt_->Execute(Context::Background(), "localhost/" + UniqueName("missing") + ":none", "");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(HasPrefix(out.Err->Text(), word() + " create: exit status ")) << out.Err->Text();
  EXPECT_FALSE(out.Result.Cleanup);
}

TEST_P(ExecutorEngineTest, MemoryLimitArgument) {
  ExecOptions o;
  o.MemoryLimitMB = 64;
  o.InlineScript = "true";
  ExecOutcome out = run("", o);
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  AttemptTrace t = TraceAttempt(dir);
  ASSERT_FALSE(t.container.empty());
  // The limit is given in units of 1048576 bytes: 64 * 1048576 = 67108864.
  EXPECT_EQ(podman({"inspect", "-f", "{{.HostConfig.Memory}}", t.container}).out(), "67108864");
  out.Result.Cleanup();
}

TEST_P(ExecutorEngineTest, ResourceSamplesWhileRunning) {
  ExecOptions o;
  // 128 * 1048576 is 134217728 bytes. A printed 134.2MB reads back as 134200000, which is 17728
  // off and well inside the 0.1 percent allowed below, about 134218 bytes.
  o.MemoryLimitMB = 128;
  // The counting loop uses CPU so there is something to measure, and the sleep keeps the container
  // alive for further samples at the 100 ms interval.
  o.InlineScript = "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done; sleep 1";
  ExecOutcome out = run("", o);
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  const ContainerResourceUsage& u = out.Result.ResourceUsage;
  EXPECT_GE(u.Samples, 2);
  EXPECT_GT(u.PeakMemoryBytes, 0u);
  // Podman prints the limit rounded in decimal units (134.2MB).
  EXPECT_NEAR(static_cast<double>(u.MemoryLimitBytes), 128.0 * 1048576, 128.0 * 1048576 * 0.001);
  if (GetParam() == Cli::kPodman) {
    EXPECT_GT(u.CPUPercent, 0.0);
  } else {
    // Podman's Docker-compatible API answers a one-shot stats request without a previous CPU
    // reading, so the docker command line divides by the host's whole uptime: often 0.00%.
    EXPECT_GE(u.CPUPercent, 0.0);
  }
  // Each sample adds one CPU and one memory entry, so both series have to be as long as the sample
  // count.
  EXPECT_EQ(u.CPUSamples.size(), static_cast<size_t>(u.Samples));
  EXPECT_EQ(u.MemorySamples.size(), static_cast<size_t>(u.Samples));
  EXPECT_FALSE(u.OOMKilled);
  out.Result.Cleanup();
}

TEST_P(ExecutorEngineTest, OverlongLineIsAStreamErrorNotAFailedStart) {
  ExecOptions o;
  // head and tr produce 1100000 letters with no newline between them, and the echo ends that
  // single line. The later stderr line shows that trouble on one stream does not stop the other.
  o.InlineScript = "head -c 1100000 /dev/zero | tr '\\0' a; echo; echo after >&2";
  ExecOutcome out = run("", o);
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(out.Result.ExitCode, 0);
  // The start of the log is enough for a failure message; the whole text could be very long.
  EXPECT_NE(out.Result.Logs.find("stdout] log stream error: "), std::string::npos) << out.Result.Logs.substr(0, 300);
  EXPECT_NE(out.Result.Logs.find("stderr] after\n"), std::string::npos);
  out.Result.Cleanup();
}

// Secrets, workspace, cache volume, inline script and artifacts together.
TEST_P(ExecutorEngineTest, FullTaskLeavesNothingBehind) {
  EngineCleanup guard;
  const std::string ws = UniqueName("ws");
  const std::string cache = UniqueName("cache");
  guard.AddVolume(ws);
  guard.AddVolume(cache);
  ASSERT_TRUE(podman({"volume", "create", ws}).ok());
  ASSERT_TRUE(podman({"volume", "create", cache}).ok());

  // Nine secrets whose names hold slashes, quotes, blanks, a newline and shell syntax: each must
  // end up as plain text in a file of its own, never be run. MARKER's value has four lines, one of
  // which looks like an end marker, and must arrive whole.
  const std::map<std::string, std::string> secrets = {
      {"API_TOKEN", "tok-123"},
      {"npm-token", "npm-secret"},
      {"a/b", "slash-value"},
      {"my.key", "dotted"},
      {"quote'\"name", "q-value"},
      {"$(touch /tmp/pwned)", "subst-value"},
      {"with space", "space-value"},
      {"new\nline", "newline-value"},
      {"MARKER", "one\nTARV_SECRET_EOF\ntouch /secrets/pwned2\ntwo"},
  };
  ExecOptions o;
  o.SecretEnv = secrets;
  o.WorkspaceVolume = ws;
  o.WorkspaceMode = "ro";  // the inline script makes it read-write anyway
  o.CacheVolumes = {{cache, "/cache"}};
  // Files are counted by printing one x for each, so a newline in a name cannot upset the count.
  // "a/b" is read as $a_b, since a shell variable name cannot contain a slash. The last line sets
  // status 5 in a subshell, so the outer shell survives to write the output document.
  o.InlineScript =
      "echo \"pwd=$(pwd)\"\n"
      "echo \"api=$API_TOKEN ab=$a_b\"\n"
      "echo \"marker_lines=$(printf '%s\\n' \"$MARKER\" | wc -l)\"\n"
      "echo \"npm_file=$(cat /run/secrets/npm-token)\"\n"
      "echo \"count=$(find /run/secrets -type f -exec printf x \\; | wc -c)\"\n"
      "echo \"not400=$(find /run/secrets -type f ! -perm 400 -exec printf x \\; | wc -c)\"\n"
      "touch /workspace/written && echo ws-rw\n"
      "echo cached > /cache/c.txt\n"
      "mkdir -p \"$TARV_ARTIFACT_DIR/sub\"\n"
      "echo report > \"$TARV_ARTIFACT_DIR/report.txt\"\n"
      "echo nested > \"$TARV_ARTIFACT_DIR/sub/n.txt\"\n"
      "cp /run/secrets/* \"$TARV_ARTIFACT_DIR/sub/\"\n"
      "(exit 5)";
  ExecOutcome out = run("", o);
  EXPECT_FALSE(out.Err.has_value()) << out.Err->Text();
  EXPECT_EQ(out.Result.ExitCode, 5);  // the script's own status
  EXPECT_EQ(out.Result.Outputs, R"({"exitCode":5})");
  const std::string& logs = out.Result.Logs;
  // The secrets reached the task (it printed them), and the log shows them masked.
  for (const char* want : {"stdout] pwd=/workspace\n", "stdout] api=*** ab=***\n",
                           "stdout] marker_lines=4\n", "stdout] npm_file=***\n", "stdout] count=9\n",
                           "stdout] not400=0\n", "stdout] ws-rw\n"}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }

  fs::path root = ArtifactsRoot(out.Result.ArtifactsDir);
  EXPECT_EQ(readAll(root / "report.txt"), "report\n");
  EXPECT_EQ(readAll(root / "sub" / "n.txt"), "nested\n");
  // The script copied the secret files into the artifacts, so their content can be compared here.
  // sanitizeSecretName gives the file name for each secret, and the file holds the value plus one
  // newline.
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(readAll(root / "sub" / sanitizeSecretName(name)), value + "\n") << name;
  }
  // Mounts the cache volume in a fresh container to show that the file was written to the volume
  // itself and not just to the task's own file system.
  EXPECT_EQ(podman({"run", "--rm", "-v", cache + ":/c", "docker.io/library/busybox:latest", "cat", "/c/c.txt"}).out(),
            "cached");

  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  AttemptTrace t = TraceAttempt(dir);
  EXPECT_FALSE(t.container.empty());
  EXPECT_TRUE(HasPrefix(t.secrets_volume, "px-secrets-")) << t.secrets_volume;
  out.Result.Cleanup();
  ExpectGone(t, dir);

  // The log records: the refused size option once, the write, and no value anywhere.
  std::string records = log_->Text();
  size_t warns = 0;
  for (const std::string& l : log_->Lines())
    if (l.find("\"level\":\"WARN\"") != std::string::npos && l.find("size limit") != std::string::npos) ++warns;
  // Exactly one warning: the refused option must be reported, but not again for each retry or
  // later step.
  EXPECT_EQ(warns, 1u) << records;
  EXPECT_NE(records.find("\"msg\":\"writing secrets to volume\",\"volume\":\"" + t.secrets_volume +
                         "\",\"secret_count\":9,\"script_len\":"),
            std::string::npos)
      << records;
  for (const auto& [name, value] : secrets) EXPECT_EQ(records.find(value), std::string::npos) << value;
}

// Everything the attempt makes carries the agent's label, so the agent's clean-ups can tell it
// from the user's containers and volumes; the secrets volume and the workspace made here are
// also prunable once unused.
TEST_P(ExecutorEngineTest, WhatTheAttemptMakesCarriesTheAgentsLabel) {
  EngineCleanup guard;
  const std::string id = UniqueName("id");
  // Set before the run, because labels are attached when a container or volume is created.
  engine_->SetAgentIdentity(id);
  const std::string ws = UniqueName("ws");  // missing: made by the attempt
  guard.AddVolume(ws);
  ExecOptions o;
  o.SecretEnv = {{"TOKEN", "tok"}};
  o.WorkspaceVolume = ws;
  o.InlineScript = "echo hi";
  ExecOutcome out = run("", o);
  ASSERT_FALSE(out.Err.has_value()) << out.Err->Text();
  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  AttemptTrace t = TraceAttempt(dir);
  ASSERT_FALSE(t.container.empty());
  ASSERT_FALSE(t.secrets_volume.empty());
  // Reads one label with podman inspect. Containers keep labels under .Config.Labels and volumes
  // under .Labels. The template's index function takes the key as a string, so the key may contain
  // characters that a dotted field path would not accept.
  auto label = [](const char* what, const std::string& name, const char* key) {
    std::string field = std::string(what) == "volume" ? ".Labels" : ".Config.Labels";
    return podman({what, "inspect", "-f", "{{index " + field + " \"" + key + "\"}}", name}).out();
  };
  EXPECT_EQ(label("container", t.container, kAgentLabel), id);
  // The secrets volume's name, looked up as a container, gives the holder.
  EXPECT_EQ(label("container", t.secrets_volume, kAgentLabel), id) << "the holder";
  EXPECT_EQ(label("volume", t.secrets_volume, kAgentLabel), id);
  EXPECT_EQ(label("volume", t.secrets_volume, kAgentPrunableLabel), id);
  EXPECT_EQ(label("volume", ws, kAgentLabel), id);
  EXPECT_EQ(label("volume", ws, kAgentPrunableLabel), id);
  out.Result.Cleanup();
  ExpectGone(t, dir);
  EXPECT_TRUE(podman({"volume", "exists", ws}).ok()) << "the workspace outlives the attempt";
}

// A task that leaves a FIFO where its output file goes: the copy brings the FIFO to the host,
// where reading it would wait for a writer for good. The attempt is refused, and its container,
// secrets volume, holder and directory are gone when Execute returns.
TEST_P(ExecutorEngineTest, OutputFIFOIsRefusedAndNothingIsLeft) {
  EngineCleanup guard;
  const std::string ws = UniqueName("ws");
  guard.AddVolume(ws);
  ASSERT_TRUE(podman({"volume", "create", ws}).ok());
  // With TMPDIR pointing here the attempt directory is made inside it, so an empty directory at
  // the end proves it was removed. The outcome of a refused attempt has no Cleanup, and the test
  // does not rely on it for a path.
  testsupport::TempDir tmp;
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  Lines lines;
  ExecOptions o;
  o.SecretEnv = {{"TOKEN", "fifo-secret"}};
  o.WorkspaceVolume = ws;
  o.LogSink = lines.sink();
  // The hostname defaults to the container's short ID, which is how the test can still ask for the
  // container after it has been removed.
  o.InlineScript = "hostname; rm -f \"$TARV_OUTPUT_PATH\"; mkfifo \"$TARV_OUTPUT_PATH\"; exit 0";
  ExecOutcome out = run("", o);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(HasPrefix(out.Err->Text(), "read task output: ")) << out.Err->Text();
  EXPECT_TRUE(HasSuffix(out.Err->Text(), "/output.json is not a regular file")) << out.Err->Text();
  EXPECT_FALSE(out.Result.Cleanup) << "nothing is left for the caller to clean up";

  auto host = lines.texts("stdout");
  ASSERT_FALSE(host.empty());
  EXPECT_FALSE(podman({"container", "exists", host[0]}).ok()) << "attempt container " << host[0];
  // TraceAttempt needs a container that still exists, so the volume's name is taken from the log
  // record of the secrets step instead.
  std::string volume;
  for (const std::string& l : log_->Lines()) {
    auto j = ParseJson(l);
    if (j && JsonString(*j, "msg") == "writing secrets to volume") volume = JsonString(*j, "volume");
  }
  ASSERT_TRUE(HasPrefix(volume, "px-secrets-")) << log_->Text();
  EXPECT_FALSE(podman({"volume", "exists", volume}).ok()) << volume;
  EXPECT_FALSE(podman({"container", "exists", volume}).ok()) << "holder " << volume;
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "attempt directory left behind";
}

// "-v /etc:/workspace" would mount the host's directory: only volume names are accepted.
TEST_P(ExecutorEngineTest, HostPathWorkspaceIsRefused) {
  // One temporary directory is both the parent for attempt directories and the host path offered
  // as workspace. If it is empty afterwards, neither an attempt directory nor the file "escaped"
  // was made.
  testsupport::TempDir tmp;
  ::setenv("TMPDIR", tmp.str().c_str(), 1);
  ExecOptions o;
  // With a secret set, a check that came too late would leave a "writing secrets to volume"
  // record, which the last assertion rules out.
  o.SecretEnv = {{"TOKEN", "v"}};
  o.WorkspaceVolume = tmp.str();
  o.InlineScript = "touch /workspace/escaped";
  ExecOutcome out = run("", o);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(out.Err->Text(), "invalid workspace volume " + Quote(tmp.str()) +
                                 ": only a volume name is accepted, not a host path");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(log_->Text().find("writing secrets to volume"), std::string::npos) << "a secrets volume was made";
}

TEST_P(ExecutorEngineTest, CancelledAttemptIsCleanedUp) {
  // The guard cancels the context on every way out of the test, including a failed ASSERT.
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelOnExit guard(cancel);
  ExecOptions o;
  o.SecretEnv = {{"TOKEN", "v"}};
  o.InlineScript = "echo started; sleep 60";
  // Cancelling on the task's own first line makes sure the container is running by then, with no
  // timed wait. cancel is copied by an init-capture because before C++20 a lambda cannot capture a
  // structured binding.
  o.LogSink = [&, c = cancel](const LogLine& l) {
    if (l.Text == "started") c();
  };
  ExecOutcome out = run("", o, ctx);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(IsCanceled(*out.Err)) << out.Err->Text();
  // The attached start lasts as long as the task, so cancelling a running task shows up as a start
  // error.
  EXPECT_TRUE(HasPrefix(out.Err->Text(), word() + " start: ")) << out.Err->Text();
  ASSERT_TRUE(out.Result.Cleanup);
  std::string dir = fs::path(out.Result.ArtifactsDir).parent_path().string();
  AttemptTrace t = TraceAttempt(dir);
  EXPECT_FALSE(t.container.empty());
  EXPECT_FALSE(t.secrets_volume.empty());
  // Must work although the attempt's own context is already cancelled.
  out.Result.Cleanup();
  ExpectGone(t, dir);
}

// Calls CreateSecretsVolume directly, without an attempt around it. The guard gets the name as
// volume and as container because the holder shares it.
TEST_P(ExecutorEngineTest, SecretsVolumeAloneAndBadName) {
  const std::string volume = "px-secrets-" + randSuffix();
  EngineCleanup guard;
  guard.AddVolume(volume);
  guard.AddContainer(volume);
  const ContainerEngine& e = *engine_;
  // A name that cannot be a file fails before anything exists.
  Status bad = e.CreateSecretsVolume(Context::Background(), volume, {{".", "hunter2"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid secret name \".\"");
  EXPECT_FALSE(podman({"volume", "exists", volume}).ok());

  // The stat below prints mode and size: "value" is 5 bytes and the added newline makes 6, with
  // read permission for the owner alone.
  ASSERT_TRUE(e.CreateSecretsVolume(Context::Background(), volume, {{"K", "value"}}));
  // The holder keeps the memory-backed volume's content for the attempt container.
  EXPECT_EQ(podman({"run", "--rm", "-v", volume + ":/s:ro", "docker.io/library/busybox:latest", "stat", "-c",
                    "%a %s", "/s/K"})
                .out(),
            "400 6");
  EXPECT_NE(podman({"volume", "inspect", "-f", "{{.Options}}", volume}).out().find("tmpfs"), std::string::npos);
  // The holder goes first, since it still has the volume mounted.
  podman({"rm", "-f", volume});
  podman({"volume", "rm", "-f", volume});
}

TEST_P(ExecutorEngineTest, WriterFailureRemovesTheVolume) {
  const std::string volume = "px-secrets-" + randSuffix();
  EngineCleanup guard;
  guard.AddVolume(volume);
  guard.AddContainer(volume);
  // A container already holding the name makes the writer step fail.
  ASSERT_TRUE(podman({"create", "--name", volume, "docker.io/library/busybox:latest", "true"}).ok());
  Status st = engine_->CreateSecretsVolume(Context::Background(), volume, {{"K", "hunter2"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().Text(), "write secrets to volume: exit status ")) << st.error().Text();
  // The call made the volume before its writer step failed, so it has to remove it again; the
  // caller gets just the error.
  EXPECT_FALSE(podman({"volume", "exists", volume}).ok());
  std::string records = log_->Text();
  EXPECT_NE(records.find("\"level\":\"ERROR\",\"msg\":\"failed to write secrets to volume\",\"volume\":\"" + volume +
                         "\",\"error\":"),
            std::string::npos)
      << records;
  // The record tells a refusal by the engine from a timeout; a name conflict is not a timeout.
  EXPECT_NE(records.find("\"deadline_exceeded\":false"), std::string::npos) << records;
  // The secret's value must appear neither in the log records nor in the error text, even when the
  // write fails.
  EXPECT_EQ(records.find("hunter2"), std::string::npos);
  EXPECT_EQ(st.error().Text().find("hunter2"), std::string::npos);
  if (GetParam() == Cli::kDocker) {
    // The docker command line talks to Podman's socket here, so it must not be taken for Docker
    // Desktop.
    EXPECT_FALSE(static_cast<DockerExecutor*>(rt_.get())->isMacOSDockerDesktop());
  }
}

// Attempts run at once through the same executor and engine objects, and each must see its own
// secret and not another's.
TEST_P(ExecutorEngineTest, ConcurrentAttempts) {
  constexpr int kN = 3;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The results are read after all threads are joined.
  std::vector<ExecOutcome> outs(kN);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kN; ++i) {
      // i is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        ExecOptions o;
        o.SecretEnv = {{"N", std::to_string(i)}};
        o.InlineScript = "echo \"n=$N\"";
        outs[i] = run("", o);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(outs[i].ok()) << outs[i].Err->Text();
    // The digit is expected as it is, not as "***": a value this short must not be masked.
    EXPECT_NE(outs[i].Result.Logs.find("stdout] n=" + std::to_string(i) + "\n"), std::string::npos);
    outs[i].Result.Cleanup();
  }
}

// Runs every test of the suite once for each engine, with the engine's name as suffix, for example
// Engines/ExecutorEngineTest.ExitCodes/Podman.
INSTANTIATE_TEST_SUITE_P(Engines, ExecutorEngineTest, ::testing::Values(Cli::kPodman, Cli::kDocker),
                         [](const auto& info) { return info.param == Cli::kPodman ? "Podman" : "Docker"; });

}  // namespace
}  // namespace pellora::runner
