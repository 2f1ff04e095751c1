/*
 * Runs the Firebase and workload-identity token sources against local HTTP servers that replay
 * scripted answers and record what they were sent. A typical test queues answers by path, builds a
 * source from the fixture's options, asks for a token, then checks the token, the recorded
 * requests and the log text. Token lifetimes follow a fake clock moved by hand, while answer
 * delays and context deadlines pass in real time. The two kinds of source are also chained, with
 * the ID token of the first becoming the subject token that the second exchanges.
 */
#include "runner/signals/credentials.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/json.h"
#include "base/peer_time.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "support/wait.h"

namespace pellora::runner {
namespace {

constexpr const char* kKey = "API-KEY-77";
// This is 2027-01-15T08:00:00Z, so the "2027-01-15T09:00:00Z" expiry used in the impersonation
// answers lies exactly one hour ahead. Changing it means changing those strings too.
const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));

struct Answer {
  int status = 200;
  std::string body;
  // Slept in real time by the handler thread; advancing the FakeClock does not shorten it.
  Duration delay{0};
};

// Fake Identity Toolkit and Secure Token services: answers are taken from per-path queues (the
// last one repeats), requests are recorded.
class FakeGoogle {
 public:
  // `path` holds the queue key, which for the wildcard route is just "generate"; the path really
  // requested is in `target`. `query` is rebuilt from the parsed parameters with an "&" after each
  // one, so a single parameter reads "key=...&".
  struct Seen {
    std::string path, query, content_type, authorization, body, target;
  };

  FakeGoogle() {
    // Keys of the answer queues and the routes (path, or prefix ending in "*") they serve.
    const std::pair<const char*, const char*> routes[] = {
        {"/v1/accounts:signInWithCustomToken", "/v1/accounts:signInWithCustomToken"},
        {"/v1/token", "/v1/token"},
        {"generate", "/v1/projects/-/serviceAccounts/*"}};
    for (auto [path, pattern] : routes) {
      // The lambda copies `path`, a pointer to a string literal, so it stays valid after the local
      // `routes` array is gone.
      srv_.Handle("POST", pattern, [this, path](const ServerRequest& req, ServerResponse& res) {
        Answer a;
        {
          // The lock covers recording and choosing the answer but not the delay below. A test can
          // therefore see a slow request through Requests() while its answer is still pending, and
          // slow answers do not hold up other requests.
          std::lock_guard l(mu_);
          std::string q;
          for (const auto& [k, v] : req.params) q += k + "=" + v + "&";
          seen_.push_back({path, q, req.Header("Content-Type"), req.Header("Authorization"),
                           req.body, req.target});
          auto& qa = answers_[path];
          // A path that a test forgot to queue for shows up as a 500 with this text instead of a
          // hang or a crash.
          if (qa.empty()) {
            a = {500, "no answer configured"};
          } else {
            a = qa.front();
            // The last answer stays in the queue. With A and B queued, the first request gets A
            // and the second and later ones get B, so extra requests are still answered and have
            // to be caught by counting them.
            if (qa.size() > 1) qa.pop_front();
          }
        }
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        res.status = a.status;
        res.SetContent(a.body, "application/json");
      });
    }
    // Non-fatal checks, because the ASSERT macros return from the enclosing function and cannot be
    // used in a constructor.
    EXPECT_TRUE(srv_.Listen());
    EXPECT_TRUE(srv_.Start());
  }

