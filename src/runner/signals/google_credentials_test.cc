// Google default credentials against loopback fakes of the OAuth token endpoint and the metadata
// server.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/signals/credentials.h"
#include "runner/signals/pubsub_client.h"
#include "support/raw_http_server.h"

namespace pellora::runner {
namespace {

using testsupport::RawHTTPServer;
using testsupport::RawRequest;

// Start of the fake clock in whole seconds. The iat and exp claims are compared with kNowSeconds
// and token expiries with kNow, so both constants must name the same instant.
const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));
constexpr int64_t kNowSeconds = 1'800'000'000;

// A fresh RSA key: the PEM of its private half (what a key file holds) and the key itself,
// whose public half checks signatures.
struct RSAKey {
  std::string pem;
  std::shared_ptr<EVP_PKEY> key;
};

// The static makes the key once per process, on the first call, because generating 2048-bit RSA is
// slow. Since KeyJSON writes this key's PEM by default and the tests verify with its EVP_PKEY, a
// signature made from the key file can be checked without reading the file back.
const RSAKey& TestKey() {
  static const RSAKey k = [] {
    RSAKey r;
    r.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), EVP_PKEY_free);
    EXPECT_NE(r.key, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), r.key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    // data points into the BIO's own buffer and has no terminator, so it is copied by length
    // before the BIO is freed on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    r.pem.assign(data, size_t(n));
    return r;
  }();
  return k;
}

// Maps the two URL-specific characters back to the standard alphabet. Padding need not be
// restored, because DecodeBase64 accepts input without it. A failed decode marks the test as
// failed and yields an empty string, so the caller carries on to its own checks.
std::string Base64URLDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto d = DecodeBase64(s);
  EXPECT_TRUE(d) << s;
  return d ? *d : "";
}

