/*
 * Checks cache naming, key resolution, eviction, the hash script and the policy's JSON form
 * without a container engine. The managers get the path of a binary that does not exist, so a
 * result that succeeds shows that no engine command was needed, and a failure shows how the error
 * is wrapped. One test puts a small shell script in the engine's place to play a race between two
 * attempts.
 */
#include "runner/container/cache.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/engine_env.h"

namespace pellora::runner {
namespace {

TEST(CacheNaming, PathKey) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/home/.npm", "home-.npm"},
      {"/root/.cache/pip", "root-.cache-pip"},
      {"relative/dir", "relative-dir"},
      {"//double", "-double"},
      {"/exactly-twenty-chars", "exactly-twenty-chars"},  // 20 after the slash: kept
      // 21 and more: the first 6 bytes of SHA-256("usr-local-share-.cache") in hex.
      {"/usr/local/share/.cache", "ef631069cd84"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeCachePathKey(c.path), c.want) << c.path;
  // Without the leading slash and with "-" for "/", this is 29 characters, over the limit of 20,
  // so 6 hash bytes give 12 hex digits.
  EXPECT_EQ(sanitizeCachePathKey("/a/very/long/path/that/goes/on").size(), 12u);
}

TEST(CacheNaming, VolumeName) {
  EXPECT_EQ(cacheVolumeName("proj", "node", "home-.npm", "0123456789abcdef"),
            "px-cache-proj-node-home-.npm-0123456789abcdef");
  // "/" and ":" become "-", then everything outside [A-Za-z0-9_.-] is dropped.
  EXPECT_EQ(cacheVolumeName("org/proj", "build:step 1+x", "p", "k"), "px-cache-org-proj-build-step1x-p-k");
  // Cleaning works byte by byte, so both bytes of the UTF-8 letter are dropped, as are the tab,
  // the "$" and the quotes.
  EXPECT_EQ(cacheVolumeName("pr\xc3\xb6j", "n\tode", "p$", "k'\""), "px-cache-prj-node-p-k");
  // Empty parts keep their separators: the prefix "px-cache-" is followed by three more dashes.
  EXPECT_EQ(cacheVolumeName("", "", "", ""), "px-cache----");
}

TEST(CacheKeys, PlainExpressionHashesItsTrimmedText) {
  CacheManager m("/nonexistent/docker", nullptr);
  auto k = m.ResolveKeyExpr(Context::Background(), "  npm-linux  ", "");
  ASSERT_TRUE(k.has_value());
  // First 8 bytes of SHA-256("npm-linux").
  EXPECT_EQ(*k, "af7f5e2b39e7edba");
  // Blanks around an expression must not matter, or the same policy written differently would miss
  // its cache.
  EXPECT_EQ(*m.ResolveKeyExpr(Context::Background(), "npm-linux", ""), *k);
  // Not a file hash: it does not end in ")".
  auto other = m.ResolveKeyExpr(Context::Background(), "hashFiles(x) ", "");
  ASSERT_FALSE(other.has_value()) << "trimmed first, so this is a file hash";
  // With no closing parenthesis the text itself is hashed like any plain key: 8 bytes, 16 hex
  // digits, and no workspace needed.
  auto plain = m.ResolveKeyExpr(Context::Background(), "hashFiles(x", "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 16u);
}

TEST(CacheKeys, FileHashNeedsAWorkspace) {
  CacheManager m("/nonexistent/docker", nullptr);
  auto k = m.ResolveKeyExpr(Context::Background(), "hashFiles('**/lock.json')", "");
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Text(), "hashFiles requires a workspace volume");

  // Only file-hash keys and no workspace: nothing resolves, and no engine command is needed.
  CachePolicy p{{"hashFiles('**/lock.json')", "hashFiles(go.sum)"}, {"/root/.cache"}};
  // A key that fails to resolve is skipped, so the error comes only once the list of resolved keys
  // turns out empty.
  auto r = m.ResolveCacheVolumes(Context::Background(), "proj", "node", p, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no cache keys could be resolved");
}

TEST(CacheKeys, EmptyPolicyResolvesToNothing) {
  CacheManager m("/nonexistent/docker", nullptr);
  // Neither list, keys alone and paths alone: each returns before any engine command, so the
  // missing binary goes unnoticed.
  for (const CachePolicy& p : {CachePolicy{}, CachePolicy{{"k"}, {}}, CachePolicy{{}, {"/p"}}}) {
    auto r = m.ResolveCacheVolumes(Context::Background(), "proj", "node", p, "ws");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

TEST(CacheKeys, CreateFailureEndsResolution) {
  // The engine binary is missing: inspection fails (absent) and so does creation.
  CacheManager m("/nonexistent/docker", nullptr);
  CachePolicy p{{"k"}, {"/home/.npm"}};
  auto r = m.ResolveCacheVolumes(Context::Background(), "proj", "node", p, "");
  ASSERT_FALSE(r.has_value());
  // A plain key resolves without the engine, so the expected name can be computed with the same
  // manager.
  std::string name = cacheVolumeName("proj", "node", "home-.npm", *m.ResolveKeyExpr(Context::Background(), "k", ""));
  EXPECT_TRUE(r.error().Text().starts_with("create cache volume " + name + ": ")) << r.error().Text();
}

TEST(CacheKeys, VolumeCreatedMeanwhileIsUsed) {
  // The race between two attempts: the volume is absent at the first inspection, the other
  // attempt creates it, and this create fails because it now exists.
  testsupport::TempDir dir;
  // The state file stands for the volume. The first inspection finds none and exits 1, the create
  // makes it but exits 125, and an inspection after that exits 0.
  const std::string engine = (dir / "engine").string();
  std::ofstream(engine) << "#!/bin/sh\n"
                        << "state='" << (dir / "created").string() << "'\n"
                        << "case \"$1 $2\" in\n"
                        << "  'volume inspect') [ -e \"$state\" ] && exit 0; exit 1 ;;\n"
                        << "  'volume create') : > \"$state\"; echo 'volume already exists' >&2; exit 125 ;;\n"
                        << "esac\n"
                        << "exit 2\n";
  // The temporary stream above is closed at the end of its statement, so the script is complete
  // and no longer open for writing when it is run. A new file has no execute permission until this
  // call.
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  CacheManager m(engine, nullptr);
  CachePolicy p{{"k"}, {"/home/.npm"}};
  auto r = m.ResolveCacheVolumes(Context::Background(), "proj", "node", p, "");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string name = cacheVolumeName("proj", "node", "home-.npm", *m.ResolveKeyExpr(Context::Background(), "k", ""));
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{name, "/home/.npm"}}));
}

TEST(CacheEviction, ListFailureIsWrapped) {
  CacheManager m("/nonexistent/docker", nullptr);
  auto n = m.EvictStale(Context::Background(), 1h);
  ASSERT_TRUE(n.has_value()) << "without an identity nothing is the agent's";
  EXPECT_EQ(*n, 0);
  // With an identity set, the listing is really attempted and fails on the missing binary.
  m.SetAgentIdentity("0123456789ab");
  n = m.EvictStale(Context::Background(), 1h);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Text().starts_with("list cache volumes: ")) << n.error().Text();
}

