/*
 * Exercises path normalising, tree collection, hashing, header building and uploads against real
 * temporary directories and loopback HTTP servers. The collection tests lay out files, links and
 * special nodes, then compare the returned list or the error text. UploadServer keeps the last
 * request for the PutFile tests, while ObjectStore scripts successive connections for the slow and
 * failing uploads. Both guard their records with a mutex, and the tests read them after the upload
 * call has returned. Retry waits are captured through on_retry, so back-off is compared by value.
 */
#include "runner/container/artifacts.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/task_group.h"
#include "base/text.h"
#include "support/engine_env.h"
#include "support/raw_http_server.h"

namespace pellora::runner {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The temporary stream is flushed and closed at the end of the statement, so the file has its full
// content before the caller goes on. Empty data still creates an empty file.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(NormalizeArtifactPath, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: error
    std::string err;
  };
  // The order of steps decides these results: trim, turn backslashes into slashes, drop one
  // leading slash, clean, then check. "\\host\share" becomes "//host/share", then "/host/share",
  // which is still rooted and so refused. The length limit applies to the cleaned path: "./" plus
  // 512 bytes is 514 on input but 512 after cleaning, and passes.
  const Case cases[] = {
      {"a.txt", "a.txt", ""},
      {"./a//b/../c.txt", "a/c.txt", ""},
      {"dir\\sub\\file.bin", "dir/sub/file.bin", ""},
      {"  padded/name.txt \n", "padded/name.txt", ""},
      {"/leading/slash.txt", "leading/slash.txt", ""},
      {"a/./b/", "a/b", ""},
      {"", "", "empty path"},
      {" \t\n", "", "empty path"},
      {".", "", "invalid path"},
      {"/", "", "invalid path"},
      {"a/..", "", "invalid path"},
      {"..", "", "path escapes artifact root"},
      {"../x", "", "path escapes artifact root"},
      {"a/../../x", "", "path escapes artifact root"},
      {"..\\..\\etc\\passwd", "", "path escapes artifact root"},
      {"/../x", "", "path escapes artifact root"},
      // Only one leading slash is removed; what stays rooted is no relative path.
      {"//etc/passwd", "", "path escapes artifact root"},
      {"\\\\host\\share", "", "path escapes artifact root"},
      {std::string("a\0b", 3), "", "path contains NUL byte"},
      {std::string(512, 'x'), std::string(512, 'x'), ""},
      {std::string(513, 'x'), "", "path too long"},
      {"./" + std::string(512, 'x'), std::string(512, 'x'), ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeArtifactPath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

// The root is examined with lstat, which reports a link as a link and not as the directory it
// points to. That is what separates the two link cases from the plain directory cases.
TEST(FindArtifactsRoot, Shapes) {
  TempDir t;
  EXPECT_EQ(findArtifactsRoot(""), "");
  EXPECT_EQ(findArtifactsRoot((t / "missing").string()), "");
  WriteFile(t / "file", "x");
  EXPECT_EQ(findArtifactsRoot((t / "file").string()), "");

  fs::create_directories(t / "flat");
  EXPECT_EQ(findArtifactsRoot((t / "flat").string()), (t / "flat").string());

  fs::create_directories(t / "nested" / "tarv_artifacts");
  EXPECT_EQ(findArtifactsRoot((t / "nested").string()), (t / "nested" / "tarv_artifacts").string());

  // A "tarv_artifacts" that is a file, or a link to a directory, is not the root.
  WriteFile(t / "withfile" / "tarv_artifacts", "x");
  EXPECT_EQ(findArtifactsRoot((t / "withfile").string()), (t / "withfile").string());
  fs::create_directories(t / "withlink");
  // Here the link is the sub-directory, so the search falls back to the parent directory instead
  // of failing. Compare the last case, where the given directory is itself a link and the result
  // is empty.
  fs::create_directory_symlink(t / "flat", t / "withlink" / "tarv_artifacts");
  EXPECT_EQ(findArtifactsRoot((t / "withlink").string()), (t / "withlink").string());
  // The directory itself being a link is refused.
  fs::create_directory_symlink(t / "flat", t / "dirlink");
  EXPECT_EQ(findArtifactsRoot((t / "dirlink").string()), "");
}

TEST(CollectArtifacts, WalksRegularFilesInLexicalOrder) {
  TempDir t;
  fs::path root = t / "artifacts" / "tarv_artifacts";
  WriteFile(root / "b.txt", "hello\n");
  WriteFile(root / "a" / "z.html", "<html><body>x</body></html>");
  // The explicit length of 10 keeps the two trailing NUL bytes, at which a plain C string would
  // end; SizeBytes is compared with the same 10 below.
  WriteFile(root / "a" / "b" / "img.png", std::string("\x89PNG\x0d\x0a\x1a\x0a\x00\x00", 10));
  WriteFile(root / "empty.dat", "");
  fs::create_directories(root / "emptydir");
  // Beside the sub-directory: not collected.
  WriteFile(t / "artifacts" / "outside.txt", "x");
  // Links (to a file inside and to a secret outside), a pipe and a socket are skipped.
  WriteFile(t / "secret.txt", "top secret");
  fs::create_symlink(t / "secret.txt", root / "link-out.txt");
  fs::create_symlink(root / "b.txt", root / "link-in.txt");
  // This link points at the temporary directory that contains the root, so following it would lead
  // back into the same tree again and again, and to the secret file as well.
  fs::create_directory_symlink(t.path(), root / "linkdir");
  // Opening a pipe for reading can block until a writer appears. The walk looks at the type from
  // lstat before it opens an entry, so this one is passed over without an open.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = (root / "sock").string();
  // sun_path is a fixed-size array. A length strictly below its size leaves room for the
  // terminating NUL that the copy of size + 1 bytes includes.
  ASSERT_LT(sp.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto got = CollectArtifacts((t / "artifacts").string());
  ::close(sock);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Four regular files remain; the empty directory adds no entry. Names are sorted within one
  // directory and a sub-directory is walked where its name falls, so "a" with its contents comes
  // before "b.txt", and "a/b/img.png" before "a/z.html".
  ASSERT_EQ(got->size(), 4u);
  const auto& v = *got;
  EXPECT_EQ(v[0].RelPath, "a/b/img.png");
  EXPECT_EQ(v[0].ContentType, "image/png");
  EXPECT_EQ(v[0].SizeBytes, 10);
  EXPECT_EQ(v[0].FullPath, (root / "a" / "b" / "img.png").string());
  EXPECT_EQ(v[1].RelPath, "a/z.html");
  EXPECT_EQ(v[1].ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(v[2].RelPath, "b.txt");
  EXPECT_EQ(v[2].SizeBytes, 6);
  EXPECT_EQ(v[2].ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(v[2].SHA256, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");  // sha256("hello\n")
  EXPECT_EQ(v[3].RelPath, "empty.dat");
  EXPECT_EQ(v[3].SizeBytes, 0);
  EXPECT_EQ(v[3].ContentType, "text/plain; charset=utf-8");
  // The digest of zero bytes: an empty file is still read and hashed like the others.
  EXPECT_EQ(v[3].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A missing directory or an empty name means a task without artifacts, which is a success with no
// entries and not an error.
TEST(CollectArtifacts, NoRootIsAnEmptyList) {
  TempDir t;
  auto got = CollectArtifacts((t / "nothing").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  got = CollectArtifacts("");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(CollectArtifacts, PathLengthLimit) {
  // 512 bytes is fine; 513 fails the whole collection.
  TempDir t;
  std::string d1(200, 'd'), d2(200, 'e');
  // The 402 bytes are two directory names of 200 and their two slashes, which leaves 110 for the
  // file name. The path is split this way because common file systems allow at most 255 bytes in a
  // single name.
  std::string ok_name(512 - 402, 'f');
  WriteFile(t / "ok" / d1 / d2 / ok_name, "x");
  WriteFile(t / "ok" / "small.txt", "x");
  auto got = CollectArtifacts((t / "ok").string());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // The long path comes first because "d" sorts before "small.txt".
  EXPECT_EQ((*got)[0].RelPath.size(), 512u);

  // One byte more gives 513. "a.txt" sorts first and is collected before the long path is met, so
  // the failure below also shows that a partial list is not returned.
  std::string rel = d1 + "/" + d2 + "/" + ok_name + "g";
  WriteFile(t / "long" / "a.txt", "x");
  WriteFile(t / "long" / rel, "x");
  got = CollectArtifacts((t / "long").string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "normalize \"" + rel + "\": path too long");
}

TEST(CollectArtifacts, EscapingNameFailsTheCollection) {
  // A file name whose backslashes read as ".." elements would leave the root.
  TempDir t;
  WriteFile(t / "a.txt", "x");
  // On POSIX a backslash is an ordinary character in a name, so this creates one file directly in
  // the temporary directory. Normalising then reads the name as "../../evil". The error text
  // quotes the name with its backslashes doubled, and the literal below doubles them again.
  WriteFile(t / "..\\..\\evil", "x");
  auto got = CollectArtifacts(t.str());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "normalize \"..\\\\..\\\\evil\": path escapes artifact root");
}

TEST(CollectArtifacts, UnreadableDirectoryAborts) {
  // Permission bits do not stop root from reading, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir t;
  WriteFile(t / "locked" / "a.txt", "x");
  fs::permissions(t / "locked", fs::perms::none);
  auto got = CollectArtifacts(t.str());
  // Access is restored before the assertions, because a failing ASSERT leaves the test at once and
  // would leave the directory locked.
  fs::permissions(t / "locked", fs::perms::owner_all);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("permission denied"), std::string::npos) << got.error().Text();
}

TEST(HashAndContentType, DigestCoversTheWholeFile) {
  TempDir t;
  // The sniffed head is 512 bytes; the digest must cover what follows as well.
  std::string data = std::string(600, 'a') + std::string("\x00\x01", 2);
  WriteFile(t / "f", data);
  auto got = HashAndContentType((t / "f").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ContentType, "text/plain; charset=utf-8");
  // Both files begin with the same 600 bytes and differ in the two bytes that only the first one
  // has after them. A digest taken from the sniffed head alone would be equal for both. The same
  // two bytes do not change the type of the first file, since they lie beyond the head.
  WriteFile(t / "g", std::string(600, 'a'));
  auto other = HashAndContentType((t / "g").string());
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(got->SHA256, other->SHA256);
  EXPECT_EQ(got->SHA256.size(), 64u);

  auto missing = HashAndContentType((t / "nope").string());
  ASSERT_FALSE(missing.has_value());
  // The target is readable, so it is the link itself that makes the open fail.
  fs::create_symlink(t / "g", t / "link");
  EXPECT_FALSE(HashAndContentType((t / "link").string()).has_value()) << "links are not followed";
}

TEST(ApplyUploadHeaders, Table) {
  struct Case {
    const char* desc;
    std::map<std::string, std::string> presigned;
    std::string fallback;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Presigned pairs are trimmed and set first, and the fallback fills in Content-Type only if it
  // is still unset. The fallback is trimmed merely to see whether it is blank and is then set as
  // given, hence the spaces kept in " text/plain ". A pair that is refused is dropped alone,
  // without an error.
  const Case cases[] = {
      {"fallback when none", {}, "image/png", {{"Content-Type", "image/png"}}},
      {"presigned content type wins",
       {{"content-type", "application/x-custom"}},
       "image/png",
       {{"Content-Type", "application/x-custom"}}},
      {"canonical names, trimmed",
       {{" x-goog-meta-foo ", " bar "}},
       "text/plain",
       {{"X-Goog-Meta-Foo", "bar"}, {"Content-Type", "text/plain"}}},
      {"blank value not sent", {{"X-Empty", "  "}}, "", {}},
      {"blank name not sent", {{"  ", "v"}}, "", {}},
      {"blank fallback not set", {}, "  ", {}},
      {"fallback set untrimmed", {}, " text/plain ", {{"Content-Type", " text/plain "}}},
      {"line break in value not sent", {{"X-A", "v\r\nX-Injected: 1"}}, "", {}},
      {"non-token name not sent", {{"X A", "v"}}, "", {}},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    ApplyUploadHeaders(req, c.presigned, c.fallback);
    EXPECT_EQ(req.headers.All(), c.want) << c.desc;
  }
  HttpRequest req;
  req.headers.Set("X-Amz-Acl", "old");
  // The lower-case name is made canonical before it is set, so it replaces the value already there
  // instead of adding a second header; the size of 1 checks that.
  ApplyUploadHeaders(req, {{"x-amz-acl", "private"}}, "");
  EXPECT_EQ(req.headers.Get("X-Amz-Acl"), "private");
  EXPECT_EQ(req.headers.All().size(), 1u);
}

// The first letter and any letter after a hyphen become upper case and the others lower case, so
// "etag" gives "Etag" and not "ETag". A space is no token byte, so "bad name" comes back
// unchanged.
TEST(CanonicalHeaderKey, Table) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-GOOG-META"), "X-Goog-Meta");
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

// A loopback upload target recording what it received.
class UploadServer {
 public:
  struct Received {
    std::string method, body, content_type, content_length, custom;
    bool has_content_length = false;
  };

  // The handler and the test share got_, so the handler fills it under mu_. A later request
  // overwrites the earlier one. The body limit is 256 MiB, far above the 200000 bytes sent here.
  explicit UploadServer(int status = 200, std::string answer = "") {
    srv_.Handle("PUT", "/up",
                [this, status, answer](const ServerRequest& req, ServerResponse& res) {
                  std::lock_guard l(mu_);
                  got_.method = req.method;
                  got_.body = req.body;
                  got_.content_type = req.Header("Content-Type");
                  got_.has_content_length = req.HasHeader("Content-Length");
                  got_.content_length = req.Header("Content-Length");
                  got_.custom = req.Header("X-Goog-Meta-Run");
                  res.status = status;
                  res.SetContent(answer, "text/plain");
                },
                {.max_body_bytes = 256 << 20});
    // EXPECT is used because gtest's ASSERT macros return from the function and do not compile in
    // a constructor.
    EXPECT_TRUE(srv_.Listen());
    EXPECT_TRUE(srv_.Start());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_.Port()) + "/up"; }
  // Returns a copy made under the lock, so the caller can read it without holding mu_.
  Received Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  HttpServer srv_;
  std::mutex mu_;
  Received got_;
};

TEST(PutFile, StreamsTheFileWithItsLengthAndHeaders) {
  TempDir t;
  std::string data(200000, 'z');
  WriteFile(t / "big.txt", data);
  UploadServer srv;
  HttpClientOptions o;
  o.timeout = 60s;
  HttpClient client(o);
  // The presigned name is given in lower case and the type as the fallback, so one request covers
  // both sources of headers along with the streamed body and its announced length.
  auto s = PutFile(Context::Background(), client, srv.URL(), {{"x-goog-meta-run", "r1"}}, "text/plain; charset=utf-8",
                   (t / "big.txt").string(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto got = srv.Got();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(got.content_length, std::to_string(data.size()));
  EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(got.custom, "r1");
}

// For size 0 the upload sets no body reader and announces a length of 0, so the path is not used.
TEST(PutFile, EmptyFileIsNotOpened) {
  TempDir t;
  UploadServer srv;
  HttpClient client;
  // The path does not exist: a zero size must not even open it.
  auto s = PutFile(Context::Background(), client, srv.URL(), {{"Content-Type", "application/x-fixed"}},
                   "text/plain; charset=utf-8", (t / "missing").string(), 0);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto got = srv.Got();
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.content_length, "0");
  // The presigned type wins over the "text/plain" fallback on the wire too.
  EXPECT_EQ(got.content_type, "application/x-fixed");
}

TEST(PutFile, ErrorStatusCarriesTheStartOfTheBody) {
  TempDir t;
  WriteFile(t / "f", "data");
  std::string doc = "  <Error><Code>AccessDenied</Code>" + std::string(10000, 'x') + "</Error>";
  UploadServer srv(403, doc);
  HttpClient client;
  auto s = PutFile(Context::Background(), client, srv.URL(), {}, "text/plain", (t / "f").string(), 4);
  ASSERT_FALSE(s.has_value());
  // The answer is cut to 8192 bytes first and trimmed afterwards, so the expected text must be
  // built in that order. The two leading spaces count towards the cut, which leaves 8190 bytes;
  // trimming first would keep two more.
  std::string first = std::string(TrimSpace(doc.substr(0, 8192)));
  EXPECT_EQ(s.error().Text(), "upload: status=403 body=\"" + first + "\"");
}

TEST(PutFile, MissingFileAndTransportErrors) {
  TempDir t;
  HttpClient client;
  // The file is opened before the client is used, so the error is about the file although the URL
  // could not be reached either.
  auto s = PutFile(Context::Background(), client, "http://127.0.0.1:9/up", {}, "", (t / "missing").string(), 3);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("no such file"), std::string::npos) << s.error().Text();

  WriteFile(t / "f", "abc");
  // Nothing listens on the discard port of loopback.
  s = PutFile(Context::Background(), client, "http://127.0.0.1:9/up", {}, "", (t / "f").string(), 3);
  ASSERT_FALSE(s.has_value());
}

// ---- uploads that take long or fail: a loopback object store playing each connection

using testsupport::RawHTTPServer;

// Bytes that differ along the file, so a body sent out of order or from the wrong offset shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The first bytes are 0, 7, 14, and without the i / 4093 term the sequence would repeat every
  // 251 bytes, hiding a shift by that distance. The term adds one for each further stretch of 4093
  // bytes, so such a shift changes the data across stretches.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return s;
}

// What a connection does after its head: how much of the body it reads, how fast, and the answer.
enum class Play { kAccept, kStatus, kDrop, kStall };
// kAccept and kStatus run the same code and both answer with status; a default Step therefore
// reads the whole body and answers 200.
struct Step {
  Play play = Play::kAccept;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// At least one step is required, since the last one is looked up as size() - 1. The connection
// handler uses steps_, mu_ and bodies_, so srv_ must stay the last member: it is then built after
// them as well as destroyed before them.
class ObjectStore {
 public:
  // Connection i plays steps[i] (the last step again once they run out); rate 0: full speed.
  explicit ObjectStore(std::vector<Step> steps, size_t bytes_per_second = 0)
      : steps_(std::move(steps)),
        srv_(
            [this, bytes_per_second](RawHTTPServer& s, int fd, int index) {
              // With three steps, connections 0, 1 and 2 play their own and connection 5 plays
              // steps_[2]. A single step thus serves any number of retries.
              const Step& step = steps_[std::min<size_t>(static_cast<size_t>(index), steps_.size() - 1)];
              auto heads = s.ParsedRequests();
              // The head is looked up by connection number, which relies on one request per
              // connection. The announced length tells the handler how much body to expect, as the
              // server itself reads the head only.
              const size_t n =
                  std::strtoull(heads[static_cast<size_t>(index)].Header("Content-Length").c_str(), nullptr, 10);
              switch (step.play) {
                case Play::kStall:
                  // The hold is far longer than the 200 ms stall limit used in the test, so the
                  // client is the one that gives up.
                  s.Hold(60s);  // reads no more; the server's end releases it
                  return;
                case Play::kDrop:
                  (void)s.ReadThrottled(fd, std::min<size_t>(n, 4096));
                  return;  // closed with most of the body unread and no answer
                case Play::kAccept:
                case Play::kStatus: {
                  std::string body = s.ReadThrottled(fd, n, bytes_per_second);
                  {
                    // The lock covers just the append and is released before the reply is sent.
                    // The body is recorded before the answer, so a client that has its answer
                    // finds it in Bodies().
                    std::lock_guard l(mu_);
                    bodies_.push_back(body);
                  }
                  // A client that gave up midway leaves a short body. It is recorded all the same
                  // but gets no answer, so Bodies() may hold partial entries ahead of a complete
                  // one.
                  if (body.size() == n)
                    RawHTTPServer::Reply(fd, step.status, "answer " + std::to_string(step.status), step.headers);
                  return;
                }
              }
            },
            RawHTTPServer::Reads::kHeadOnly) {}
  // The query stands for a presigned signature; the retry test checks that its value does not
  // appear in error texts.
  std::string URL() const { return srv_.URL() + "/bucket/key?X-Sig=secret"; }
  int Connections() const { return srv_.Connections(); }
  // The bodies that connections reading the whole body got, in the order they ended.
  std::vector<std::string> Bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  std::vector<Step> steps_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  RawHTTPServer srv_;  // last: its connections end before the members above go
};

// Keeps the default of three retries and shortens only the delays, to 1, 2 and 4 ms. The callback
// stores the pointer, so the vector must outlive the uploads made with this policy.
UploadRetryPolicy QuickRetries(std::vector<Duration>* waits = nullptr) {
  UploadRetryPolicy p;
  p.first_delay = 1ms;
  p.max_delay = 4ms;
  if (waits != nullptr) p.on_retry = [waits](int, const Error&, Duration d) { waits->push_back(d); };
  return p;
}

TEST(UploadFile, ASlowUplinkThatKeepsMovingIsNotCutOff) {
  // Scaled down from 60 s limits and a transfer of minutes: a limit stands for 750 ms, and the
  // store takes the file at about 16 MB/s, so the whole transfer lasts a few such limits.
  constexpr Duration kLimit = 750ms;
  TempDir t;
  const std::string data = Pattern(24 << 20);
  WriteFile(t / "big.bin", data);
  // 24 MiB at 16 MiB per second takes about 1.5 s, twice the 750 ms limit. The single step serves
  // both uploads below: the first is cut off by a limit on the whole request, the second has a
  // limit on the time without progress and goes through.
  ObjectStore store({Step{}}, 16 << 20);
  const auto size = static_cast<int64_t>(data.size());

  // A whole-request limit cuts it off, however steadily it moves.
  auto whole = PutFile(Context::Background(), HttpClient(HttpClientOptions{.timeout = kLimit}), store.URL(), {}, "",
                       (t / "big.bin").string(), size);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(IsHttpTimeout(whole.error())) << whole.error().Text();

  auto st = UploadFile(Context::Background(), HttpClient(HttpClientOptions{.stall_timeout = kLimit}), store.URL(), {},
                       "", (t / "big.bin").string(), size, QuickRetries());
  ASSERT_TRUE(st) << st.error().Text();
  auto bodies = store.Bodies();
  ASSERT_FALSE(bodies.empty());
  // The last body is the one to compare, because the upload that was cut off may have left a
  // partial one before it. Comparing inside EXPECT_TRUE makes a mismatch print sizes and not the
  // data.
  EXPECT_TRUE(bodies.back() == data) << "received " << bodies.back().size() << " of " << data.size() << " bytes";
}

TEST(UploadFile, RetriesNetworkErrorsTooManyRequestsAndServerErrorsOnly) {
  TempDir t;
  const std::string data = Pattern(1 << 20);
  WriteFile(t / "f.bin", data);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int connections;
    std::string error;  // "" for success, else the start of the error text
    std::string error_end = "";
  };
  const Step drop{Play::kDrop}, stall{Play::kStall}, accept{};
  // The connection count is the number of tries: an answer of 403 or 404 ends after one, while a
  // failure that repeats uses the first try and the three default retries, four in all. In the
  // first case the 503 and the dropped connection cost one retry each, and the third try succeeds.
  const Case cases[] = {
      {"503, a dropped connection, then accepted", {{Play::kStatus, 503}, drop, accept}, 3, ""},
      {"429 then accepted", {{Play::kStatus, 429}, accept}, 2, ""},
      {"403 is final", {{Play::kStatus, 403}}, 1, "upload: status=403 body=\"answer 403\""},
      {"404 is final", {{Play::kStatus, 404}}, 1, "upload: status=404"},
      {"500 every time: the first try and three more",
       {{Play::kStatus, 500}},
       4,
       "upload: status=500 body=\"answer 500\""},
      {"a store that stops reading",
       {stall},
       4,
       "Put \"http://127.0.0.1:",
       "/bucket/key\": timeout: no progress for 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectStore store(c.steps);
    std::vector<Duration> waits;
    auto st = UploadFile(Context::Background(), HttpClient(HttpClientOptions{.stall_timeout = 200ms}), store.URL(), {},
                         "application/octet-stream", (t / "f.bin").string(), static_cast<int64_t>(data.size()),
                         QuickRetries(&waits));
    EXPECT_EQ(store.Connections(), c.connections);
    // on_retry is called before a wait and not after the final try, so there is one wait fewer
    // than there are connections; four tries give three.
    EXPECT_EQ(waits.size(), static_cast<size_t>(c.connections - 1));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      auto bodies = store.Bodies();
      ASSERT_FALSE(bodies.empty());
      EXPECT_TRUE(bodies.back() == data) << "each try sends the file from its start";
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
      // Start and end are matched separately because the server's port lies between them. Cases
      // without an error_end pass here, since any text ends with the empty string.
      EXPECT_TRUE(st.error().Text().ends_with(c.error_end)) << st.error().Text();
      EXPECT_EQ(st.error().Text().find("secret"), std::string::npos) << "the signed query stays out";
    }
  }
  {
    ObjectStore store({accept});
    auto st = UploadFile(Context::Background(), HttpClient(), store.URL(), {}, "", (t / "missing").string(), 3,
                         QuickRetries());
    // The open fails before a request is made, and that failure is marked as not retryable, so the
    // store sees nothing.
    ASSERT_FALSE(st);
    EXPECT_EQ(store.Connections(), 0) << "a file that cannot be opened is not retried";
  }
}

TEST(UploadFile, WaitsWhatRetryAfterAsksAndStopsAtOnceWhenCanceled) {
  TempDir t;
  WriteFile(t / "f", "data");
  ObjectStore store({{Play::kStatus, 429, {{"Retry-After", "7"}}}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<Duration> waits;
  UploadRetryPolicy p;  // production delays: a test that waited them would be seen to hang
  // The callback runs just before the wait, so canceling here makes the 7 s sleep end at once. The
  // upload then returns the context's error and not that of the 429 answer.
  p.on_retry = [&](int, const Error&, Duration d) {
    waits.push_back(d);
    cancel();
  };
  auto st = UploadFile(ctx, HttpClient(), store.URL(), {}, "", (t / "f").string(), 4, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().Text();
  // 7 s is what the server asked for; it is below the default ceiling of 30 s and so is used
  // unchanged.
  EXPECT_EQ(waits, std::vector<Duration>{7s});
  EXPECT_EQ(store.Connections(), 1);

  // Back-off doubles from the first delay up to the ceiling, which also holds a long Retry-After.
  ObjectStore busy({{Play::kStatus, 503, {{"Retry-After", "3600"}}}, {Play::kStatus, 503}});
  UploadRetryPolicy q;
  q.first_delay = 1ms;
  q.max_delay = 3ms;
  std::vector<Duration> seen;
  q.on_retry = [&](int, const Error&, Duration d) { seen.push_back(d); };
  ASSERT_FALSE(UploadFile(Context::Background(), HttpClient(), busy.URL(), {}, "", (t / "f").string(), 4, q));
  // The first answer asks for 3600 s, which the ceiling cuts to 3 ms. The back-off still advances
  // by one step during that wait, so the second wait is the doubled 2 ms and not 1 ms. The third
  // would be 4 ms and is held at 3 ms. The fourth try fails too and ends the upload without a
  // further wait.
  EXPECT_EQ(seen, (std::vector<Duration>{3ms, 2ms, 3ms}));
}

}  // namespace
}  // namespace pellora::runner