// OpenSSL reports a mismatch as 0 and may report other errors as negative values, so only a result
// of exactly 1 counts as verified. The input is the encoded text that was signed, while sig is the
// decoded, raw signature.
bool VerifyRS256(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

struct Answer {
  int status = 200;
  std::string body;
};

// A loopback token endpoint: each queued answer once, then the last one again; records requests.
class FakeTokenServer {
 public:
  // Picks the answer under the lock but writes the reply after releasing it, so Queue is not held
  // up by socket I/O. A request that arrives before anything was queued gets the initial last_, a
  // 500 that names the cause.
  FakeTokenServer()
      : srv_([this](RawHTTPServer&, int fd, int) {
          Answer a;
          {
            std::lock_guard l(mu_);
            // With A and B queued, the first request gets A, the second B, and later ones B again
            // until something new is queued. A surplus request therefore still succeeds, and tests
            // that care about it have to count Requests().
            if (!answers_.empty()) {
              last_ = answers_.front();
              answers_.pop_front();
            }
            a = last_;
          }
          RawHTTPServer::Reply(fd, a.status, a.body, {{"Content-Type", "application/json"}});
        }) {}

  void Queue(Answer a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<RawRequest> Requests() const { return srv_.ParsedRequests(); }
  std::string URL() const { return srv_.URL(); }
  std::string Host() const { return srv_.Host(); }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  Answer last_{500, "no answer queued"};
  RawHTTPServer srv_;  // last: stopped before the queue goes
};

// A complete, valid key file. The tests expect these values back in the assertion: private_key_id
// as the header's kid, client_email as iss and token_uri as aud, so a change here must be made
// there too.
std::string KeyJSON(const std::string& tokenURI, const std::string& pem = TestKey().pem) {
  OrderedJson j;
  j["type"] = "service_account";
  j["project_id"] = "proj";
  j["private_key_id"] = "kid-123";
  j["private_key"] = pem;
  j["client_email"] = "agent@proj.iam.gserviceaccount.com";
  j["token_uri"] = tokenURI;
  return DumpJson(j);
}

// A key file in a directory of its own, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellora-gcred-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, hence the mutable string: after
    // a successful call tmpl holds the real directory name.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The lookup owns its map, so it stays valid after the caller's arguments are gone. A name that is
// not in the map reads as unset, which keeps the variables of the real process out of these tests.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// What one test needs: endpoint, clock and key directory. Options hands out a pointer to the clock
// member, so a token source must not be used after its Fixture is gone. The tests declare the
// Fixture first, and their local sources are destroyed before it.
struct Fixture {
  FakeTokenServer server;
  FakeClock clock{kNow};
  TempDir dir;

  GoogleDefaultCredentialsOptions Options(std::map<std::string, std::string> env) {
    GoogleDefaultCredentialsOptions o;
    o.env = Env(std::move(env));
    o.clock = &clock;
    return o;
  }
  // Builds a source from a good key file whose token_uri leads to the fake server. On failure it
  // records the error and returns null, which is why callers assert on the pointer before using
  // it.
  std::shared_ptr<GoogleTokenSource> ServiceAccount() {
    auto path = dir.Write("key.json", KeyJSON(server.URL() + "/token"));
    auto ts = NewGoogleDefaultTokenSource(Options({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
    EXPECT_TRUE(ts) << ts.error().Text();
    return ts ? *ts : nullptr;
  }
};

TEST(ServiceAccountCredentials, SignedAssertionExchangedAndCached) {
  Fixture f;
  f.server.Queue({200, R"({"access_token":"ya29.SA-1","expires_in":3599,"token_type":"Bearer"})"});
  auto ts = f.ServiceAccount();
  ASSERT_TRUE(ts);
  auto t = ts->Token(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ya29.SA-1");
  EXPECT_EQ(t->TokenType, "Bearer");
  // Expiry counts from the injected clock, not from real time, so it can be compared exactly.
  EXPECT_EQ(t->Expiry, kNow + 3599s);

  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  auto form = ParseQuery(reqs[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["grant_type"], std::vector<std::string>{"urn:ietf:params:oauth:grant-type:jwt-bearer"});
  ASSERT_EQ((*form)["assertion"].size(), 1u);

  // The assertion: header.claims.signature, signed with the key file's private half.
  const std::string jwt = (*form)["assertion"][0];
  // First and last dot. They are equal when there is one dot, and also when there is none, as both
  // are then npos, so the assertion below covers both malformed shapes.
  auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  // The signature covers the encoded text "header.claims", everything before the last dot, and not
  // the decoded JSON.
  EXPECT_TRUE(VerifyRS256(TestKey().key.get(), std::string_view(jwt).substr(0, dot2),
                          Base64URLDecode(jwt.substr(dot2 + 1))));
  // One extra character in the signed text has to break verification. This shows that the check
  // above depends on the input and does not simply accept everything.
  EXPECT_FALSE(VerifyRS256(TestKey().key.get(), jwt.substr(0, dot2) + "x",
                           Base64URLDecode(jwt.substr(dot2 + 1))));
  EXPECT_EQ(jwt.find_first_of("+/="), std::string::npos);  // base64url without padding
  auto header = ParseJson(Base64URLDecode(jwt.substr(0, dot1)));
  // The claims lie strictly between the dots: in "aa.bbb.c" the dots are at 2 and 6, giving start
  // 3 and length 6 - 2 - 1 = 3.
  auto claims = ParseJson(Base64URLDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_TRUE(header && claims);
  // The whole object is compared, so an additional header member fails the test just as a missing
  // one does. The same holds for the claims.
  EXPECT_EQ(*header, Json::parse(R"({"alg":"RS256","typ":"JWT","kid":"kid-123"})"));
  EXPECT_EQ(*claims, Json({{"iss", "agent@proj.iam.gserviceaccount.com"},
                           {"scope", "https://www.googleapis.com/auth/pubsub"},
                           {"aud", f.server.URL() + "/token"},
                           {"iat", kNowSeconds},
                           {"exp", kNowSeconds + 3600}}));

  // Reused until shortly before it expires, then exchanged again with a fresh assertion.
  f.clock.Advance(3599s - 61s);
  ASSERT_TRUE(ts->Token(Context::Background()));
  EXPECT_EQ(f.server.Requests().size(), 1u);
  f.clock.Advance(2s);
  // Here expires_in is a JSON string, where the first answer used a number. Both forms have to be
  // accepted.
  f.server.Queue({200, R"({"access_token":"ya29.SA-2","expires_in":"3600"})"});
  auto t2 = ts->Token(Context::Background());
  ASSERT_TRUE(t2) << t2.error().Text();
  EXPECT_EQ(t2->AccessToken, "ya29.SA-2");
  ASSERT_EQ(f.server.Requests().size(), 2u);
  // The bodies differ because the clock has moved 3540 s, which changes iat and exp and with them
  // the signature. An equal body would mean that the old assertion was sent again.
  EXPECT_NE(f.server.Requests()[1].body, reqs[0].body);
}

// The fake repeats its last answer, so a second exchange would also return "ya29.SHARED" and go
// unnoticed by the ok counter. Only the request count at the end proves the sharing. Wait must
// come before both checks, as the tasks use ts and ok by reference.
TEST(ServiceAccountCredentials, ConcurrentCallersShareOneExchange) {
  Fixture f;
  f.server.Queue({200, R"({"access_token":"ya29.SHARED","expires_in":3600})"});
  auto ts = f.ServiceAccount();
  ASSERT_TRUE(ts);
  TaskGroup tg;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    tg.Go("token", [&] {
      auto t = ts->Token(Context::Background());
      if (t && t->AccessToken == "ya29.SHARED") ok++;
    });
  }
  tg.Wait();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(f.server.Requests().size(), 1u);
}

// Pins the error texts and the typed detail. A non-200 body is quoted in the error, but a 200 body
// may contain a token and must not be. The LEAKED marker in such bodies makes any echo visible.
TEST(ServiceAccountCredentials, TokenEndpointFailures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;
    int http_status;  // 0: no GoogleTokenHTTPError detail
  };
  const std::vector<Case> cases = {
      {"refused", {401, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"},
       R"(service account token: status 401: {"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
       401},
      {"busy", {503, "try later"}, "service account token: status 503: try later", 503},
      {"malformed", {200, R"({"access_token":"ya29.LEAKED)"},
       "service account token: decode response: not a JSON object", 0},
      {"not an object", {200, R"(["ya29.LEAKED"])"}, "service account token: decode response: not a JSON object", 0},
      {"no token", {200, R"({"token_type":"Bearer"})"}, "service account token: empty access_token in response", 0},
      {"bad expiry", {200, R"({"access_token":"ya29.LEAKED","expires_in":"soon"})"},
       "service account token: decode response: expires_in is not an integer", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case, so that no cached token or earlier answer carries over.
    Fixture f;
    f.server.Queue(c.answer);
    auto ts = f.ServiceAccount();
    ASSERT_TRUE(ts);
    auto t = ts->Token(Context::Background());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.error);
    // The detail is present only for a non-200 status. Answers that arrive with 200 but cannot be
    // used carry none, and are therefore counted as 0 here.
    const auto* detail = t.error().As<GoogleTokenHTTPError>();
    EXPECT_EQ(detail ? detail->Status : 0, c.http_status);
    EXPECT_EQ(t.error().Text().find("LEAKED"), std::string::npos);
  }
  // A refused key is final for the Pub/Sub client; a busy endpoint is retried.
  EXPECT_FALSE(IsTransientPubSubError(Error::WithDetail(GoogleTokenHTTPError{401}, "x")));
}

// expires_in comes from outside and is added to a time, so it is limited at both ends: values that
// are too large end at kMaxTokenLifetime and negative ones at the current time. A plausible value
// such as 120 passes through unchanged.
TEST(ServiceAccountCredentials, ExpiryFromThePeerIsRangeChecked) {
  struct Case {
    const char* expires_in;
    SysTime expiry;
  };
  const std::vector<Case> cases = {
      {R"("99999999999999999999999")", kNow + kMaxTokenLifetime},  // beyond int64: saturates
      {"9223372036854775807", kNow + kMaxTokenLifetime},
      {"-5", kNow},  // already expired: used once, never cached
      {"120", kNow + 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    Fixture f;
    // The case text is spliced in as raw JSON, so the first case, with its own quotes, arrives as
    // a string and the others as numbers.
    f.server.Queue({200, std::string(R"({"access_token":"ya29.X","expires_in":)") + c.expires_in + "}"});
    auto ts = f.ServiceAccount();
    ASSERT_TRUE(ts);
    auto t = ts->Token(Context::Background());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Expiry, c.expiry);
  }
  // The most negative int64 is tried directly on the helper. The result must be the start time
  // itself, not a wrapped or earlier one.
  EXPECT_EQ(TokenExpiryAfter(kNow, std::numeric_limits<int64_t>::min()), kNow);
}

TEST(ServiceAccountCredentials, BadKeyFiles) {
  Fixture f;
  const std::string pem = TestKey().pem;
  // Starts from a valid key file and applies one edit, so each case built this way fails for the
  // reason it names and not because of some other field.
  auto keyWith = [&](const std::function<void(OrderedJson&)>& edit) {
    auto j = ParseOrderedJson(KeyJSON("https://oauth2.example/token"));
    edit(*j);
    return DumpJson(*j);
  };
  struct Case {
    const char* name;
    std::string contents;
    std::string error;  // after `google default credentials: "<path>": `
  };
  // The first case is cut off inside the PEM, past its opening line, so the broken file still
  // contains key text that a careless message could repeat. A private_key of only blanks counts as
  // missing, and half a PEM is rejected when the source is created, not at the first token
  // request.
  const std::vector<Case> cases = {
      {"not JSON", "{\"private_key\": \"" + pem.substr(0, 60), "not a JSON object"},
      {"user credentials", keyWith([](OrderedJson& j) { j["type"] = "authorized_user"; }),
       R"(unsupported credentials type "authorized_user" (want "service_account"))"},
      {"no e-mail", keyWith([](OrderedJson& j) { j.erase("client_email"); }), R"(missing "client_email")"},
      {"no key", keyWith([](OrderedJson& j) { j["private_key"] = " "; }), R"(missing "private_key")"},
      {"key of wrong type", keyWith([](OrderedJson& j) { j["private_key"] = 42; }), R"("private_key" is not a string)"},
      {"garbled key", keyWith([&](OrderedJson& j) { j["private_key"] = pem.substr(0, pem.size() / 2); }),
       "private_key: not an RSA private key in PEM form"},
      {"token URI in the clear", keyWith([](OrderedJson& j) { j["token_uri"] = "http://oauth2.example/token"; }),
       R"(token_uri "http://oauth2.example/token" is not an https URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = f.dir.Write("bad.json", c.contents);
    auto ts = NewGoogleDefaultTokenSource(f.Options({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
    ASSERT_FALSE(ts);
    EXPECT_EQ(ts.error().Text(), "google default credentials: " + Quote(path) + ": " + c.error);
    // The search is case-sensitive. It catches the PEM header but not the field name "private_key"
    // or the words "RSA private key", which the expected messages do contain.
    EXPECT_EQ(ts.error().Text().find("PRIVATE KEY"), std::string::npos);
  }

  // Files that cannot be read: missing, a directory, a FIFO (which must not block).
  ::mkfifo(f.dir.Path("fifo").c_str(), 0600);
  // Path("") is the directory itself with a trailing slash. The huge file holds 102400 blanks,
  // above the 65536-byte limit, and is refused for its size before its content matters. Nothing
  // ever writes to the FIFO, so a plain blocking open for reading would hang the test.
  const std::pair<std::string, std::string> unreadable[] = {
      {f.dir.Path("missing.json"), "No such file or directory"},
      {f.dir.Path(""), "not a regular file"},
      {f.dir.Path("fifo"), "not a regular file"},
      {f.dir.Write("huge.json", std::string(100 * 1024, ' ')), "larger than 65536 bytes"},
  };
  for (const auto& [path, why] : unreadable) {
    auto ts = NewGoogleDefaultTokenSource(f.Options({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
    ASSERT_FALSE(ts) << path;
    EXPECT_EQ(ts.error().Text(), "google default credentials: read " + Quote(path) + ": " + why);
  }

  // The missing token URI is Google's; a loopback one may be plain HTTP.
  auto key = ParseServiceAccountKey(keyWith([](OrderedJson& j) { j.erase("token_uri"); }));
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->token_uri, "https://oauth2.googleapis.com/token");
  EXPECT_TRUE(ParseServiceAccountKey(keyWith([](OrderedJson& j) { j["token_uri"] = "http://127.0.0.1:9/t"; })));
}

// No GOOGLE_APPLICATION_CREDENTIALS is set, which selects the metadata server. The host is given
// with blanks around it to check that they are trimmed.
TEST(MetadataCredentials, AsksTheMetadataServerWithItsHeaderAndCaches) {
  Fixture f;
  f.server.Queue({200, R"({"access_token":"ya29.GCE","expires_in":1800,"token_type":"Bearer"})"});
  // Without a key file: the metadata server, at GCE_METADATA_HOST.
  auto ts = NewGoogleDefaultTokenSource(f.Options({{"GCE_METADATA_HOST", " " + f.server.Host() + " "}}));
  ASSERT_TRUE(ts) << ts.error().Text();
  auto t = (*ts)->Token(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ya29.GCE");
  EXPECT_EQ(t->Expiry, kNow + 1800s);
  // Asked again at the same fake time, the source has to answer from its cache, hence the single
  // request below.
  ASSERT_TRUE((*ts)->Token(Context::Background()));
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target,
            "/computeMetadata/v1/instance/service-accounts/default/token"
            "?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fpubsub");
  // The metadata server demands this header. The request carries no Authorization, since this call
  // is what obtains the credential.
  EXPECT_EQ(reqs[0].Header("Metadata-Flavor"), "Google");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");

  f.server.Queue({404, "no service account"});
  // Moves the clock exactly to the expiry, so the cached token can no longer be used. The 404 must
  // come out as an error and not be hidden by returning the old token.
  f.clock.Advance(1800s);
  auto gone = (*ts)->Token(Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "metadata server token: status 404: no service account");
}

// The names the agent reads from its real environment.
TEST(GoogleDefaultCredentials, ProcessEnvironmentNames) {
  // The environment belongs to the whole process, so changes are undone when the test ends, also
  // after a failed assertion. A null value means unset, both in Set and in the saved entries.
  struct RestoreEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void Set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before the change below, because setenv may
      // invalidate the pointer that getenv returned.
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    ~RestoreEnv() {
      // Newest first, because a name can be set twice. GOOGLE_APPLICATION_CREDENTIALS is saved
      // with its original value and then with the absent path. Going backwards ends on the
      // original, while going forwards would leave the absent path in place.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second) {
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
          ::unsetenv(it->first.c_str());
        }
      }
    }
  };
  Fixture f;
  // Declared after the Fixture and so destroyed before it: the variables are restored while the
  // directory and server they refer to still exist.
  RestoreEnv env;
  env.Set("GOOGLE_APPLICATION_CREDENTIALS", f.dir.Path("absent.json").c_str());
  auto bad = DefaultPubSubCredentials();
  ASSERT_FALSE(bad);
  // The path in the message is the proof that the variable was read from the real environment.
  EXPECT_NE(bad.error().Text().find(f.dir.Path("absent.json")), std::string::npos);

  // The key file variable has to go first, so that the metadata server is chosen.
  env.Set("GOOGLE_APPLICATION_CREDENTIALS", nullptr);
  env.Set("GCE_METADATA_HOST", f.server.Host().c_str());
  f.server.Queue({200, R"({"access_token":"ya29.ENV","expires_in":60})"});
  auto ts = DefaultPubSubCredentials();
  ASSERT_TRUE(ts) << ts.error().Text();
  // DefaultPubSubCredentials takes no options and so no fake clock, which is why only the token is
  // checked here and not its expiry.
  auto t = (*ts)->Token(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ya29.ENV");
}

}  // namespace
}  // namespace pellora::runner
