/*
 * Obtains and caches bearer tokens for Google services: Firebase ID tokens, federated tokens
 * exchanged for those, and default credentials from a key file or the metadata server. Each source
 * puts a SharedTokenFetch before its network calls, which returns the cached token while enough
 * life is left and otherwise lets one caller fetch for all. A miss in the federated cache asks the
 * Firebase source for a subject token, which has its own cache. Decoders reject empty tokens and
 * cap the expiry. The Firebase source's changing credentials, logger and callback are guarded by
 * mu_, which is released before network calls, logging and callbacks.
 */
#include "runner/signals/credentials.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include "base/json.h"
#include "base/peer_time.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/signals/pubsub_client.h"

namespace pellora::runner {

namespace {

// Bounds the memory one answer can take. A JSON answer cut off here no longer parses, so it ends
// as a decode error.
constexpr size_t kMaxAnswerBytes = 65536;
constexpr Duration kRefreshAhead = 600s;  // a cached ID token is renewed 10 minutes before expiry
// Counts the first try too, so one call waits at most three times.
constexpr int kPostAttempts = 4;

// Callers append paths that begin with a slash, so trailing ones are removed first: "base//"
// becomes "base".
std::string TrimBase(const std::string& base) {
  std::string s(TrimSpace(base));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A string field that some endpoints send as a number.
std::string StringOrNumber(const Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Unsigned is tested first because the signed test accepts unsigned values as well, and one
  // above the int64 range would change when read as int64_t. The number 3600 becomes "3600"; a
  // fraction, a bool or null ends as the empty string, like an absent key.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

// Token answers: the parser's message can quote the text it stopped at, which may be the token,
// so it is left out.
Result<Json> DecodeObject(std::string_view body) {
  auto j = ParseJson(body);
  if (!j) return Fail(Error("decode response: invalid JSON"));
  if (!j->is_object()) return Fail(Error("decode response: not a JSON object"));
  return j;
}

// Posts and reads at most 64 KiB of the answer.
Result<HttpResponse> PostLimited(const HttpClient& http, const Context& ctx, const std::string& url,
                                 const std::string& contentType, const std::string& body,
                                 const std::string& bearer = "") {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", contentType);
  // The other callers carry their credential in the body; impersonation is the one that passes a
  // bearer token.
  if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
  req.body = body;
  std::string got;
  // Keeps the start of the answer and drops the rest. With 65000 bytes held, a chunk of 1000 adds
  // 536, and later chunks add nothing.
  req.on_body = [&got](std::string_view chunk) {
    if (got.size() < kMaxAnswerBytes) got.append(chunk.substr(0, kMaxAnswerBytes - got.size()));
    return true;
  };
  auto r = http.Do(ctx, req);
  if (!r) return Fail(r.error());
  r->body = std::move(got);
  return r;
}

// The status travels as a typed detail, so a caller can branch on it without parsing the text.
Error StatusError(int status, std::string_view body) {
  return Error::WithDetail(GoogleTokenHTTPError{status}, fmt::format("status {}: {}", status, TrimSpace(body)));
}

}  // namespace

// DoRefresh recognises this typed detail and may then fall back to the custom token; a plain
// status error stops it instead.
Error MakeFirebaseRefreshExpiredError(std::string message) {
  // Built before the next line moves message away.
  std::string text = "firebase refresh token expired: " + message;
  return Error::WithDetail(FirebaseRefreshExpiredError{std::move(message)}, std::move(text));
}

// The body is lowered before the search, so "INVALID_GRANT" matches "invalid_grant". New markers
// must therefore be written in lower case.
bool isFirebaseTokenExpiredError(std::string_view body) {
  std::string b = ToLower(body);
  for (const char* marker : {"token_expired", "invalid_grant", "refresh token expired",
                             "firebase_id_token has been revoked", "user_disabled", "user_not_found"}) {
    if (b.find(marker) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// FirebaseTokenSource

FirebaseTokenSource::FirebaseTokenSource(FirebaseTokenSourceOptions o)
    : apiKey_(TrimSpace(o.APIKey)),
      http_(std::move(o.Http)),
      clock_(o.clock ? o.clock : &SystemClock::Instance()),
      identityToolkitURL_(TrimBase(o.IdentityToolkitURL)),
      secureTokenURL_(TrimBase(o.SecureTokenURL)),
      initialBackoff_(o.InitialBackoff),
      maxBackoff_(o.MaxBackoff),
      tokenTimeout_(o.TokenTimeout),
      customToken_(TrimSpace(o.CustomToken)),
      refreshToken_(TrimSpace(o.RefreshToken)),
      logger_(std::move(o.logger)),
      onRefreshToken_(std::move(o.OnRefreshToken)) {}

// Takes mu_ itself to copy the logger, then logs without it, so call this only when mu_ is not
// held. Without a logger it does nothing.
void FirebaseTokenSource::debug(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  std::optional<Logger> l;
  {
    std::lock_guard g(mu_);
    l = logger_;
  }
  if (l) l->Debug(msg, attrs);
}

std::string FirebaseTokenSource::RefreshToken() const {
  std::lock_guard g(mu_);
  return refreshToken_;
}

void FirebaseTokenSource::SetLogger(Logger l) {
  std::lock_guard g(mu_);
  logger_ = std::move(l);
}

// StoreRefreshToken calls a copy taken earlier, so the old callback may still run once after this
// returns.
void FirebaseTokenSource::SetOnRefreshTokenChange(std::function<void(const std::string&)> fn) {
  std::lock_guard g(mu_);
  onRefreshToken_ = std::move(fn);
}

Result<OAuthToken> FirebaseTokenSource::Token() { return TokenWithin(Context::Background()); }

// Bounds the whole call, retries and waits included, by tokenTimeout_ or by the parent's own end,
// whichever comes first. The guard cancels the derived context on return.
Result<OAuthToken> FirebaseTokenSource::TokenWithin(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, tokenTimeout_);
  CancelOnExit guard(cancel);
  return TokenContext(ctx);
}

// Returns the cached token, joins a fetch already under way, or starts one. The first caller to
// find no usable token publishes an Inflight record and fetches; later callers wait on that record
// and receive the same result, success or error. The mutex is never held during the fetch or the
// wait.
Result<OAuthToken> SharedTokenFetch::Get(const Context& ctx, SysTime now, Duration ahead, const Fetch& fetch) {
  std::unique_lock l(mu_);
  // The remaining life must exceed ahead: with 600 s ahead, a token with 601 s left is returned
  // and one with exactly 600 s is fetched again.
  if (cached_ && TimeBetween(cached_->Expiry, now) > ahead) return *cached_;
  if (inflight_) {
    // The local shared_ptr keeps the record alive after the fetching caller has reset inflight_.
    auto inf = inflight_;
    l.unlock();
    inf->done.Recv(ctx);
    l.lock();
    // An empty result after the wait means this caller's context ended first, so its own error is
    // returned while the fetch goes on for the others.
    if (inf->result) return *inf->result;
    return Fail(ctx.Err().value_or(ErrCanceled()));
  }
  auto inf = std::make_shared<Inflight>();
  inflight_ = inf;
  l.unlock();

  auto r = fetch(ctx);

  l.lock();
  // A failed fetch leaves the earlier token in place, but this call still returns the error.
  if (r) cached_ = *r;
  // The result must be set before done is closed, or a woken waiter would find it empty and report
  // a cancellation. Resetting inflight_ under the same lock lets the next caller start a new
  // fetch, also after a failure.
  inf->result = r;
  inflight_.reset();
  l.unlock();
  inf->done.Close();
  return r;
}

// Adds no time limit of its own, unlike TokenWithin.
Result<OAuthToken> FirebaseTokenSource::TokenContext(const Context& ctx) {
  return token_.Get(ctx, clock_->Now(), kRefreshAhead, [this](const Context& c) { return DoRefresh(c); });
}

// Tries the refresh token first and the custom token second. Only an expired or revoked refresh
// token leads on to the custom one; a network or server failure is returned at once, which leaves
// the custom token unspent.
Result<OAuthToken> FirebaseTokenSource::DoRefresh(const Context& ctx) {
  std::string refresh, custom;
  {
    // Works on copies, so that mu_ is free during the requests and the setters do not wait for the
    // network.
    std::lock_guard g(mu_);
    refresh = refreshToken_;
    custom = customToken_;
  }
  if (!refresh.empty()) {
    auto r = RefreshIDToken(ctx, refresh);
    if (r) return r;
    if (!r.error().Is<FirebaseRefreshExpiredError>()) return Fail(Wrap(r.error(), "firebase refresh"));
    debug("firebase refresh token terminally expired", {{"error", r.error()}});
    // With nothing to fall back on, the expiry error is passed on unwrapped and the refresh token
    // is kept.
    if (custom.empty()) return r;
    std::lock_guard g(mu_);
    // Clears only the token that was refused; one stored by another thread in the meantime stays.
    if (refreshToken_ == refresh) refreshToken_.clear();
  }
  if (!custom.empty()) {
    auto r = ExchangeCustomToken(ctx, custom);
    if (!r) return Fail(Wrap(r.error(), "firebase custom token exchange"));
    return r;
  }
  return Fail("firebase token source: no custom token or refresh token available");
}

// The answer may bring a new refresh token, which replaces the old one before the ID token is
// returned. An empty id_token fails earlier, so such an answer changes no stored credential.
Result<OAuthToken> FirebaseTokenSource::RefreshIDToken(const Context& ctx, const std::string& refreshToken) {
  std::string form = EncodeQuery({{"grant_type", {"refresh_token"}}, {"refresh_token", {refreshToken}}});
  auto body = PostWithRetry(ctx, secureTokenURL_ + "/v1/token", "application/x-www-form-urlencoded", form);
  if (!body) return Fail(body.error());
  auto j = DecodeObject(*body);
  if (!j) return Fail(j.error());
  std::string idToken = StringOrNumber(*j, "id_token");
  if (TrimSpace(idToken).empty()) return Fail("empty id_token in refresh response");
  OAuthToken t{std::string(TrimSpace(idToken)), "Bearer", ParseExpiry(StringOrNumber(*j, "expires_in"))};
  bool rotated = false;
  StoreRefreshToken(StringOrNumber(*j, "refresh_token"), &rotated);
  debug("firebase id token refreshed via refresh_token", {{"expires_at", t.Expiry}, {"rotated", rotated}});
  return t;
}

// Trades the custom token for an ID token and a refresh token. After a success the custom token is
// dropped, and later renewals use the refresh token.
Result<OAuthToken> FirebaseTokenSource::ExchangeCustomToken(const Context& ctx, const std::string& customToken) {
  OrderedJson req;
  req["returnSecureToken"] = true;
  req["token"] = customToken;
  auto body = PostWithRetry(ctx, identityToolkitURL_ + "/v1/accounts:signInWithCustomToken", "application/json",
                            DumpJson(req));
  if (!body) return Fail(body.error());
  auto j = DecodeObject(*body);
  if (!j) return Fail(j.error());
  std::string idToken = StringOrNumber(*j, "idToken");
  if (TrimSpace(idToken).empty()) return Fail("empty idToken in response");
  OAuthToken t{std::string(TrimSpace(idToken)), "Bearer", ParseExpiry(StringOrNumber(*j, "expiresIn"))};
  {
    std::lock_guard g(mu_);
    // Compared first, so a different custom token is not erased. A failed exchange returns before
    // this point and keeps the token for another try.
    if (customToken_ == customToken) customToken_.clear();
  }
  StoreRefreshToken(StringOrNumber(*j, "refreshToken"));
  debug("firebase id token obtained via custom_token", {{"expires_at", t.Expiry}});
  return t;
}

// Returns the body of a 200 answer. Network errors, 429 and statuses from 500 up are retried with
// growing waits; any other status ends the call at once, because the same request would be refused
// again.
Result<std::string> FirebaseTokenSource::PostWithRetry(const Context& ctx, const std::string& endpoint,
                                                       const std::string& contentType, const std::string& body) {
  // The API key goes into url only; the endpoint attribute logged below is without it.
  const std::string url = endpoint + "?key=" + QueryEscape(apiKey_);
  Backoff backoff(initialBackoff_, maxBackoff_);
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto r = PostLimited(http_, ctx, url, contentType, body);
    if (!r) {
      // A request stopped by its own context is reported as that and not retried.
      if (auto e = ctx.Err()) return Fail(Wrap(*e, "firebase token POST"));
      debug("firebase token POST network error", {{"attempt", attempt}, {"endpoint", endpoint}, {"error", r.error()}});
      last = r.error();
      if (attempt == kPostAttempts) break;
      if (!sleepBackoff(ctx, backoff)) return Fail(Wrap(ctx.Err().value_or(ErrCanceled()), "firebase token POST"));
      continue;
    }
    if (r->status == 200) return std::move(r->body);
    if (r->status < 500 && r->status != 429) {
      // Tells a dead credential, which allows the fallback in DoRefresh, from other refusals such
      // as a malformed request.
      if (isFirebaseTokenExpiredError(r->body)) return Fail(MakeFirebaseRefreshExpiredError(std::string(TrimSpace(r->body))));
      return Fail(StatusError(r->status, r->body));
    }
    last = StatusError(r->status, r->body);
    debug("firebase token POST server error", {{"attempt", attempt}, {"status", r->status}, {"endpoint", endpoint}});
    if (attempt == kPostAttempts) break;
    // When the wait is cut short here, the server's last status is returned, not the cancellation
    // as in the network branch.
    if (!sleepBackoff(ctx, backoff)) return Fail(*last);
  }
  if (last) return Fail(*last);
  return Fail(Errorf("exhausted {} retries", kPostAttempts - 1));
}

// Returns false when the context ends during the wait; the caller must then stop retrying.
bool FirebaseTokenSource::sleepBackoff(const Context& ctx, Backoff& backoff) {
  // Jitter spreads the retries of many agents; it needs no cryptographic source.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const Duration delay = backoff.Next();
  Duration jitter{0};
  // Below 4 ticks a quarter rounds down to zero, so no jitter is drawn. A delay of 1000 ticks
  // gives a wait between 1000 and 1250.
  if (delay.count() >= 4) {
    std::uniform_int_distribution<int64_t> dist(0, delay.count() / 4);
    jitter = Duration(dist(rng));
  }
  return ctx.Sleep(delay + jitter);
}

// Turns a lifetime in seconds into a point in time on the source's clock. Empty, signed,
// non-numeric or zero input counts as one hour: "1800" gives now + 1800 s, while "0" and "-5" give
// now + 3600 s.
SysTime FirebaseTokenSource::ParseExpiry(std::string_view expiresIn) const {
  std::string_view s = TrimSpace(expiresIn);
  int64_t secs = 0;
  // At most 12 digits keeps the sum below 10^12, so the multiplication in the loop cannot overflow
  // int64.
  bool ok = !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    for (char c : s) secs = secs * 10 + (c - '0');
  }
  if (!ok || secs <= 0) secs = 3600;
  return TokenExpiryAfter(clock_->Now(), secs);
}

// Stores a rotated refresh token and tells the callback when it differs from the held one. A blank
// token is ignored and leaves *rotated untouched, so the caller must initialise it.
void FirebaseTokenSource::StoreRefreshToken(const std::string& token, bool* rotated) {
  std::string t(TrimSpace(token));
  if (t.empty()) return;
  bool changed;
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard g(mu_);
    changed = t != refreshToken_;
    refreshToken_ = t;
    // Copied so that it can run without mu_; a callback that calls RefreshToken() or a setter
    // would otherwise wait on the lock held by its own thread.
    cb = onRefreshToken_;
  }
  if (rotated) *rotated = changed;
  if (!changed || !cb) return;
  // The new ID token is already in hand, so an exception from the callback is logged and does not
  // fail the refresh.
  try {
    cb(t);
  } catch (const std::exception& e) {
    debug("onRefreshTokenChange panic", {{"recover", e.what()}});
  } catch (...) {
    debug("onRefreshTokenChange panic", {{"recover", "unknown exception"}});
  }
}

// Goes through TokenWithin, so this step keeps the Firebase time limit even when the caller's
// context allows longer.
Result<std::string> FirebaseSubjectTokenSupplier::SubjectToken(const Context& ctx) {
  auto t = src_->TokenWithin(ctx);
  if (!t) return Fail(t.error());
  return t->AccessToken;
}

// ---------------------------------------------------------------------------------------------
// Workload identity federation

namespace {

constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// Exchanges a Firebase ID token for a Google access token and, when a service-account email is
// set, uses that token to obtain one for the account.
class WIFTokenSource final : public GoogleTokenSource {
 public:
  WIFTokenSource(std::shared_ptr<FirebaseTokenSource> fb, std::string audience, std::string email, WIFOptions o)
      : supplier_(std::move(fb)),
        audience_(std::move(audience)),
        email_(std::move(email)),
        http_(std::move(o.Http)),
        clock_(o.clock ? o.clock : &SystemClock::Instance()),
        stsURL_(TrimBase(o.STSURL)),
        iamURL_(TrimBase(o.IAMCredentialsURL)),
        early_(o.EarlyExpiry) {}

