/*
 * Exercises the container executor from its small helpers up to whole attempts, without needing a
 * real Docker or Podman. The first tests feed fixed input to parsing, argument building and log
 * formatting and compare exact output. Later ones run Execute against binaries that do not exist,
 * or against FakeEngine, whose static functions replace the profile's Run and Capture and record
 * each command. FakeEngineTest resets that shared static state around each test and points TMPDIR
 * at a scratch directory, so leftovers can be found by listing it. The closing test drives
 * LogCapture from two threads.
 */
#include "runner/container/executor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

// Binary units are powers of 1024 and a fraction of a byte is cut off, not rounded: 23.54 *
// 1073741824 is 25275882536.96 and gives 25275882536. A bare number counts as bytes. Text without
// a number, a negative value and NaN give 0 rather than an error.
TEST(ParseDockerMemoryValue, Table) {
  struct Case {
    const char* in;
    uint64_t want;
  };
  const Case cases[] = {
      {"1.5GiB", 1610612736},
      {"512KiB", 524288},
      {"100MiB", 104857600},
      {"2TiB", 2199023255552},
      {"100B", 100},
      {"0B", 0},
      {" 7.5MiB ", 7864320},
      {"23.54GiB", 25275882536},
      // Podman prints decimal units; they mean powers of 1000.
      {"1.5GB", 1500000000},
      {"397.3kB", 397300},
      {"25.28GB", 25280000000},
      {"1.114MB", 1114000},
      {"134.2MB", 134200000},
      {"+3KiB", 3072},
      {"1e3B", 1000},
      {".5KiB", 512},
      {"2KB", 2000},
      {"1TB", 1000000000000},
      {"42", 42},
      {"", 0},
      {"--", 0},
      {"abcMiB", 0},
      {"-5MiB", 0},
      {"NaNGiB", 0},
      {"GiB", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDockerMemoryValue(c.in), c.want) << c.in;
}

TEST(ApplyStatsSample, DockerAndPodmanLines) {
  ContainerResourceUsage u;
  // 388KiB is 388 * 1024 = 397312 bytes, the first entry of MemorySamples below. The trailing
  // newline must not spoil the percentage.
  EXPECT_TRUE(applyStatsSample(u, "388KiB / 23.54GiB||12.5%\n", "||"));
  EXPECT_TRUE(applyStatsSample(u, "1MiB / 1GiB||3%", "||"));
  EXPECT_EQ(u.Samples, 2);
  EXPECT_EQ(u.PeakMemoryBytes, 1048576u);
  EXPECT_EQ(u.MemoryLimitBytes, 25275882536u);  // the first sample's limit stays
  // CPUPercent holds the peak, so the later 3% does not lower it, while CPUSamples keeps both
  // readings in order.
  EXPECT_DOUBLE_EQ(u.CPUPercent, 12.5);
  EXPECT_EQ(u.CPUSamples, (std::vector<double>{12.5, 3}));
  EXPECT_EQ(u.MemorySamples, (std::vector<uint64_t>{397312, 1048576}));

  ContainerResourceUsage p;
  // The separator is passed in by the caller: a single bar here, a double one for the lines above.
  EXPECT_TRUE(applyStatsSample(p, "397.3kB / 25.28GB|48.64%", "|"));
  EXPECT_EQ(p.PeakMemoryBytes, 397300u);
  EXPECT_EQ(p.MemoryLimitBytes, 25280000000u);
  EXPECT_DOUBLE_EQ(p.CPUPercent, 48.64);
}

TEST(ApplyStatsSample, EdgeCases) {
  ContainerResourceUsage u;
  // A line without the separator is rejected as a whole, so the sample count does not move either.
  EXPECT_FALSE(applyStatsSample(u, "388KiB / 1GiB 12%", "||"));  // no separator: skipped
  EXPECT_EQ(u.Samples, 0);

  // Unparsable CPU: recorded as 0, the peak left alone.
  u.CPUPercent = 7;
  // The sample still counts when its CPU part cannot be read. Both lists get an entry per accepted
  // line, and the 7 set beforehand shows that the recorded 0 does not overwrite the peak.
  EXPECT_TRUE(applyStatsSample(u, "1KiB / 2KiB||--", "||"));
  EXPECT_DOUBLE_EQ(u.CPUPercent, 7);
  EXPECT_EQ(u.CPUSamples, std::vector<double>{0});

  // No " / ": current memory 0, limit untouched.
  ContainerResourceUsage v;
  EXPECT_TRUE(applyStatsSample(v, "garbage||1.5%", "||"));
  EXPECT_EQ(v.MemorySamples, std::vector<uint64_t>{0});
  EXPECT_EQ(v.MemoryLimitBytes, 0u);
  // A zero limit from a not-yet-running container is replaced by the next one.
  EXPECT_TRUE(applyStatsSample(v, "0B / 0B||0%", "||"));
  // The limit is taken from the first sample that has a nonzero one. Here two samples leave it at
  // 0 and the third sets it to 2 * 1048576 = 2097152.
  EXPECT_TRUE(applyStatsSample(v, "1MiB / 2MiB||0%", "||"));
  EXPECT_EQ(v.MemoryLimitBytes, 2097152u);
}

TEST(ApplyStatsSample, ListsCappedCountersNot) {
  ContainerResourceUsage u;
  for (int i = 0; i < 300; ++i) {
    // Memory and CPU rise with i, so both peaks belong to the last sample: 300MiB and 299%. They
    // would come out too low if a full list also stopped the counters.
    ASSERT_TRUE(applyStatsSample(u, fmt::format("{}MiB / 1GiB||{}%", i + 1, i), "||"));
  }
  EXPECT_EQ(u.Samples, 300);
  EXPECT_EQ(u.CPUSamples.size(), kMaxResourceSamples);
  EXPECT_EQ(u.MemorySamples.size(), kMaxResourceSamples);
  EXPECT_DOUBLE_EQ(u.CPUPercent, 299);
  EXPECT_EQ(u.PeakMemoryBytes, 300u * 1048576);
}

TEST(ContainerResourceUsageJson, OmitsZeroAndEmpty) {
  // A default-constructed usage has nothing but zero, false and empty fields, so no key is
  // written.
  EXPECT_EQ(DumpJson(ContainerResourceUsageJson({})), "{}");
  ContainerResourceUsage u;
  u.PeakMemoryBytes = 10;
  u.MemoryLimitBytes = 20;
  u.CPUPercent = 1.5;
  u.OOMKilled = true;
  u.Samples = 2;
  // The zero inside the list is written as 0.0: omission applies to whole fields, never to list
  // elements, which would shift the samples.
  u.CPUSamples = {1.5, 0};
  u.MemorySamples = {10, 5};
  EXPECT_EQ(DumpJson(ContainerResourceUsageJson(u)),
            R"({"peakMemoryBytes":10,"memoryLimitBytes":20,"cpuPercent":1.5,"oomKilled":true,"samples":2,)"
            R"("cpuSamples":[1.5,0.0],"memorySamples":[10,5]})");
}

TEST(RandSuffix, HexOrX) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = randSuffix();
    ASSERT_EQ(s.size(), 10u);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << s;
    seen.insert(s);
  }
  // Ten hex digits carry 40 bits, so 20 draws should practically all differ. The loose bound still
  // catches a generator that returns the same suffix each time.
  EXPECT_GT(seen.size(), 15u);
}

