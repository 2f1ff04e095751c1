// The shared small helpers: crypto, files, integer parsing, back-off.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>

#include <gtest/gtest.h>

#include "base/backoff.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/peer_time.h"
#include "base/text.h"

namespace pellora {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory, created by mkdtemp, which replaces the XXXXXX in place; that is
// why the template must be a writable string.
struct TmpDir {
  fs::path path;
  TmpDir() {
    std::string t = (fs::temp_directory_path() / "pellora-helpers-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  // The error_code overload reports a failed removal in ec instead of throwing out of a
  // destructor. The 0555 directory of the MakeDirs test is no obstacle: removing an empty
  // directory needs write permission on its parent, not on itself.
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be opened reads as "", so compare the result with non-empty content.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Crypto, SHA256KnownVectors) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Three updates, one of them empty, must give the digest of the joined text: chunk borders leave
  // no trace in the hash.
  SHA256Hasher h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest().value(), SHA256Hex("abc"));

  TmpDir d;
  std::string big(200000, 'x');
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before it is hashed.
  std::ofstream(d / "f", std::ios::binary) << big;
  EXPECT_EQ(SHA256HexOfFile(d / "f").value(), SHA256Hex(big));
  EXPECT_FALSE(SHA256HexOfFile(d / "missing").has_value());
}

TEST(Crypto, RandomHexAndConstantTimeEqual) {
  // Five random bytes make ten hex digits. With 40 random bits, two equal draws are about a one in
  // 10^12 chance.
  auto a = RandomHex(5), b = RandomHex(5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 10u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  // The explicit length 3 is needed: built from the bare literal, the string would end at its
  // leading NUL and be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");

  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret1"));
}

TEST(Files, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
  TmpDir d;
  const std::string p = d / "state.json";
  // Under umask 077 a plain create with 0644 would end up as 0600, so the check below passes only
  // if the mode is set explicitly.
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0644).has_value());
  struct stat first {};
  ASSERT_EQ(::stat(p.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0644u) << "the mode exactly, whatever the umask";
  // Overwrites a 0644 file with 0600 asked for: the new file takes its mode from the call, not
  // from the file it replaces.
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).has_value());
  EXPECT_EQ(Slurp(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old_umask);
  int files = 0;
  for (auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(Files, AtomicWriteFailureKeepsTheOldFile) {
  TmpDir d;
  const std::string p = d / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0600).has_value());
  // The rename cannot replace a non-empty directory: the write fails after the temporary exists.
  const std::string dir_target = d / "dir";
  fs::create_directories(dir_target + "/x");
  EXPECT_FALSE(WriteFileAtomic(dir_target, "new", 0600).has_value());
  // Here the failure comes earlier: the parent directory does not exist, so the temporary file
  // cannot even be created.
  EXPECT_FALSE(WriteFileAtomic(d / "missing/state.json", "new", 0600).has_value());
  EXPECT_EQ(Slurp(p), "old");
  // Counts entries of any type, not just regular files; the iterator does not descend, so dir/x is
  // not counted. A left-over "dir.tmp-..." would make it 3.
  int entries = 0;
  for (auto& e : fs::directory_iterator(d.path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "only state.json and dir";
}

TEST(Files, MakeDirsSetsTheModeOfWhatItCreatesOnly) {
  TmpDir d;
  // The mask 07777 keeps the sticky, setuid and setgid bits, which the 01777 case depends on.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  struct Case {
    const char* name;
    mode_t m;
  };
  // The directories are made with mkdir and then chmod, because mkdir's mode passes through the
  // umask. MakeDirs is then asked for 0755 and must leave each one as it was: mkdir answers
  // EEXIST, stat finds a directory, and the chmod is skipped.
  for (const Case& c : {Case{"private", 0700}, Case{"sticky", 01777}, Case{"readonly", 0555}}) {
    const std::string p = d / c.name;
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.m), 0);
    ASSERT_TRUE(MakeDirs(p, 0755).has_value()) << c.name;
    EXPECT_EQ(mode(p), c.m) << c.name;
  }
  const mode_t old_umask = ::umask(077);
  // The doubled and trailing slashes are deliberate. The prefixes tried end in private, private/x
  // and private/x//y, then the whole path with its final slash, which exists by then and is passed
  // over. The umask 077 would cut 0751 down to 0700 if it took effect.
  const std::string made = d / "private/x//y/";
  auto ok = MakeDirs(made, 0751);
  ::umask(old_umask);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(mode(d / "private"), 0700u);
  EXPECT_EQ(mode(d / "private/x"), 0751u);
  EXPECT_EQ(mode(d / "private/x/y"), 0751u);

  std::ofstream(d / "file") << "x";
  // The error names the regular file in the way, not the "sub" below it: mkdir on "file" fails,
  // stat shows it is no directory, and ENOTDIR is reported for that prefix.
  auto r = MakeDirs(d / "file/sub", 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mkdir " + (d / "file") + ": " + std::strerror(ENOTDIR));
}