  // A cache in front of the exchange: one exchange in flight, shared by every caller.
  Result<OAuthToken> Token(const Context& ctx) override {
    return token_.Get(ctx, clock_->Now(), early_, [this](const Context& c) { return fetch(c); });
  }

 private:
  // Runs on a cache miss only. Without an email the exchanged token is the final one; with an
  // email it serves just to authorise the impersonation request and is not cached.
  Result<OAuthToken> fetch(const Context& ctx) {
    auto subject = supplier_.SubjectToken(ctx);
    if (!subject) return Fail(Wrap(subject.error(), "get subject token"));
    // Impersonation asks the exchange for cloud-platform and narrows the scope afterwards.
    std::string scope = email_.empty() ? kPubSubScope : kCloudPlatformScope;
    std::string form = EncodeQuery({{"grant_type", {"urn:ietf:params:oauth:grant-type:token-exchange"}},
                                    {"audience", {audience_}},
                                    {"scope", {scope}},
                                    {"requested_token_type", {"urn:ietf:params:oauth:token-type:access_token"}},
                                    {"subject_token", {*subject}},
                                    {"subject_token_type", {"urn:ietf:params:oauth:token-type:id_token"}}});
    auto r = PostLimited(http_, ctx, stsURL_ + "/v1/token", "application/x-www-form-urlencoded", form);
    if (!r) return Fail(Wrap(r.error(), "sts token exchange"));
    // Error bodies are cut to 2048 bytes to keep the message short.
    if (r->status != 200) return Fail(Wrap(StatusError(r->status, r->body.substr(0, 2048)), "sts token exchange"));
    auto t = DecodeSTSTokenAnswer(r->body, clock_->Now());
    if (!t) return Fail(t.error());
    if (email_.empty()) return t;
    return impersonate(ctx, t->AccessToken);
  }