TEST(VolumeName, OnlyEngineVolumeNames) {
  // A name starts with a letter or digit and continues with letters, digits, dots, underscores or
  // hyphens.
  for (const char* ok : {"px-ws-1", "a", "0abc", "My_vol.1-2"}) EXPECT_TRUE(isVolumeName(ok)) << ok;
  // These would change the meaning of the engine's -v argument: a slash makes it a host path, a
  // colon splits it into source, target and mode, and a leading hyphen looks like an option.
  for (const char* bad : {"", "/", "/etc", "/home/u/.ssh", "./x", "../x", "-v", ".hidden", "_x", "a/b", "a:b",
                          "a b", "vol:/other", "~/x", "C:\\x"}) {
    EXPECT_FALSE(isVolumeName(bad)) << bad;
  }
}

TEST(InlineScriptWrapper, ExactText) {
  // The text is compared byte for byte, since the container's shell runs it. Names that cannot be
  // shell variables are skipped because a failing export would end the script under set -e. set +e
  // comes before the user's lines so that a failing last command still reaches the EXIT_CODE line,
  // and a newline is added after the script so that this assignment starts on its own line.
  const std::string want =
      "#!/bin/sh\n"
      "set -eu\n"
      "OUTPUT_PATH=\"${TARV_OUTPUT_PATH:-/tmp/tarv_output.json}\"\n"
      "WORKSPACE=\"${TARV_WORKSPACE:-/workspace}\"\n"
      "\n"
      "# Export secrets from /run/secrets/ as environment variables.\n"
      "if [ -d /run/secrets ]; then\n"
      "  for secret_file in /run/secrets/*; do\n"
      "    if [ -f \"$secret_file\" ]; then\n"
      "      secret_name=$(basename \"$secret_file\")\n"
      "      case \"$secret_name\" in\n"
      "        ''|[0-9]*|*[!A-Za-z0-9_]*) continue ;;\n"
      "      esac\n"
      "      export \"$secret_name\"=\"$(cat \"$secret_file\")\"\n"
      "    fi\n"
      "  done\n"
      "fi\n"
      "\n"
      "cd \"$WORKSPACE\" 2>/dev/null || true\n"
      "\n"
      "# Run the user's script.\n"
      "set +e\n"
      "echo hi\nexit 3\n"
      "EXIT_CODE=$?\n"
      "set -e\n"
      "\n"
      "# Write outputs.\n"
      "printf '{\"exitCode\":%d}' \"$EXIT_CODE\" > \"$OUTPUT_PATH\"\n"
      "exit $EXIT_CODE\n";
  EXPECT_EQ(inlineScriptWrapper("echo hi\nexit 3"), want);
}