TEST(CacheScript, PatternIsNeverPartOfTheScript) {
  // Comparing the whole text pins the quoting of "$1", which keeps a pattern one argument to find.
  std::string s = hashFilesScript();
  EXPECT_EQ(s,
            "find /workspace -path \"/workspace/$1\" -type f -print0 | sort -z | xargs -0 -r sha256sum | sha256sum | "
            "cut -d' ' -f1");
}

TEST(CachePolicyJson, ReadAndWrite) {
  auto j = ParseJson(R"({"keys":["a","b"],"paths":["/p"]})");
  ASSERT_TRUE(j.has_value());
  auto p = CachePolicyFromJson(*j);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->Paths, (std::vector<std::string>{"/p"}));
  EXPECT_EQ(DumpJson(CachePolicyToJson(*p)), R"({"keys":["a","b"],"paths":["/p"]})");
  // Empty lists are left out when writing, not written as empty arrays.
  EXPECT_EQ(DumpJson(CachePolicyToJson(CachePolicy{})), "{}");

  // A JSON null reads as an empty policy, not as an error.
  auto empty = CachePolicyFromJson(Json(nullptr));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Keys.empty());

  // Each text is valid JSON of the wrong shape: keys not an array, a path that is not a string,
  // and a document that is not an object. So the refusal comes from the policy reader, not the
  // parser.
  for (const char* bad : {R"({"keys":"a"})", R"({"paths":[1]})", R"([1])"}) {
    auto jb = ParseJson(bad);
    ASSERT_TRUE(jb.has_value());
    EXPECT_FALSE(CachePolicyFromJson(*jb).has_value()) << bad;
  }
}

}  // namespace
}  // namespace pellora::runner