  Result<OAuthToken> impersonate(const Context& ctx, const std::string& stsToken) {
    OrderedJson req;
    // The token handed out carries the Pub/Sub scope alone, although the bearer used to request it
    // has the wider one.
    req["scope"] = OrderedJson::array({kPubSubScope});
    req["lifetime"] = "3600s";
    // The dash stands for any project, since the email already identifies the account. The email
    // is escaped because it becomes part of the path.
    std::string url = iamURL_ + "/v1/projects/-/serviceAccounts/" + PathEscape(email_) + ":generateAccessToken";
    auto r = PostLimited(http_, ctx, url, "application/json", DumpJson(req), stsToken);
    if (!r) return Fail(Wrap(r.error(), "generate access token"));
    if (r->status != 200) return Fail(Wrap(StatusError(r->status, r->body.substr(0, 2048)), "generate access token"));
    return DecodeGenerateAccessTokenAnswer(r->body, clock_->Now());
  }

  FirebaseSubjectTokenSupplier supplier_;
  const std::string audience_, email_;
  const HttpClient http_;
  // Not owned: a clock passed in the options must outlive this source.
  const Clock* clock_;
  const std::string stsURL_, iamURL_;
  const Duration early_;

  SharedTokenFetch token_;
};

}  // namespace

// Accepts expires_in as a number or as text and takes one hour when it is missing, unreadable or
// not positive. The time is counted from the now passed in, not from a clock read here.
Result<OAuthToken> DecodeSTSTokenAnswer(std::string_view body, SysTime now) {
  auto j = DecodeObject(body);
  if (!j) return Fail(Wrap(j.error(), "sts token exchange"));
  OAuthToken t;
  t.AccessToken = std::string(TrimSpace(StringOrNumber(*j, "access_token")));
  if (t.AccessToken.empty()) return Fail("sts token exchange: empty access_token in response");
  t.TokenType = "Bearer";
  int64_t secs = JsonInt(*j, "expires_in", 0);
  // The second read covers an answer such as "3599" in quotes.
  if (secs <= 0) {
    std::string s = StringOrNumber(*j, "expires_in");
    secs = ParseInt64(TrimSpace(s)).value_or(0);
  }
  t.Expiry = TokenExpiryAfter(now, secs > 0 ? secs : 3600);
  return t;
}

// This endpoint gives an absolute expireTime instead of a lifetime, and a missing or malformed one
// is an error, with no default. A time already past is raised to now, which leaves no remaining
// life, so the cache will not serve the token again.
Result<OAuthToken> DecodeGenerateAccessTokenAnswer(std::string_view body, SysTime now) {
  auto j = DecodeObject(body);
  if (!j) return Fail(Wrap(j.error(), "generate access token"));
  OAuthToken t;
  t.AccessToken = std::string(TrimSpace(StringOrNumber(*j, "accessToken")));
  if (t.AccessToken.empty()) return Fail("generate access token: empty accessToken in response");
  t.TokenType = "Bearer";
  auto exp = ParseRFC3339(JsonString(*j, "expireTime"));
  if (!exp) return Fail(Wrap(exp.error(), "generate access token: expireTime"));
  // The cache subtracts now from the expiry: a year-1678 claim would overflow that, and one
  // decades ahead would pin the token.
  t.Expiry = std::clamp(*exp, now, now + kMaxTokenLifetime);
  return t;
}

Result<std::shared_ptr<GoogleTokenSource>> NewWIFTokenSource(const Context&, std::shared_ptr<FirebaseTokenSource> firebase,
                                                             const std::string& projectNumber,
                                                             const std::string& poolID,
                                                             const std::string& providerID,
                                                             const std::string& serviceAccountEmail, WIFOptions opts) {
  // Blank values are caught after trimming, before they could produce an audience with empty
  // segments. The error quotes all three, which shows which one is missing.
  std::string project(TrimSpace(projectNumber)), pool(TrimSpace(poolID)), provider(TrimSpace(providerID));
  if (project.empty() || pool.empty() || provider.empty()) {
    return Fail(Errorf("WIF config incomplete: project_number={} pool={} provider={}", Quote(project), Quote(pool),
                       Quote(provider)));
  }
  if (!firebase) return Fail("create WIF token source: firebase token source is required");
  std::string audience = fmt::format(
      "//iam.googleapis.com/projects/{}/locations/global/workloadIdentityPools/{}/providers/{}", project, pool,
      provider);
  // No request is made here; wrong settings that are not blank show up at the first Token() call.
  std::shared_ptr<GoogleTokenSource> ts = std::make_shared<WIFTokenSource>(
      std::move(firebase), std::move(audience), std::string(TrimSpace(serviceAccountEmail)), std::move(opts));
  return ts;
}

// ---------------------------------------------------------------------------------------------
// Google default credentials

SysTime TokenExpiryAfter(SysTime now, int64_t seconds) {
  // Clamping before the addition keeps it from overflowing: a negative count gives now itself, and
  // the largest int64 gives now + kMaxTokenLifetime.
  const int64_t max = std::chrono::duration_cast<std::chrono::seconds>(kMaxTokenLifetime).count();
  return now + std::chrono::seconds(std::clamp<int64_t>(seconds, 0, max));
}

namespace {

constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr const char* kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr int64_t kAssertionLifetimeSeconds = 3600;

// JWT parts use the URL-safe alphabet without padding: the bytes FB FF encode to "+/8=" and leave
// here as "-_8".
std::string Base64URL(std::string_view s) {
  std::string b = EncodeBase64(s);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// An encrypted key gets no passphrase (instead of OpenSSL asking on the terminal).
int NoPassphrase(char*, int, int, void*) { return 0; }

// Returns null for text that is not PEM, for an encrypted key and for any key type other than RSA.
// The BIO reads pem in place, so pem must stay alive until parsing is done.
PKey LoadRSAPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  PKey key;
  if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  // OpenSSL keeps errors in a queue per thread; entries left by a failed parse could be taken for
  // the failure of a later, unrelated call.
  ERR_clear_error();
  if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  return key;
}

// Signs input with SHA-256 and RSA and returns the raw signature bytes, not yet encoded. The key
// is parsed again on each call.
Result<std::string> SignRS256(const std::string& pem, std::string_view input) {
  PKey key = LoadRSAPrivateKey(pem);
  if (!key) return Fail("private_key: not an RSA private key in PEM form");
  std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> md(EVP_MD_CTX_new());
  size_t len = 0;
  std::string sig;
  // With a null output buffer the first EVP_DigestSign only reports the size needed; the second
  // call writes the signature.
  bool ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // Trims the buffer to the length written, since the first call reports an upper bound.
    sig.resize(len);
  }
  ERR_clear_error();
  if (!ok) return Fail("sign assertion: RS256 signing failed");
  return sig;
}

// A decimal integer of seconds; values beyond int64 saturate (the expiry caps them anyway).
std::optional<int64_t> SaturatingSeconds(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x", "3599.5" and "+5" are refused. This comes before the
  // range check, which reads the first character and so needs a non-empty string.
  if (s.empty() || p != s.data() + s.size()) return std::nullopt;
  // On overflow from_chars still consumes all digits, so a twenty-digit value passes the check
  // above and lands here.
  if (ec == std::errc::result_out_of_range) {
    return s.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || HasPrefix(host, "127.");
}

}  // namespace

// Shared by the key-file and metadata sources, which add their own prefix to its errors.
Result<OAuthToken> DecodeAccessToken(const HttpResponse& r, const Clock& clock) {
  if (r.status != 200) return Fail(StatusError(r.status, r.body.substr(0, 2048)));
  auto j = ParseJson(r.body);
  // The parser's message can quote the answer, which holds the token: leave it out.
  if (!j || !j->is_object()) return Fail("decode response: not a JSON object");
  OAuthToken t;
  t.AccessToken = std::string(TrimSpace(JsonString(*j, "access_token")));
  if (t.AccessToken.empty()) return Fail("empty access_token in response");
  t.TokenType = "Bearer";
  std::string expiresIn = StringOrNumber(*j, "expires_in");
  // Used when expires_in is absent. A value that is present is taken as it stands, so 0 gives a
  // token that is already due for renewal, where DecodeSTSTokenAnswer would assume an hour.
  int64_t secs = 3600;
  if (!expiresIn.empty()) {
    auto n = SaturatingSeconds(expiresIn);
    if (!n) return Fail("decode response: expires_in is not an integer");
    secs = *n;
  }
  t.Expiry = TokenExpiryAfter(clock.Now(), secs);
  return t;
}

namespace {

// Gets access tokens by sending the key's token endpoint a freshly signed JWT, with no user
// involved.
class ServiceAccountTokenSource final : public GoogleTokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key, GoogleDefaultCredentialsOptions o)
      : key_(std::move(key)), opts_(std::move(o)) {
    // Token(), MakeAssertion() and fetch() use the clock without a null check, so the default is
    // filled in here.
    if (!opts_.clock) opts_.clock = &SystemClock::Instance();
  }