TEST(BuildCreateArgs, Minimal) {
  // Empty options, an empty secrets volume and an empty script path add no arguments. The image
  // comes last because the engine passes whatever follows it to the container.
  EXPECT_EQ(BuildCreateArgs("px-attempt-1", "img:1", ExecOptions{}, "", ""),
            (std::vector<std::string>{"create", "--name", "px-attempt-1", "-e", "TARV_INPUT_PATH=/tmp/tarv_input.json",
                                      "-e", "TARV_OUTPUT_PATH=/tmp/tarv_output.json", "-e",
                                      "TARV_ARTIFACT_DIR=/tmp/tarv_artifacts", "img:1"}));
}

TEST(BuildCreateArgs, AgentLabelFollowsTheName) {
  // The sixth argument becomes the label. The call in the previous test leaves it out and gets no
  // --label at all.
  EXPECT_EQ(
      BuildCreateArgs("px-attempt-1", "img:1", ExecOptions{}, "", "", "0123456789ab"),
      (std::vector<std::string>{"create", "--name", "px-attempt-1", "--label", "io.pellora.agent=0123456789ab", "-e",
                                "TARV_INPUT_PATH=/tmp/tarv_input.json", "-e", "TARV_OUTPUT_PATH=/tmp/tarv_output.json",
                                "-e", "TARV_ARTIFACT_DIR=/tmp/tarv_artifacts", "img:1"}));
}

TEST(BuildCreateArgs, EverythingInOrder) {
  ExecOptions o;
  o.MemoryLimitMB = 256;
  o.WorkspaceVolume = "ws1";
  // The mount below is still rw: an inline script overrides the requested mode. The secrets volume
  // and the script file stay read-only.
  o.WorkspaceMode = "ro";
  o.InlineScript = "true";
  o.CacheVolumes = {{"cache-a", "/root/.npm"}, {"cache-b", "/cache/b"}};
  o.DockerSocket = true;
  // The entrypoint is /bin/sh and the script path follows the image, so the container runs
  // "/bin/sh /tmp/tarv_inline.sh" instead of the image's own entrypoint.
  EXPECT_EQ(BuildCreateArgs("c", "img", o, "px-secrets-2", "/tmp/d/tarv_inline.sh"),
            (std::vector<std::string>{"create", "--name", "c", "-e", "TARV_INPUT_PATH=/tmp/tarv_input.json", "-e",
                                      "TARV_OUTPUT_PATH=/tmp/tarv_output.json", "-e",
                                      "TARV_ARTIFACT_DIR=/tmp/tarv_artifacts", "--memory", "256m", "-v",
                                      "px-secrets-2:/run/secrets:ro", "-v", "ws1:/workspace:rw", "-e",
                                      "TARV_WORKSPACE=/workspace", "-v", "cache-a:/root/.npm:rw", "-v",
                                      "cache-b:/cache/b:rw", "-v", "/var/run/docker.sock:/var/run/docker.sock",
                                      "-v", "/tmp/d/tarv_inline.sh:/tmp/tarv_inline.sh:ro", "--entrypoint",
                                      "/bin/sh", "img", "/tmp/tarv_inline.sh"}));
}