TEST(Files, ReadRegularFileRefusesWhatIsNotAPlainSmallFile) {
  TmpDir d;
  std::ofstream(d / "ok") << "{\"a\":1}";
  // One byte over the limit of 100 used below.
  std::ofstream(d / "big") << std::string(101, 'x');
  fs::create_symlink(d / "ok", d / "link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  fs::create_directory(d / "dir");

  EXPECT_EQ(ReadRegularFile(d / "ok", 100).value(), "{\"a\":1}");
  struct Case {
    std::string name;
    std::string want;
  };
  // The link points at "ok", which is readable by itself, so the refusal is due to the link. The
  // fifo and the directory do open; it is the file type check after the open that turns them down.
  for (const Case& c :
       {Case{"link", "is a symbolic link"}, Case{"fifo", "is not a regular file"}, Case{"dir", "is not a regular file"},
        Case{"big", "is larger than 100 bytes"}, Case{"missing", "No such file"}}) {
    auto r = ReadRegularFile(d / c.name, 100);  // a FIFO without a writer must not block here
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

TEST(ParseInt64, StrictWithOneSignAndRange) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  // Both ends of the 64-bit range are accepted and the next value beyond each is refused rather
  // than wrapped or clamped.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"--9223372036854775808", std::nullopt},  // two signs: never a negated INT64_MIN
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << Quote(c.in);
}

TEST(ParseDouble, DecimalFormsOnly) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
  };
  // Unlike ParseInt64, a leading plus is refused here, though one in the exponent is fine. A value
  // too large for a double, such as 1e309, gives no result instead of infinity.
  const Case cases[] = {
      {"0", 0.0},
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {".5", 0.5},
      {"2.", 2.0},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {"2e+1", 20.0},
      {"12345.67", 12345.67},
      {"1e308", 1e308},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"1,5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"0x1p3", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDouble(c.in), c.want) << Quote(c.in);
}

// A comma decimal point in the process's locale changes nothing.
TEST(ParseDouble, IgnoresTheGlobalLocale) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The new locale owns the facet and deletes it. Both parses run before the old locale is put
  // back, and the checks come after, so a failed check cannot leave the comma in force for later
  // tests.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  const auto dot = ParseDouble("1.5");
  const auto comma = ParseDouble("1,5");
  std::locale::global(previous);
  EXPECT_EQ(dot, 1.5);
  EXPECT_EQ(comma, std::nullopt);
}

TEST(TimeBetween, HeldAtTheEndsInsteadOfOverflowing) {
  const SysTime now{std::chrono::seconds(1'800'000'000)};
  EXPECT_EQ(TimeBetween(now, now - 90s), 90s);
  EXPECT_EQ(TimeBetween(now - 90s, now), -90s);
  // The true difference does not fit into Duration, so the result stops at its largest or smallest
  // value, with the sign kept. The last case is over by just one second.
  EXPECT_EQ(TimeBetween(now, SysTime::min()), Duration::max());
  EXPECT_EQ(TimeBetween(SysTime::min(), now), Duration::min());
  EXPECT_EQ(TimeBetween(SysTime::max(), SysTime{} - 1s), Duration::max());
}

TEST(Backoff, DoublesToTheCeilingResetsAndClampsRequests) {
  Backoff b(1s, 5s);
  EXPECT_EQ(b.Next(), 1s);
  EXPECT_EQ(b.Next(), 2s);
  EXPECT_EQ(b.Next(), 4s);
  EXPECT_EQ(b.Next(), 5s);
  EXPECT_EQ(b.Next(), 5s);
  b.Reset();
  EXPECT_EQ(b.Peek(), 1s);

  // The step underneath runs 30, 60, 120, 240, 300 whatever is returned. The requests for 1s and
  // 900s replace the second and third results only, so the fourth call gives 240s.
  Backoff r(30s, 300s);
  EXPECT_EQ(r.Next(std::nullopt, 5s), 30s);
  EXPECT_EQ(r.Next(1s, 5s), 5s);      // too short: held to the floor
  EXPECT_EQ(r.Next(900s, 5s), 300s);  // too long: held to the ceiling
  EXPECT_EQ(r.Next(0s, 5s), 240s);    // none asked: the doubling went on underneath
  EXPECT_EQ(r.Next(), 300s);

  Backoff huge(1h, Duration::max());  // doubling never overflows
  // The last step would be 2^79 hours, beyond any 64-bit tick count; a wrapped value could show up
  // as zero or negative.
  for (int i = 0; i < 80; ++i) EXPECT_GT(huge.Next(), Duration::zero());
}

}  // namespace
}  // namespace pellora