  Result<OAuthToken> Token(const Context& ctx) override {
    return token_.Get(ctx, opts_.clock->Now(), opts_.early_expiry, [this](const Context& c) { return fetch(c); });
  }

 private:
  // Builds a new assertion for every fetch, because each one is valid for a limited time only.
  Result<OAuthToken> fetch(const Context& ctx) {
    auto assertion = MakeAssertion();
    if (!assertion) return Fail(Wrap(assertion.error(), "service account token"));
    std::string form = EncodeQuery({{"assertion", {*assertion}}, {"grant_type", {kJWTBearerGrant}}});
    auto r = PostLimited(opts_.http, ctx, key_.token_uri, "application/x-www-form-urlencoded", form);
    if (!r) return Fail(Wrap(r.error(), "service account token"));
    auto t = DecodeAccessToken(*r, *opts_.clock);
    if (!t) return Fail(Wrap(t.error(), "service account token"));
    return t;
  }

  // Builds header.claims.signature, each part in URL-safe Base64. The signature covers the first
  // two parts and the dot between them exactly as sent, so input must not change after signing.
  Result<std::string> MakeAssertion() const {
    OrderedJson header;
    header["alg"] = "RS256";
    header["typ"] = "JWT";
    // The key ID tells the server which public key to verify with; without one the field is left
    // out instead of sent empty.
    if (!key_.private_key_id.empty()) header["kid"] = key_.private_key_id;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock->Now().time_since_epoch()).count();
    OrderedJson claims;
    claims["iss"] = key_.client_email;
    claims["scope"] = opts_.scope;
    // The audience is the same URI that fetch() posts to; the two must stay equal for the endpoint
    // to accept the assertion.
    claims["aud"] = key_.token_uri;
    claims["iat"] = now;
    // Whole seconds since the epoch: an assertion issued at 1000 expires at 4600.
    claims["exp"] = now + kAssertionLifetimeSeconds;
    std::string input = Base64URL(DumpJson(header)) + "." + Base64URL(DumpJson(claims));
    auto sig = SignRS256(key_.private_key, input);
    if (!sig) return Fail(sig.error());
    return input + "." + Base64URL(*sig);
  }