TEST(BuildCreateArgs, WorkspaceModeAndMemory) {
  struct Case {
    std::string mode;
    bool inline_script;
    int64_t mem;
    std::string want_mount;
    bool want_memory;
  };
  // The mode is matched exactly, so "RW" and an empty mode fall back to ro; the last row is rw
  // because of its inline script. A memory limit of 0 or below means no --memory flag.
  const Case cases[] = {
      {"rw", false, 0, "ws:/workspace:rw", false},
      {"RW", false, -1, "ws:/workspace:ro", false},
      {"", false, 512, "ws:/workspace:ro", true},
      {"RW", true, 1, "ws:/workspace:rw", true},
  };
  for (const Case& c : cases) {
    ExecOptions o;
    o.WorkspaceVolume = "ws";
    o.WorkspaceMode = c.mode;
    o.MemoryLimitMB = c.mem;
    if (c.inline_script) o.InlineScript = "true";
    auto args = BuildCreateArgs("c", "img", o, "", c.inline_script ? "/h/s.sh" : "");
    EXPECT_NE(std::find(args.begin(), args.end(), c.want_mount), args.end()) << c.mode;
    auto mem = std::find(args.begin(), args.end(), "--memory");
    EXPECT_EQ(mem != args.end(), c.want_memory) << c.mem;
    if (mem != args.end()) {
      // The value is a separate argument right after the flag, with an m suffix: 512 gives "512m".
      EXPECT_EQ(*(mem + 1), fmt::format("{}m", c.mem));
    }
  }
  // An inline script without a workspace: no mount and no variable.
  ExecOptions o;
  o.InlineScript = "true";
  auto args = BuildCreateArgs("c", "img", o, "", "/h/s.sh");
  for (const auto& a : args) EXPECT_EQ(a.find("TARV_WORKSPACE"), std::string::npos);
}

TEST(AppendLogTextLine, MatchesRFC3339NanoForm) {
  // The fractional part varies in length: none for a whole second, ".5" for half a second,
  // ".00000001" for 10 nanoseconds and nine digits for the last entry. FormatRFC3339Nano serves as
  // the reference for each.
  const SysTime times[] = {
      SysTime(Duration(0)),
      SysTime(Duration(1767323045000000000)),  // whole second
      SysTime(Duration(1767323045500000000)),
      SysTime(Duration(1767323045123456789)),
      SysTime(Duration(951782400000000010)),  // 2000-02-29, trailing zeros dropped
      SysTime(Duration(4102444799999999999)),
  };
  for (SysTime t : times) {
    std::string got;
    AppendLogTextLine(got, t, "stdout", "hello");
    EXPECT_EQ(got, "[" + FormatRFC3339Nano(t) + " stdout] hello\n");
  }
  // Both lines go into one string, since the function appends and does not clear. The second time
  // is exactly one day later, so a date carried over from the first call would show. Empty text
  // still leaves the space after the bracket.
  std::string two;
  AppendLogTextLine(two, times[2], "stderr", "");
  AppendLogTextLine(two, times[2] + std::chrono::seconds(86400), "stdout", "x");
  EXPECT_EQ(two, "[2026-01-02T03:04:05.5Z stderr] \n[2026-01-03T03:04:05.5Z stdout] x\n");
}

TEST(Executors, IdentityAndBinPath) {
  DockerExecutor d("/usr/bin/docker", true);
  PodmanExecutor p("/usr/bin/podman", false);
  EXPECT_EQ(d.Type(), "docker");
  EXPECT_EQ(d.Name(), "Docker");
  EXPECT_EQ(p.Type(), "podman");
  EXPECT_EQ(p.Name(), "Podman");
  EXPECT_TRUE(d.Pull());
  EXPECT_FALSE(p.Pull());
  EXPECT_EQ(ContainerRuntimeBinPath(d), "/usr/bin/docker");
  EXPECT_EQ(ContainerRuntimeBinPath(p), "/usr/bin/podman");
}

TEST(Executors, EmptyImageFailsAtOnce) {
  // A tool that does not exist: nothing may be run before the image check.
  PodmanExecutor p("/nonexistent/podman", false);
  // An image of nothing but spaces counts as empty too.
  for (const char* image : {"", "   "}) {
    ExecOutcome out = p.Execute(Context::Background(), image, "");
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_EQ(out.Err->Text(), "empty image");
    // An empty Cleanup tells the caller that it has nothing left to remove.
    EXPECT_FALSE(out.Result.Cleanup);
  }
}

