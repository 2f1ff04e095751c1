/*
 * Checks the secrets code at three levels: pure functions against literal expected values, the
 * archive by unpacking it with the real tar and busybox programs, and CreateSecretsVolume against
 * a shell script that plays the engine. The archive test needs both programs on the host, since
 * extract runs them as child processes and returns what landed on disk. No container engine is
 * needed.
 */
#include "runner/container/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "runner/container/executor.h"
#include "support/engine_env.h"

namespace pellora::runner {
namespace {

TEST(SanitizeSecretName, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "a/../b" goes through both steps: "a_.._b" once the slashes are replaced, then "a___b". "..."
  // shows that pairs are taken from the left, which leaves one dot.
  const Case cases[] = {
      {"API_TOKEN", "API_TOKEN"}, {"a/b", "a_b"},       {"../x", "__x"},   {"a..b", "a_b"},
      {"...", "_."},              {"..", "_"},          {"/", "_"},        {"a//b", "a__b"},
      {"npm-token", "npm-token"}, {"my.key", "my.key"}, {"a/../b", "a___b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeSecretName(c.in), c.want) << c.in;
}

TEST(ValidateSecretName, RejectsWhatCannotBeAFile) {
  EXPECT_TRUE(ValidateSecretName("a_b"));
  EXPECT_TRUE(ValidateSecretName("_"));
  EXPECT_FALSE(ValidateSecretName(""));
  EXPECT_FALSE(ValidateSecretName("."));
  // The explicit length keeps the NUL; built from the literal alone, the string would be "a", a
  // valid name.
  auto bad = ValidateSecretName(std::string("a\0b", 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid secret name \"a\\x00b\"");
}

TEST(SecretsVolumeCreateArgs, Shapes) {
  // The size flag is set here and leaves no trace, because it applies to memory-backed volumes
  // only.
  EXPECT_EQ(SecretsVolumeCreateArgs("v", false, true), (std::vector<std::string>{"volume", "create", "v"}));
  EXPECT_EQ(SecretsVolumeCreateArgs("v", true, true),
            (std::vector<std::string>{"volume", "create", "--driver", "local", "--opt", "type=tmpfs", "--opt",
                                      "device=tmpfs", "--opt", "o=size=10m", "v"}));
  EXPECT_EQ(SecretsVolumeCreateArgs("v", true, false),
            (std::vector<std::string>{"volume", "create", "--driver", "local", "--opt", "type=tmpfs", "--opt",
                                      "device=tmpfs", "v"}));
  // The agent's labels, the prunable one too: a secrets volume is the attempt's alone.
  EXPECT_EQ(SecretsVolumeCreateArgs("v", true, false, "0123456789ab"),
            (std::vector<std::string>{"volume", "create", "--label", "io.pellora.agent=0123456789ab", "--label",
                                      "io.pellora.agent.prunable=0123456789ab", "--driver", "local", "--opt",
                                      "type=tmpfs", "--opt", "device=tmpfs", "v"}));
  EXPECT_EQ(SecretsVolumeCreateArgs("v", false, true, "0123456789ab"),
            (std::vector<std::string>{"volume", "create", "--label", "io.pellora.agent=0123456789ab", "--label",
                                      "io.pellora.agent.prunable=0123456789ab", "v"}));
}

TEST(EngineRefusedSizeOption, Table) {
  EXPECT_TRUE(engineRefusedSizeOption(
      "exit status 125: Error: volume options size and inodes not supported. Filesystem does not support Project Quota"));
  EXPECT_TRUE(engineRefusedSizeOption(
      "exit status 1: Error response from daemon: volume options size and inodes not supported. Filesystem does not "
      "support Project Quota"));
  // Failures that must not lead to a second create without the size cap: a name clash and a
  // cancelled context.
  EXPECT_FALSE(engineRefusedSizeOption("exit status 125: Error: volume with name v already exists"));
  EXPECT_FALSE(engineRefusedSizeOption("context canceled"));
}

// Extracts the archive with a real tar and returns name -> (content, mode).
std::map<std::string, std::pair<std::string, unsigned>> extract(const std::string& archive, const char* tool) {
  testsupport::TempDir dir;
  ProcessOptions po;
  po.argv = {tool};
  // busybox takes the applet's name as its first argument.
  if (std::string(tool) == "busybox") po.argv.push_back("tar");
  for (const char* a : {"-x", "-f", "-", "-C"}) po.argv.push_back(a);
  po.argv.push_back(dir.str());
  po.stdin_data = archive;
  ProcessResult r = RunProcess(Context::Background(), po);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->Text() : "") << r.stderr_data;
  std::map<std::string, std::pair<std::string, unsigned>> out;
  // Reads the top level only, so a name that had made a subdirectory would be missing under its
  // expected file name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    struct stat st;
    ::stat(e.path().c_str(), &st);
    out[e.path().filename().string()] = {ss.str(), static_cast<unsigned>(st.st_mode & 07777)};
  }
  return out;
}

TEST(BuildSecretsArchive, HostileNamesAndValuesStayData) {
  // 180 bytes is past the 100-byte name field, so this secret goes through the long-name entry,
  // which both tools have to understand.
  const std::string long_name(180, 'n');
  const std::map<std::string, std::string> secrets = {
      {"API_TOKEN", "s3cr3t"},
      {"quote'\"name", "v1"},
      {"$(touch /tmp/pwned)", "v2"},
      {"with space", "v3"},
      {"new\nline", "v4"},
      {"a/b", "v5"},
      {"marker", "first\nTARV_SECRET_EOF\nrm -rf /\nlast"},
      {"binary", std::string("a\0b\xff", 4)},
      {"trailing", "ends with newline\n"},
      {"empty", ""},
      {long_name, "long"},
      {"big", std::string(5000, 'z')},
  };
  auto archive = BuildSecretsArchive(secrets, SysTime(std::chrono::seconds(1767323045)));
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->size() % 512, 0u);
  for (const char* tool : {"tar", "busybox"}) {
    auto files = extract(*archive, tool);
    // An equal count shows that no name was lost or merged with another, and that nothing extra
    // was unpacked.
    ASSERT_EQ(files.size(), secrets.size()) << tool;
    for (const auto& [name, value] : secrets) {
      auto it = files.find(sanitizeSecretName(name));
      ASSERT_NE(it, files.end()) << tool << " " << name;
      // The added newline comes on top of the value's own: "trailing" ends in two, and "empty" is
      // a file holding just one.
      EXPECT_EQ(it->second.first, value + "\n") << tool << " " << name;
      EXPECT_EQ(it->second.second, 0400u) << tool << " " << name;
    }
  }
}

TEST(BuildSecretsArchive, BadNameFailsWithoutValue) {
  auto archive = BuildSecretsArchive({{".", "hunter2"}}, SysTime{});
  ASSERT_FALSE(archive);
  // The whole text is compared, so the value "hunter2" cannot have slipped into the error.
  EXPECT_EQ(archive.error().Text(), "invalid secret name \".\"");
  EXPECT_FALSE(BuildSecretsArchive({{"", "x"}}, SysTime{}));
}

TEST(SecretsWriterScript, IsFixedText) {
  // Nothing secret-derived ever reaches the shell text.
  EXPECT_STREQ(kSecretsWriterScript,
               "set -e\numask 077\ntar -x -f - -C /secrets\nfind /secrets -type f -exec chmod 0400 {} +\n");
}

TEST(CreateSecretsVolume, CancelledCreateRemovesWhatItMayHaveMade) {
  // A fake engine that records its calls and hangs in "volume create" until it is killed.
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pxsecrets-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string calls = (dir / "calls").string();
  const std::string bin = (dir / "engine").string();
  {
    // The block closes the stream before the script is started; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream f(bin);
    // The call is recorded before the hang, so even a killed create leaves its line. exec puts
    // sleep in the shell's place, so the kill ends the sleep itself and not just a shell around
    // it.
    f << "#!/bin/sh\necho \"$*\" >> '" << calls << "'\n"
      << "if [ \"$1 $2\" = 'volume create' ]; then exec sleep 30; fi\n";
  }
  fs::permissions(bin, fs::perms::owner_all);
  PodmanExecutor p(bin, false);
  // 300 ms against a 30-second sleep, so the context runs out during the create. The removal
  // expected below can still run because it has a context of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  CancelOnExit guard(cancel);
  Status st = p.CreateSecretsVolume(ctx, "px-secrets-test", {{"TOKEN", "hunter2"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().Text(), "create secrets volume: ")) << st.error().Text();
  std::ifstream in(calls);
  std::stringstream ss;
  ss << in.rdbuf();
  // Not forced: Podman's -f would remove any container using the volume as well.
  EXPECT_NE(ss.str().find("volume rm px-secrets-test\n"), std::string::npos) << ss.str();
  // No pull among the calls means that the method stopped at the failed create.
  EXPECT_EQ(ss.str().find("pull"), std::string::npos) << ss.str();
  EXPECT_EQ(ss.str().find("hunter2"), std::string::npos) << ss.str();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pellora::runner