  const ServiceAccountKey key_;
  GoogleDefaultCredentialsOptions opts_;
  SharedTokenFetch token_;
};

// Asks the metadata server of the Google Cloud machine for the default service account's token, so
// no key is stored locally.
class MetadataTokenSource final : public GoogleTokenSource {
 public:
  explicit MetadataTokenSource(GoogleDefaultCredentialsOptions o) : opts_(std::move(o)) {
    if (!opts_.clock) opts_.clock = &SystemClock::Instance();
    // The environment is read once, at construction; a later change to the variable has no effect
    // on this source. A blank value counts as unset.
    std::string host = opts_.env ? std::string(TrimSpace(opts_.env("GCE_METADATA_HOST").value_or(""))) : "";
    if (host.empty()) host = kMetadataHost;
    url_ = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token?" +
           EncodeQuery({{"scopes", {opts_.scope}}});
  }

  Result<OAuthToken> Token(const Context& ctx) override {
    return token_.Get(ctx, opts_.clock->Now(), opts_.early_expiry, [this](const Context& c) { return fetch(c); });
  }

 private:
  Result<OAuthToken> fetch(const Context& ctx) {
    HttpRequest req;
    req.method = "GET";
    req.url = url_;
    // The metadata server refuses requests without this header.
    req.headers.Set("Metadata-Flavor", "Google");
    std::string got;
    req.on_body = [&got](std::string_view chunk) {
      if (got.size() < kMaxAnswerBytes) got.append(chunk.substr(0, kMaxAnswerBytes - got.size()));
      return true;
    };
    auto r = opts_.http.Do(ctx, req);
    if (!r) return Fail(Wrap(r.error(), "metadata server token"));
    r->body = std::move(got);
    auto t = DecodeAccessToken(*r, *opts_.clock);
    if (!t) return Fail(Wrap(t.error(), "metadata server token"));
    return t;
  }