TEST(Executors, CreateFailureCleansUpAndWraps) {
  // With a missing engine every command fails: the create error is wrapped and the attempt
  // directory is gone afterwards.
  char tmpl[] = "/tmp/pxexec-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
  // holds the real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TMPDIR", tmpl, 1);
  DockerExecutor d("/nonexistent/docker", false);
  ExecOutcome out = d.Execute(Context::Background(), "busybox", "");
  ASSERT_TRUE(out.Err.has_value());
  // The prefix names the failing step and the engine, which is why Podman's error below begins
  // with "podman create: ".
  EXPECT_TRUE(HasPrefix(out.Err->Text(), "docker create: ")) << out.Err->Text();
  EXPECT_FALSE(out.Result.Cleanup);
  EXPECT_TRUE(std::filesystem::is_empty(tmpl));
  PodmanExecutor p("/nonexistent/podman", false);
  out = p.Execute(Context::Background(), "busybox", "");
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(HasPrefix(out.Err->Text(), "podman create: ")) << out.Err->Text();
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(tmpl);
}

TEST(Executors, HostPathWorkspaceIsRefusedBeforeAnythingIsMade) {
  char tmpl[] = "/tmp/pxexec-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TMPDIR", tmpl, 1);
  // A missing engine: any command run would fail with another message.
  PodmanExecutor p("/nonexistent/podman", false);
  for (const char* ws : {"/", "/etc", "/home/user/.ssh", "../x", "vol:/x"}) {
    ExecOptions o;
    // The secret and the inline script give the attempt something to create, so the empty
    // directory at the end shows that the name was checked before that work began.
    o.WorkspaceVolume = ws;
    o.InlineScript = "true";
    o.SecretEnv = {{"A", "1"}};
    ExecOutcome out = p.ExecuteWithOptions(Context::Background(), "busybox", "", o);
    ASSERT_TRUE(out.Err.has_value()) << ws;
    EXPECT_EQ(out.Err->Text(), fmt::format("invalid workspace volume {}: only a volume name is accepted, not a host path",
                                           Quote(ws)));
    EXPECT_FALSE(out.Result.Cleanup);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmpl));
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(tmpl);
}

// An engine on the command line's terms that records every command: "inspect" can throw, and
// the copy of the output file can leave whatever a task could have made there.
struct FakeEngine {
  // The members are static because Run and Capture have no instance to work on. mu guards calls,
  // while the flags and make_output are read without it, so a test sets those before it starts an
  // attempt.
  static std::mutex mu;
  static std::vector<std::string> calls;
  static bool throw_on_inspect;
  static bool fail_rm;
  static std::function<void(const std::string& dest)> make_output;