  std::string URL() const { return "http://" + srv_.Addr(); }
  void Queue(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path].push_back(std::move(a));
  }
  // Returns a copy made under the lock, so the caller can inspect it while handlers go on
  // recording. An empty path selects the requests of every route.
  std::vector<Seen> Requests(const std::string& path = "") const {
    std::lock_guard l(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (path.empty() || s.path == path) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Seen> seen_;
  // Declared last so that it is destroyed first, before the mutex, queues and records that its
  // handlers use.
  HttpServer srv_;
};

constexpr const char* kCustom = "/v1/accounts:signInWithCustomToken";
constexpr const char* kRefresh = "/v1/token";

// The options it hands out point back into it: the clock by address and the rotation callback
// through `this`. Declare the fixture before the source so that it outlives it.
struct Fixture {
  FakeGoogle g;
  FakeClock clock{kNow};
  std::shared_ptr<MemoryLogWriter> w = std::make_shared<MemoryLogWriter>();
  std::vector<std::string> rotated;
  // Guards `rotated`, since the callback may run on whichever thread carries out the refresh.
  std::mutex rmu;

  FirebaseTokenSourceOptions Options(std::string custom, std::string refresh) {
    FirebaseTokenSourceOptions o;
    o.APIKey = kKey;
    o.CustomToken = std::move(custom);
    o.RefreshToken = std::move(refresh);
    o.clock = &clock;
    o.logger = Logger(w, LogLevel::kDebug);
    o.IdentityToolkitURL = g.URL();
    // The extra slash makes the refresh tests also cover a base URL that ends in one; the route is
    // registered as plain "/v1/token".
    o.SecureTokenURL = g.URL() + "/";
    // The defaults of 500ms and 4s would make the tests that go through several attempts slow.
    o.InitialBackoff = 1ms;
    o.MaxBackoff = 4ms;
    o.OnRefreshToken = [this](const std::string& t) {
      std::lock_guard l(rmu);
      rotated.push_back(t);
    };
    return o;
  }
  std::vector<std::string> Rotated() {
    std::lock_guard l(rmu);
    return rotated;
  }
};

TEST(FirebaseTokenSource, CustomTokenThenCacheThenRefreshExchange) {
  Fixture f;
  f.g.Queue(kCustom, {200, R"({"idToken":"ID-TOKEN-ONE","refreshToken":"REFRESH-ONE","expiresIn":"3600"})"});
  f.g.Queue(kRefresh, {200, R"({"id_token":"ID-TOKEN-TWO","expires_in":"3600"})"});
  // The blanks around the token are deliberate: the request body checked below must carry it
  // trimmed.
  FirebaseTokenSource src(f.Options(" CUSTOM-TOKEN ", ""));

  auto t = src.TokenContext(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ID-TOKEN-ONE");
  EXPECT_EQ(t->TokenType, "Bearer");
  EXPECT_EQ(t->Expiry, kNow + 1h);
  EXPECT_EQ(src.RefreshToken(), "REFRESH-ONE");
  EXPECT_EQ(f.Rotated(), std::vector<std::string>{"REFRESH-ONE"});

  auto reqs = f.g.Requests(kCustom);
  ASSERT_EQ(reqs.size(), 1u);
  // The API key travels in the query, not in the JSON body, which is compared in full below.
  EXPECT_EQ(reqs[0].query, std::string("key=") + kKey + "&");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  auto body = ParseJson(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, Json::parse(R"({"returnSecureToken":true,"token":"CUSTOM-TOKEN"})"));

  // 11 minutes before expiry: cached.
  f.clock.Advance(49min);
  EXPECT_EQ(src.TokenContext(Context::Background()).value().AccessToken, "ID-TOKEN-ONE");
  EXPECT_TRUE(f.g.Requests(kRefresh).empty());

  // 9 minutes before expiry: refreshed with the refresh token; the custom token is spent.
  f.clock.Advance(2min);
  t = src.Token();
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ID-TOKEN-TWO");
  // The lifetime counts from the moment of the refresh, not from the first token: the clock stands
  // at 51 minutes past kNow, so the new expiry is kNow plus 1h51min.
  EXPECT_EQ(t->Expiry, f.clock.Now() + 1h);
  reqs = f.g.Requests(kRefresh);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
  auto form = ParseQuery(reqs[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, (QueryValues{{"grant_type", {"refresh_token"}}, {"refresh_token", {"REFRESH-ONE"}}}));
  // No refresh_token in the answer: the old one stays and the callback is not told again.
  EXPECT_EQ(src.RefreshToken(), "REFRESH-ONE");
  EXPECT_EQ(f.Rotated().size(), 1u);
  EXPECT_EQ(f.g.Requests(kCustom).size(), 1u);

  // Debug records name what happened, never a token or the key.
  std::string logs = f.w->Text();
  EXPECT_NE(logs.find("firebase id token obtained via custom_token"), std::string::npos);
  EXPECT_NE(logs.find("firebase id token refreshed via refresh_token"), std::string::npos);
  // "ID-TOKEN" is a prefix of both ID tokens, so one search covers the first and the second.
  for (const char* secret : {"ID-TOKEN", "REFRESH-ONE", "CUSTOM-TOKEN", kKey}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST(FirebaseTokenSource, ConcurrentCallersShareOneRefresh) {
  Fixture f;
  // The 200ms delay keeps the first refresh open long enough for the other three callers to arrive
  // and join it.
  f.g.Queue(kRefresh, {200, R"({"id_token":"ID-SHARED","refresh_token":"REFRESH-NEW","expires_in":"3600"})", 200ms});
  FirebaseTokenSource src(f.Options("", "REFRESH-OLD"));
  // Pre-filled with a failure, so a task that never stored its result fails the checks below.
  std::vector<Result<OAuthToken>> got(4, Fail("unset"));
  {
    // The inner block closes the group before `got` is read. Each task writes only its own slot,
    // so the vector needs no lock.
    TaskGroup tg;
    for (size_t i = 0; i < got.size(); ++i) {
      tg.Go("tok", [&, i] { got[i] = src.TokenContext(Context::Background()); });
    }
  }
  for (auto& r : got) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->AccessToken, "ID-SHARED");
  }
  // This count is what proves sharing. The fake repeats its last answer, so four separate
  // refreshes would have returned the same token.
  EXPECT_EQ(f.g.Requests(kRefresh).size(), 1u);
  EXPECT_EQ(src.RefreshToken(), "REFRESH-NEW");
  EXPECT_EQ(f.Rotated(), std::vector<std::string>{"REFRESH-NEW"});
  EXPECT_NE(f.w->Text().find("\"rotated\":true"), std::string::npos);
}

TEST(FirebaseTokenSource, WaiterGivesUpWhenItsContextEnds) {
  Fixture f;
  f.g.Queue(kRefresh, {200, R"({"id_token":"ID-SLOW","expires_in":"3600"})", 500ms});
  FirebaseTokenSource src(f.Options("", "REFRESH"));
  TaskGroup tg;
  tg.Go("first", [&] { EXPECT_TRUE(src.TokenContext(Context::Background())); });
  // Once the request is recorded, the first caller's refresh is under way and has 500ms to run.
  // The second call then joins it as a waiter and must leave at its own 20ms deadline.
  ASSERT_TRUE(testsupport::Eventually([&] { return !f.g.Requests(kRefresh).empty(); }));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit guard(cancel);
  auto r = src.TokenContext(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
}

TEST(FirebaseTokenSource, SubjectTokenEndsWithTheExchangeContext) {
  // The service answers only after a second; the exchange's context ends long before.
  Fixture f;
  f.g.Queue(kRefresh, {200, R"({"id_token":"ID-LATE","expires_in":"3600"})", 1s});
  auto src = std::make_shared<FirebaseTokenSource>(f.Options("", "REFRESH"));
  FirebaseSubjectTokenSupplier supplier(src);
  // No other caller is present here, so this call starts the refresh itself, unlike the waiter in
  // the test above, and must still return at its deadline.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  CancelOnExit guard(cancel);
  auto r = supplier.SubjectToken(ctx);
  ASSERT_FALSE(r) << "the late answer was waited for";
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().Text();
}

TEST(FirebaseTokenSource, TerminalExpiryFallsBackToTheCustomToken) {
  Fixture f;
  // With both credentials configured the refresh token is tried first. The marker is found inside
  // the JSON error text, and that ends the refresh token's use, so the custom token is exchanged
  // and brings a new one.
  f.g.Queue(kRefresh, {400, R"({"error":{"message":"INVALID_GRANT: bad"}})"});
  f.g.Queue(kCustom, {200, R"({"idToken":"ID-FROM-CUSTOM","refreshToken":"REFRESH-FRESH","expiresIn":"3600"})"});
  FirebaseTokenSource src(f.Options("CUSTOM", "REFRESH-DEAD"));
  auto t = src.TokenContext(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ID-FROM-CUSTOM");
  EXPECT_EQ(src.RefreshToken(), "REFRESH-FRESH");
  EXPECT_EQ(f.g.Requests(kRefresh).size(), 1u);  // a final answer is not retried
  EXPECT_NE(f.w->Text().find("firebase refresh token terminally expired"), std::string::npos);

  // Without a custom token the typed error comes back unchanged.
  Fixture f2;
  // Plain text with blanks and a newline around it: the marker is recognised without JSON, and
  // Message holds the trimmed body.
  f2.g.Queue(kRefresh, {400, " TOKEN_EXPIRED \n"});
  FirebaseTokenSource only(f2.Options("", "REFRESH-DEAD"));
  auto e = only.TokenContext(Context::Background());
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().Is<FirebaseRefreshExpiredError>());
  EXPECT_EQ(e.error().As<FirebaseRefreshExpiredError>()->Message, "TOKEN_EXPIRED");
  EXPECT_EQ(e.error().Text(), "firebase refresh token expired: TOKEN_EXPIRED");
}

TEST(FirebaseTokenSource, RetriesServerErrorsNotClientErrors) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    size_t posts;
    std::string result;  // token, or error text
  };
  // The "four 503" row pins the attempt limit: a fifth attempt would get the repeated last answer
  // and raise the count to 5. Its error text shows that the last answer is the one reported,
  // trimmed.
  const std::vector<Case> cases = {
      {"503 then 200", {{503, "busy"}, {200, R"({"id_token":"ID-OK"})"}}, 2, "ID-OK"},
      {"429 then 200", {{429, "slow down"}, {200, R"({"id_token":"ID-OK"})"}}, 2, "ID-OK"},
      {"four 503", {{503, "busy 1"}, {503, "busy 2"}, {503, "busy 3"}, {503, " busy 4 "}}, 4,
       "firebase refresh: status 503: busy 4"},
      {"400 is final", {{400, "bad request"}}, 1, "firebase refresh: status 400: bad request"},
      {"empty id_token", {{200, R"({"id_token":""})"}}, 1, "firebase refresh: empty id_token in refresh response"},
      {"undecodable answer", {{200, "<html>"}}, 1, "firebase refresh: decode response: invalid JSON"},
      // The parser's message would quote the cut-off token.
      {"cut-off answer", {{200, R"({"id_token":"LEAKED)"}}, 1, "firebase refresh: decode response: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& a : c.answers) f.g.Queue(kRefresh, a);
    FirebaseTokenSource src(f.Options("", "REFRESH"));
    auto t = src.TokenContext(Context::Background());
    EXPECT_EQ(f.g.Requests(kRefresh).size(), c.posts);
    // An expected result starting with "ID-" marks a row that must succeed; other rows hold the
    // start of the error text.
    if (HasPrefix(c.result, "ID-")) {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(t->AccessToken, c.result);
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(HasPrefix(t.error().Text(), c.result)) << t.error().Text();
      EXPECT_EQ(t.error().Text().find("LEAKED"), std::string::npos);
    }
  }

  // A server that does not answer: network errors, retried, then the last one is returned.
  Fixture f;
  auto o = f.Options("", "REFRESH");
  // Nothing is expected to listen on port 1, so each attempt fails to connect. In the expected
  // error the closing quote follows the path directly, which shows that no query is quoted.
  o.SecureTokenURL = "http://127.0.0.1:1";
  FirebaseTokenSource src(std::move(o));
  auto t = src.TokenContext(Context::Background());
  ASSERT_FALSE(t);
  EXPECT_TRUE(HasPrefix(t.error().Text(), "firebase refresh: Post \"http://127.0.0.1:1/v1/token\"")) << t.error().Text();
  EXPECT_EQ(f.w->Lines().size(), 4u);  // four network-error records (no key in them)
  EXPECT_EQ(f.w->Text().find(kKey), std::string::npos);
}

TEST(FirebaseTokenSource, ExpiryParsing) {
  // Both strings and bare numbers are accepted, and blanks are trimmed. A missing, non-numeric,
  // negative or zero value falls back to one hour.
  const std::vector<std::pair<std::string, Duration>> cases = {
      {R"("expiresIn":"3600")", 1h}, {R"("expiresIn":"120")", 2min}, {R"("expiresIn":" 60 ")", 1min},
      {"", 1h},                      {R"("expiresIn":"abc")", 1h},   {R"("expiresIn":"-5")", 1h},
      {R"("expiresIn":"0")", 1h},    {R"("expiresIn":1800)", 30min},
      {R"("expiresIn":"999999999999")", kMaxTokenLifetime},  // capped, not added to now as is
      {R"("expiresIn":999999999999)", kMaxTokenLifetime},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    Fixture f;
    // The comma is added only when there is a field, giving {"idToken":"ID"} for the empty row and
    // {"idToken":"ID","expiresIn":"120"} for the second-minute one.
    f.g.Queue(kCustom, {200, R"({"idToken":"ID")" + std::string(field.empty() ? "" : ",") + field + "}"});
    FirebaseTokenSource src(f.Options("CUSTOM", ""));
    auto t = src.TokenContext(Context::Background());
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Expiry, kNow + want);
  }
}

TEST(FirebaseTokenSource, FaultyCallbackIsContained) {
  Fixture f;
  f.g.Queue(kCustom, {200, R"({"idToken":"ID","refreshToken":"REFRESH-X"})"});
  auto o = f.Options("CUSTOM", "");
  // By the time the callback throws, the ID token has been obtained, so the failure must cost
  // neither that token nor the stored refresh token; it only leaves a log record with the
  // exception's text.
  o.OnRefreshToken = [](const std::string&) { throw std::runtime_error("disk full"); };
  FirebaseTokenSource src(std::move(o));
  auto t = src.TokenContext(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(src.RefreshToken(), "REFRESH-X");
  auto lines = f.w->Text();
  EXPECT_NE(lines.find(R"("msg":"onRefreshTokenChange panic","recover":"disk full")"), std::string::npos) << lines;
}

TEST(FirebaseTokenSource, NoCredential) {
  Fixture f;
  // A blank custom token counts as none, so the source fails without sending a request.
  FirebaseTokenSource src(f.Options(" ", ""));
  auto t = src.TokenContext(Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "firebase token source: no custom token or refresh token available");
  EXPECT_TRUE(f.g.Requests().empty());
}

TEST(FirebaseTokenSource, ExpiredErrorMarkers) {
  // The mixed spellings show that matching ignores case and finds a marker within longer text.
  for (const char* body : {"TOKEN_EXPIRED", "invalid_grant", "Refresh Token Expired", "USER_DISABLED",
                           "user_not_found", "FIREBASE_ID_TOKEN has been revoked"}) {
    EXPECT_TRUE(isFirebaseTokenExpiredError(body)) << body;
  }
  // A bad API key says nothing about the refresh token, so it must not be taken for a credential
  // that needs a new sign-in.
  EXPECT_FALSE(isFirebaseTokenExpiredError("INVALID_API_KEY"));
  EXPECT_FALSE(isFirebaseTokenExpiredError(""));
}

// ---------------------------------------------------------------------------------------------

constexpr const char* kAudience =
    "//iam.googleapis.com/projects/123456/locations/global/workloadIdentityPools/pool-a/providers/prov-b";

TEST(WIFTokenSource, IncompleteConfig) {
  // The incomplete configuration is reported even though the source is null, and the blank pool is
  // trimmed before the check and in the message.
  auto r = NewWIFTokenSource(Context::Background(), nullptr, "123", " ", "prov", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(WIF config incomplete: project_number="123" pool="" provider="prov")");
}

TEST(WIFTokenSource, ExchangesTheIDTokenAndCachesTheAccessToken) {
  Fixture f;
  f.g.Queue(kCustom, {200, R"({"idToken":"FIREBASE-ID","refreshToken":"R","expiresIn":"3600"})"});
  auto fb = std::make_shared<FirebaseTokenSource>(f.Options("CUSTOM", ""));
  // Both the Firebase refresh and the exchange use /v1/token on the fakes; the exchange has its
  // own server so the two stay apart.
  FakeGoogle sts;
  sts.Queue(kRefresh, {200, R"({"access_token":"ya29.FIRST","issued_token_type":"urn:ietf:params:oauth:token-type:access_token","token_type":"Bearer","expires_in":3600})"});
  sts.Queue(kRefresh, {200, R"({"access_token":"ya29.SECOND","token_type":"Bearer","expires_in":3600})"});
  WIFOptions o;
  // Both sources must read the same clock, or advancing it would age the ID token but not the
  // access token.
  o.clock = &f.clock;
  o.STSURL = sts.URL();
  auto ts = NewWIFTokenSource(Context::Background(), fb, "123456", "pool-a", "prov-b", "", o);
  ASSERT_TRUE(ts) << ts.error().Text();

  auto t = (*ts)->Token(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ya29.FIRST");
  EXPECT_EQ(t->Expiry, kNow + 1h);
  auto reqs = sts.Requests(kRefresh);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
  auto form = ParseQuery(reqs[0].body);
  ASSERT_TRUE(form);
  // With no service-account e-mail the exchange asks for the Pub/Sub scope directly; with one it
  // asks for cloud-platform, as the impersonation test shows.
  EXPECT_EQ(*form, (QueryValues{{"audience", {kAudience}},
                                {"grant_type", {"urn:ietf:params:oauth:grant-type:token-exchange"}},
                                {"requested_token_type", {"urn:ietf:params:oauth:token-type:access_token"}},
                                {"scope", {"https://www.googleapis.com/auth/pubsub"}},
                                {"subject_token", {"FIREBASE-ID"}},
                                {"subject_token_type", {"urn:ietf:params:oauth:token-type:id_token"}}}));

  // Reused until shortly before it expires; the next exchange presents a refreshed ID token.
  f.g.Queue(kRefresh, {200, R"({"id_token":"FIREBASE-ID-2","expires_in":"3600"})"});
  f.clock.Advance(59min);
  EXPECT_EQ((*ts)->Token(Context::Background()).value().AccessToken, "ya29.FIRST");
  EXPECT_EQ(sts.Requests().size(), 1u);
  // At 59 minutes the access token had 60s left, more than the 10s EarlyExpiry. Now 5s remain, so
  // it is exchanged again, and the ID token, far inside its own 10-minute margin, is refreshed
  // first.
  f.clock.Advance(55s);
  t = (*ts)->Token(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ya29.SECOND");
  reqs = sts.Requests(kRefresh);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ParseQuery(reqs[1].body)->at("subject_token"), std::vector<std::string>{"FIREBASE-ID-2"});
}

TEST(TokenAnswers, ExpiryStaysWithinTheTokenLifetime) {
  struct Case {
    std::string body;
    Duration want;  // from kNow
  };
  const std::vector<Case> sts = {
      {R"({"access_token":"T","expires_in":120})", 2min},
      {R"({"access_token":"T","expires_in":"999999999999"})", kMaxTokenLifetime},
      {R"({"access_token":"T","expires_in":999999999999})", kMaxTokenLifetime},
      {R"({"access_token":"T","expires_in":"--9223372036854775808"})", 1h},  // not a number: the default
      {R"({"access_token":"T"})", 1h},
  };
  for (const auto& c : sts) {
    auto t = DecodeSTSTokenAnswer(c.body, kNow);
    ASSERT_TRUE(t) << c.body;
    EXPECT_EQ(t->Expiry, kNow + c.want) << c.body;
  }
  // The year 2261 still parses and is cut to 24 hours, whereas the year 7629 further down is
  // refused outright.
  const std::vector<Case> generated = {
      {R"({"accessToken":"T","expireTime":"2027-01-15T09:00:00Z"})",
       TimeBetween(*ParseRFC3339("2027-01-15T09:00:00Z"), kNow)},
      {R"({"accessToken":"T","expireTime":"1678-01-01T00:00:00Z"})", 0s},  // past: already expired
      {R"({"accessToken":"T","expireTime":"2261-12-31T23:59:59Z"})", kMaxTokenLifetime},
  };
  for (const auto& c : generated) {
    auto t = DecodeGenerateAccessTokenAnswer(c.body, kNow);
    ASSERT_TRUE(t) << c.body;
    EXPECT_EQ(t->Expiry, kNow + c.want) << c.body;
  }
  // Refused: a time beyond what the clock holds, and a cut-off answer (whose parser message would
  // quote the token).
  for (const char* body : {R"({"accessToken":"SECRET","expireTime":"7629-12-15T06:20:53Z"})",
                           R"({"accessToken":"SECRET)"}) {
    auto bad = DecodeGenerateAccessTokenAnswer(body, kNow);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().Text().find("SECRET"), std::string::npos) << bad.error().Text();
  }
  auto cut = DecodeSTSTokenAnswer(R"({"access_token":"SECRET)", kNow);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "sts token exchange: decode response: invalid JSON");
}

TEST(WIFTokenSource, ServiceAccountImpersonationAndRefusals) {
  Fixture f;
  f.g.Queue(kCustom, {200, R"({"idToken":"FIREBASE-ID","expiresIn":"3600"})"});
  auto fb = std::make_shared<FirebaseTokenSource>(f.Options("CUSTOM", ""));
  FakeGoogle google;
  google.Queue(kRefresh, {200, R"({"access_token":"STS-TOKEN","expires_in":3600})"});
  const std::string gen = "generate";
  // The final token takes two calls: the exchange yields STS-TOKEN, which then serves as the
  // bearer credential for the call that issues this one.
  google.Queue(gen, {200, R"({"accessToken":"ya29.IMPERSONATED","expireTime":"2027-01-15T09:00:00Z"})"});
  WIFOptions o;
  o.clock = &f.clock;
  o.STSURL = google.URL();
  o.IAMCredentialsURL = google.URL();
  auto ts = NewWIFTokenSource(Context::Background(), fb, "123456", "pool-a", "prov-b",
                              "runner@proj.iam.gserviceaccount.com", o);
  ASSERT_TRUE(ts);
  auto t = (*ts)->Token(Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "ya29.IMPERSONATED");
  EXPECT_EQ(FormatRFC3339Nano(t->Expiry), "2027-01-15T09:00:00Z");
  auto sreq = google.Requests(kRefresh);
  ASSERT_EQ(sreq.size(), 1u);
  EXPECT_EQ(ParseQuery(sreq[0].body)->at("scope"),
            std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform"});
  auto greq = google.Requests(gen);
  ASSERT_EQ(greq.size(), 1u);
  // Compared through `target` because the wildcard route records only its key. The e-mail's "@"
  // and the ":" before the method name must arrive unescaped.
  EXPECT_EQ(greq[0].target,
            "/v1/projects/-/serviceAccounts/runner@proj.iam.gserviceaccount.com:generateAccessToken");
  EXPECT_EQ(greq[0].authorization, "Bearer STS-TOKEN");
  EXPECT_EQ(*ParseJson(greq[0].body), Json::parse(R"({"scope":["https://www.googleapis.com/auth/pubsub"],"lifetime":"3600s"})"));

  // A refused exchange is an error with the status, found as a typed detail.
  Fixture f2;
  f2.g.Queue(kCustom, {200, R"({"idToken":"FIREBASE-ID"})"});
  auto fb2 = std::make_shared<FirebaseTokenSource>(f2.Options("CUSTOM", ""));
  FakeGoogle refusing;
  refusing.Queue(kRefresh, {403, R"({"error":"access_denied"})"});
  WIFOptions o2;
  o2.STSURL = refusing.URL();
  auto ts2 = NewWIFTokenSource(Context::Background(), fb2, "1", "p", "q", "", o2);
  auto e = (*ts2)->Token(Context::Background());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), R"(sts token exchange: status 403: {"error":"access_denied"})");
  // The typed detail lets a caller act on the status without parsing the message.
  ASSERT_TRUE(e.error().Is<GoogleTokenHTTPError>());
  EXPECT_EQ(e.error().As<GoogleTokenHTTPError>()->Status, 403);
}

}  // namespace
}  // namespace pellora::runner