  GoogleDefaultCredentialsOptions opts_;
  std::string url_;
  SharedTokenFetch token_;
};

// Reads at most kMaxKeyFileBytes of a regular file, without blocking on a FIFO or device.
Result<std::string> ReadKeyFile(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the type check
  // below then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error(std::strerror(errno)));
  std::string out;
  struct stat st{};
  std::optional<Error> err;
  // Checks the open descriptor, not the path, so the file examined is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = Error(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Error("not a regular file");
  } else if (st.st_size > off_t(kMaxKeyFileBytes)) {
    err = Errorf("larger than {} bytes", kMaxKeyFileBytes);
  } else {
    char buf[4096];
    // The size is checked again while reading because the file may grow after fstat. A file of
    // exactly 65536 bytes keeps the loop running until read returns 0 and is accepted; one more
    // byte ends it and gives the error below.
    while (out.size() <= kMaxKeyFileBytes) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is repeated, not treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error(std::strerror(errno));
        break;
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    if (!err && out.size() > kMaxKeyFileBytes) err = Errorf("larger than {} bytes", kMaxKeyFileBytes);
  }
  ::close(fd);
  if (err) return Fail(*err);
  return out;
}

}  // namespace

// Checks everything that can be checked without the network, so a bad key file fails when it is
// loaded and not at the first token request.
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json) {
  auto j = ParseJson(json);
  // The parser's message can quote the file, which holds the private key: leave it out.
  if (!j || !j->is_object()) return Fail("not a JSON object");
  // A field of the wrong type is named in its own error here. Absent and null fields pass and are
  // dealt with below.
  for (const char* k : {"type", "client_email", "private_key", "private_key_id", "token_uri"}) {
    auto it = j->find(k);
    if (it != j->end() && !it->is_null() && !it->is_string()) return Fail(Errorf("{} is not a string", Quote(k)));
  }
  std::string type = JsonString(*j, "type");
  if (type != "service_account") {
    return Fail(Errorf("unsupported credentials type {} (want \"service_account\")", Quote(type)));
  }
  ServiceAccountKey k;
  k.client_email = std::string(TrimSpace(JsonString(*j, "client_email")));
  k.private_key_id = std::string(TrimSpace(JsonString(*j, "private_key_id")));
  // Kept untrimmed, since its line breaks belong to the PEM form; the blank check below trims only
  // a view of it.
  k.private_key = JsonString(*j, "private_key");
  k.token_uri = std::string(TrimSpace(JsonString(*j, "token_uri")));
  if (k.client_email.empty()) return Fail("missing \"client_email\"");
  if (TrimSpace(k.private_key).empty()) return Fail("missing \"private_key\"");
  // The parsed key is discarded: this only proves that SignRS256 will be able to load it.
  if (!LoadRSAPrivateKey(k.private_key)) return Fail("private_key: not an RSA private key in PEM form");
  if (k.token_uri.empty()) k.token_uri = kGoogleOAuthTokenURL;
  // The signed assertion is a credential for an hour: it goes only over TLS, or to this machine.
  auto u = ParseURL(k.token_uri);
  if (!u || u->host.empty() || !(u->scheme == "https" || (u->scheme == "http" && IsLoopbackHost(u->Hostname())))) {
    return Fail(Errorf("token_uri {} is not an https URL", Quote(k.token_uri)));
  }
  return k;
}