  static void Reset() {
    std::lock_guard l(mu);
    calls.clear();
    throw_on_inspect = false;
    fail_rm = false;
    make_output = nullptr;
  }
  static void Record(const std::vector<std::string>& args) {
    std::lock_guard l(mu);
    // The arguments are joined with single spaces, and Called compares the whole string, so a test
    // must spell out the command exactly, including its flags.
    calls.push_back(Join(args, " "));
  }
  static bool Called(const std::string& call) {
    std::lock_guard l(mu);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  static std::string Container() {
    std::lock_guard l(mu);
    for (const auto& c : calls) {
      // BuildCreateArgs puts the name directly after "create --name", making it the third word.
      // "volume create" does not match this prefix.
      if (HasPrefix(c, "create --name ")) return Split(c, " ").at(2);
    }
    return "";
  }
  static Status Run(const Context&, const std::string&, const std::vector<std::string>& args,
                    std::optional<std::string>) {
    // Recording comes before the injected failure, so a removal that was attempted but failed can
    // still be found in calls.
    Record(args);
    if (fail_rm && (args.at(0) == "rm" || (args.at(0) == "volume" && args.at(1) == "rm"))) {
      return Fail("exit status 125: Cannot connect to the engine");
    }
    // The source argument is tested, which leaves copies into the container alone. With no
    // make_output set, the copy reports success but creates no file, as if the task had written no
    // output.
    if (args.at(0) == "cp" && HasSuffix(args.at(1), std::string(":") + kContainerOutputPath) && make_output) {
      make_output(args.at(2));
    }
    return {};
  }
  static CaptureResult Capture(const Context&, const std::string&, const std::vector<std::string>& args,
                               std::optional<std::string>) {
    Record(args);
    CaptureResult r;
    if (args.at(0) == "inspect") {
      // An exception, unlike a returned error, skips the normal error path, so it tests that
      // cleanup also happens during unwinding.
      if (throw_on_inspect) throw std::runtime_error("injected failure");
      r.output = "0";
      return r;
    }
    // Captures other than inspect get a line in Docker's stats form, which applyStatsSample can
    // read with the "||" separator.
    r.output = "1MiB / 2MiB||5%";
    return r;
  }
};
std::mutex FakeEngine::mu;
std::vector<std::string> FakeEngine::calls;
bool FakeEngine::throw_on_inspect = false;
bool FakeEngine::fail_rm = false;
std::function<void(const std::string&)> FakeEngine::make_output;

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeEngine::Reset();
    // Starting from the real Docker profile keeps its remaining settings in play; just the fields
    // assigned below differ.
    profile_ = DockerProfile();
    profile_.Run = &FakeEngine::Run;
    profile_.Capture = &FakeEngine::Capture;
    profile_.DetectDockerDesktop = false;
    ::setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    FakeEngine::Reset();
  }
  ExecOutcome Execute(ExecOptions o = {}) {
    ContainerEngine engine(profile_, "/bin/true", false);  // "start -a" ends at once
    engine.SetSampleInterval(std::chrono::milliseconds(1));
    engine.SetLogger(Logger(std::make_shared<MemoryLogWriter>()));
    return engine.ExecuteWithOptions(Context::Background(), "busybox", "", o);
  }
  // The container, the secrets volume and its holder were removed; the attempt directory too.
  void ExpectNothingLeft(bool with_secrets) {
    const std::string c = FakeEngine::Container();
    // Without a recorded create, the name would be empty and the checks below would look for a
    // meaningless command.
    ASSERT_FALSE(c.empty());
    EXPECT_TRUE(FakeEngine::Called("rm -f " + c));
    if (with_secrets) {
      std::string volume;
      {
        std::lock_guard l(FakeEngine::mu);
        for (const auto& call : FakeEngine::calls) {
          // The volume's name is the last word of its create command.
          if (HasPrefix(call, "volume create ")) volume = Split(call, " ").back();
        }
      }
      ASSERT_TRUE(HasPrefix(volume, "px-secrets-")) << volume;
      // The holder container carries the same name as the volume, so "rm -f" with that name
      // removes the holder and "volume rm" the volume itself.
      EXPECT_TRUE(FakeEngine::Called("rm -f " + volume)) << "holder";
      // Never forced: Podman's -f would also remove any other container using the volume.
      EXPECT_TRUE(FakeEngine::Called("volume rm " + volume));
      EXPECT_FALSE(FakeEngine::Called("volume rm -f " + volume));
    }
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      if (HasPrefix(e.path().filename().string(), "pellora-runner-")) ADD_FAILURE() << "left behind: " << e.path();
    }
  }

  EngineProfile profile_;
  testsupport::TempDir tmp_;
};

TEST_F(FakeEngineTest, AFailureAfterCreateStillRemovesTheContainer) {
  FakeEngine::throw_on_inspect = true;
  ExecOutcome out = Execute();
  ASSERT_TRUE(out.Err.has_value());
  // The exception does not escape Execute; it comes back as an error with the "run attempt: "
  // prefix.
  EXPECT_EQ(out.Err->Text(), "run attempt: injected failure");
  ExpectNothingLeft(false);
}

TEST_F(FakeEngineTest, OutputThatIsNoPlainSmallFileIsRefused) {
  // A file only the host has, standing for the agent's token files.
  testsupport::TempDir host;
  const std::string secret = (host / "token").string();
  std::ofstream(secret) << "{\"token\":\"host-secret\"}";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want_suffix;
  };
  const Case cases[] = {
      // The docker command line copies a link as a link.
      {"symlink", [&](const std::string& d) { std::filesystem::create_symlink(secret, d); }, " is a symbolic link"},
      {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0644), 0); }, " is not a regular file"},
      {"directory", [](const std::string& d) { std::filesystem::create_directory(d); }, " is not a regular file"},
      {"huge",
       [](const std::string& d) {
         { std::ofstream f(d); }
         // The stream above is closed by its own braces before the resize. Extending the file this
         // way reaches one byte past the cap without writing the contents.
         std::filesystem::resize_file(d, kMaxOutputFileBytes + 1);
       },
       fmt::format(" is larger than {} bytes", kMaxOutputFileBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset clears make_output, so it has to come before the assignment below.
    FakeEngine::Reset();
    FakeEngine::make_output = c.make;
    ExecOptions o;
    o.SecretEnv = {{"TOKEN", "v"}};
    o.InlineScript = "true";
    ExecOutcome out = Execute(o);
    ASSERT_TRUE(out.Err.has_value());
    EXPECT_TRUE(HasPrefix(out.Err->Text(), "read task output: ")) << out.Err->Text();
    EXPECT_TRUE(HasSuffix(out.Err->Text(), c.want_suffix)) << out.Err->Text();
    // The link's target must not be read, and its text must not reach the error message.
    EXPECT_EQ(out.Err->Text().find("host-secret"), std::string::npos);
    EXPECT_FALSE(out.Result.Cleanup);
    ExpectNothingLeft(true);
  }
}

TEST_F(FakeEngineTest, OutputAtTheCapIsRead) {
  // The wrapping takes 8 bytes, 6 for the opening up to the value's quote and 2 for the closing
  // quote and brace, so the document is exactly as long as the cap. The limit is inclusive: this
  // size is read, one byte more is refused.
  const std::string doc = "{\"k\":\"" + std::string(kMaxOutputFileBytes - 8, 'x') + "\"}";
  ASSERT_EQ(doc.size(), kMaxOutputFileBytes);
  FakeEngine::make_output = [&](const std::string& d) { std::ofstream(d) << doc; };
  ExecOutcome out = Execute();
  ASSERT_TRUE(out.ok()) << out.Err->Text();
  EXPECT_EQ(out.Result.Outputs, doc);
  EXPECT_TRUE(out.Result.Cleanup);
  // On success the caller owns the cleanup, since the attempt directory must outlive Execute for
  // its results to be used.
  out.Result.Cleanup();
  ExpectNothingLeft(false);
}

TEST_F(FakeEngineTest, HooksHearTheNamesBeforeAnythingIsMadeAndACompleteCleanupAfter) {
  for (bool rm_fails : {false, true}) {
    SCOPED_TRACE(rm_fails ? "removal fails" : "removal works");
    FakeEngine::Reset();
    FakeEngine::fail_rm = rm_fails;
    std::vector<AttemptNames> told;
    // These start at the opposite of what is expected, so a hook that never ran cannot pass the
    // checks.
    bool dir_existed = true;
    size_t commands_before = 1;
    int cleaned = 0;
    ExecOptions o;
    o.SecretEnv = {{"TOKEN", "v"}};
    o.attempt_hooks.before_create = [&](const AttemptNames& n) {
      told.push_back(n);
      dir_existed = std::filesystem::exists(n.dir);
      std::lock_guard l(FakeEngine::mu);
      commands_before = FakeEngine::calls.size();
    };
    o.attempt_hooks.after_cleanup = [&] { ++cleaned; };
    ExecOutcome out = Execute(o);
    ASSERT_TRUE(out.ok()) << out.Err->Text();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(dir_existed);
    EXPECT_EQ(commands_before, 0u);
    EXPECT_EQ(told[0].container, FakeEngine::Container());
    EXPECT_TRUE(HasPrefix(told[0].container, kAttemptContainerPrefix));
    EXPECT_TRUE(HasPrefix(told[0].secrets_volume, "px-secrets-"));
    {
      // The lock ends with this block. Holding it until Cleanup would deadlock, because the
      // removal commands go through Record, which takes the same mutex.
      std::lock_guard l(FakeEngine::mu);
      EXPECT_TRUE(std::any_of(FakeEngine::calls.begin(), FakeEngine::calls.end(), [&](const std::string& c) {
        return HasPrefix(c, "volume create ") && HasSuffix(c, " " + told[0].secrets_volume);
      }));
    }
    EXPECT_EQ(std::filesystem::path(out.Result.ArtifactsDir).parent_path().string(), told[0].dir);
    EXPECT_EQ(std::filesystem::path(told[0].dir).parent_path().string(), tmp_.str());
    EXPECT_EQ(cleaned, 0);
    out.Result.Cleanup();
    // Something the engine could not remove keeps the record for a later start.
    EXPECT_EQ(cleaned, rm_fails ? 0 : 1);
    // The directory is removed even when the engine refuses to remove its own objects; just the
    // after_cleanup call is held back.
    EXPECT_FALSE(std::filesystem::exists(told[0].dir));
  }
}