std::shared_ptr<GoogleTokenSource> NewServiceAccountTokenSource(ServiceAccountKey key,
                                                                GoogleDefaultCredentialsOptions opts) {
  return std::make_shared<ServiceAccountTokenSource>(std::move(key), std::move(opts));
}

std::shared_ptr<GoogleTokenSource> NewMetadataTokenSource(GoogleDefaultCredentialsOptions opts) {
  return std::make_shared<MetadataTokenSource>(std::move(opts));
}

// Selects the credentials once, from the environment: a key file if one is named, otherwise the
// metadata server.
Result<std::shared_ptr<GoogleTokenSource>> NewGoogleDefaultTokenSource(GoogleDefaultCredentialsOptions opts) {
  std::string path = opts.env ? std::string(TrimSpace(opts.env("GOOGLE_APPLICATION_CREDENTIALS").value_or(""))) : "";
  if (path.empty()) return NewMetadataTokenSource(std::move(opts));
  // Once a path is set, an unreadable or invalid file is an error. There is no fallback to the
  // metadata server, which could silently give the agent another identity.
  auto data = ReadKeyFile(path);
  if (!data) return Fail(Wrap(data.error(), "google default credentials: read " + Quote(path)));
  auto key = ParseServiceAccountKey(*data);
  if (!key) return Fail(Wrap(key.error(), "google default credentials: " + Quote(path)));
  return NewServiceAccountTokenSource(std::move(*key), std::move(opts));
}

}  // namespace pellora::runner