TEST_F(FakeEngineTest, AnAttemptDirectoryThatCannotBeMadeDropsTheRecordAgain) {
  ::setenv("TMPDIR", (tmp_.path() / "missing").c_str(), 1);
  int told = 0, cleaned = 0;
  ExecOptions o;
  o.attempt_hooks.before_create = [&](const AttemptNames&) { ++told; };
  o.attempt_hooks.after_cleanup = [&] { ++cleaned; };
  ExecOutcome out = Execute(o);
  // before_create has already run when the directory cannot be made, so after_cleanup must follow
  // it, or a record of an attempt that left nothing would remain. The empty call list shows that
  // the directory comes before the first engine command.
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(HasPrefix(out.Err->Text(), "mkdir " + (tmp_.path() / "missing").string() + "/pellora-runner-"))
      << out.Err->Text();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(cleaned, 1);
  std::lock_guard l(FakeEngine::mu);
  EXPECT_TRUE(FakeEngine::calls.empty());
}

TEST(AttemptCleanup, RunsOnceOnCallOrDestructionAndMovesOwnership) {
  int runs = 0;
  {
    AttemptCleanup c([&] { ++runs; });
    EXPECT_TRUE(c);
    c();
    // The first call empties the handle, so this one does nothing, and neither does the destructor
    // at the end of the block.
    c();
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(runs, 1);
  {
    AttemptCleanup outer;
    {
      AttemptCleanup inner([&] { ++runs; });
      // outer lives longer than inner, so the count checked after inner's scope shows whether the
      // moved-from handle still runs the action.
      outer = std::move(inner);
    }
    EXPECT_EQ(runs, 1) << "the moved-from handle owns nothing";
  }
  EXPECT_EQ(runs, 2) << "the owner ran it when dropped";
}

}  // namespace
}  // namespace pellora::runner

namespace pellora::runner {
namespace {

TEST(LogCapture, BothStreamsConcurrentlyWholeLinesInOrder) {
  constexpr int kN = 20000;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> seen;
  LogCapture cap([&](const LogLine& l) {
    // The sink is fed by two threads, so the map needs its own lock here.
    std::lock_guard g(mu);
    seen[l.Stream].push_back(l.Text);
  });
  std::thread out([&] {
    for (int i = 0; i < kN; ++i) cap.OnStdout(fmt::format("out {}", i));
  });
  std::thread err([&] {
    for (int i = 0; i < kN; ++i) cap.OnStderr(fmt::format("err {}\r", i));  // a CR before the newline goes
  });
  out.join();
  err.join();
  // Both threads are joined first, so the text taken here holds their complete output.
  std::string logs = cap.TakeLogs();
  // The streams may interleave in any way, but each must keep its own order. A counter per stream
  // checks this: a lost, repeated or swapped line breaks the next comparison.
  int next_out = 0, next_err = 0;
  for (const std::string& l : Split(logs, "\n")) {
    if (l.empty()) continue;
    // The first "] " ends the prefix, since neither the timestamp nor the stream name contains
    // one. The text starts two characters later.
    size_t close = l.find("] ");
    ASSERT_NE(close, std::string::npos) << l;
    std::string text = l.substr(close + 2);
    if (HasSuffix(l.substr(0, close), " stdout")) {
      EXPECT_EQ(text, fmt::format("out {}", next_out++));
    } else {
      ASSERT_TRUE(HasSuffix(l.substr(0, close), " stderr")) << l;
      EXPECT_EQ(text, fmt::format("err {}", next_err++));
    }
  }
  EXPECT_EQ(next_out, kN);
  EXPECT_EQ(next_err, kN);
  ASSERT_EQ(seen["stdout"].size(), static_cast<size_t>(kN));
  ASSERT_EQ(seen["stderr"].size(), static_cast<size_t>(kN));
  // The sink gets the line without its carriage return as well, not just the retained log text.
  EXPECT_EQ(seen["stderr"][7], "err 7");
}

}  // namespace
}  // namespace pellora::runner
