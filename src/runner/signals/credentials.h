#pragma once
// Firebase ID tokens from a custom or refresh token, and Google access tokens for Pub/Sub from
// them through workload identity federation.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/sync.h"
#include "runner/core/config.h"

namespace pellora::runner {

// An OAuth2 token as handed to callers.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;  // "Bearer"
  SysTime Expiry{};
};

// Access tokens for Google APIs; safe for concurrent use.
class GoogleTokenSource {
 public:
  virtual ~GoogleTokenSource() = default;
  virtual Result<OAuthToken> Token(const Context& ctx) = 0;
};

// The Firebase credential can no longer be refreshed; the agent needs a new join or sign-in.
struct FirebaseRefreshExpiredError {
  std::string Message;
};
Error MakeFirebaseRefreshExpiredError(std::string message);

// Detail of a final (non-retried) HTTP answer of a Google token endpoint.
struct GoogleTokenHTTPError {
  int Status = 0;
};

// Body of an answer reports a credential that can no longer be refreshed.
bool isFirebaseTokenExpiredError(std::string_view body);

inline constexpr const char* kIdentityToolkitURL = "https://identitytoolkit.googleapis.com";
inline constexpr const char* kSecureTokenURL = "https://securetoken.googleapis.com";
inline constexpr const char* kSTSURL = "https://sts.googleapis.com";
inline constexpr const char* kIAMCredentialsURL = "https://iamcredentials.googleapis.com";
inline constexpr const char* kPubSubScope = "https://www.googleapis.com/auth/pubsub";

struct FirebaseTokenSourceOptions {
  std::string APIKey;
  std::string CustomToken;   // one-time; cleared after its first successful exchange
  std::string RefreshToken;  // long-lived
  HttpClient Http{HttpClientOptions{.timeout = Duration(10s)}};
  const Clock* clock = &SystemClock::Instance();
  std::optional<Logger> logger;  // Debug records only; none when absent
  std::function<void(const std::string&)> OnRefreshToken;
  // Base URLs, overridable for tests.
  std::string IdentityToolkitURL = kIdentityToolkitURL;
  std::string SecureTokenURL = kSecureTokenURL;
  Duration InitialBackoff = 500ms;
  Duration MaxBackoff = 4s;
  Duration TokenTimeout = 40s;  // limit of Token()
};

// A token reused until `ahead` of its expiry; callers that arrive while one fetch runs share its
// result instead of starting another.
class SharedTokenFetch {
 public:
  using Fetch = std::function<Result<OAuthToken>(const Context&)>;
  Result<OAuthToken> Get(const Context& ctx, SysTime now, Duration ahead, const Fetch& fetch);

 private:
  struct Inflight {
    Chan<bool> done{1};  // closed when the fetch finished
    std::optional<Result<OAuthToken>> result;
  };
  std::mutex mu_;
  std::optional<OAuthToken> cached_;
  std::shared_ptr<Inflight> inflight_;
};

class FirebaseTokenSource {
 public:
  explicit FirebaseTokenSource(FirebaseTokenSourceOptions o);
  FirebaseTokenSource(const FirebaseTokenSource&) = delete;
  FirebaseTokenSource& operator=(const FirebaseTokenSource&) = delete;

  // TokenContext under a context of its own limited to TokenTimeout (40 s).
  Result<OAuthToken> Token();
  // TokenContext limited to TokenTimeout and to ctx, whichever ends first.
  Result<OAuthToken> TokenWithin(const Context& ctx);
  // A token valid for more than 10 more minutes; at most one refresh runs at a time and every
  // caller that arrives meanwhile shares its result.
  Result<OAuthToken> TokenContext(const Context& ctx);
  std::string RefreshToken() const;
  void SetLogger(Logger l);
  void SetOnRefreshTokenChange(std::function<void(const std::string&)> fn);

 private:
  struct Answer {
    std::string id_token, refresh_token, expires_in;
  };

  Result<OAuthToken> DoRefresh(const Context& ctx);
  Result<OAuthToken> RefreshIDToken(const Context& ctx, const std::string& refreshToken);
  Result<OAuthToken> ExchangeCustomToken(const Context& ctx, const std::string& customToken);
  Result<std::string> PostWithRetry(const Context& ctx, const std::string& endpoint,
                                    const std::string& contentType, const std::string& body);
  bool sleepBackoff(const Context& ctx, Backoff& backoff);
  SysTime ParseExpiry(std::string_view expiresIn) const;
  void StoreRefreshToken(const std::string& token, bool* rotated = nullptr);
  void debug(std::string_view msg, std::initializer_list<LogAttr> attrs) const;

  const std::string apiKey_;
  const HttpClient http_;
  const Clock* clock_;
  const std::string identityToolkitURL_, secureTokenURL_;
  const Duration initialBackoff_, maxBackoff_, tokenTimeout_;

  mutable std::mutex mu_;
  std::string customToken_;
  std::string refreshToken_;
  SharedTokenFetch token_;
  std::optional<Logger> logger_;
  std::function<void(const std::string&)> onRefreshToken_;
};

// Supplies the Firebase ID token as the subject token of the workload-identity exchange.
class FirebaseSubjectTokenSupplier {
 public:
  explicit FirebaseSubjectTokenSupplier(std::shared_ptr<FirebaseTokenSource> src) : src_(std::move(src)) {}
  // Ends with the exchange's context or the source's own 40 s limit, whichever comes first.
  Result<std::string> SubjectToken(const Context& ctx);

 private:
  std::shared_ptr<FirebaseTokenSource> src_;
};

struct WIFOptions {
  HttpClient Http{HttpClientOptions{.timeout = Duration(30s)}};
  const Clock* clock = &SystemClock::Instance();
  // Base URLs, overridable for tests.
  std::string STSURL = kSTSURL;
  std::string IAMCredentialsURL = kIAMCredentialsURL;
  // A cached access token is reused until this long before it expires.
  Duration EarlyExpiry = 10s;
};

// The access-token source for Pub/Sub over workload identity federation: a security-token-service
// exchange of the Firebase ID token, with service-account impersonation when an e-mail is given,
// behind a cache.
Result<std::shared_ptr<GoogleTokenSource>> NewWIFTokenSource(const Context& ctx,
                                                             std::shared_ptr<FirebaseTokenSource> firebase,
                                                             const std::string& projectNumber,
                                                             const std::string& poolID,
                                                             const std::string& providerID,
                                                             const std::string& serviceAccountEmail,
                                                             WIFOptions opts = {});

// ---------------------------------------------------------------------------------------------
// Google default credentials: a service-account key file named by GOOGLE_APPLICATION_CREDENTIALS,
// else the metadata server of the machine the agent runs on.

inline constexpr const char* kGoogleOAuthTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kMetadataHost = "metadata.google.internal";

// No Google token lives longer than this; a longer claim from a peer is capped, so a bogus
// answer neither overflows the expiry nor pins a token for years.
inline constexpr Duration kMaxTokenLifetime = std::chrono::hours(24);
// now + seconds, with seconds clamped to 0..kMaxTokenLifetime.
SysTime TokenExpiryAfter(SysTime now, int64_t seconds);

// Decoders of the token answers. Expiries are bounded by kMaxTokenLifetime from now, whatever
// the peer claims; errors never quote the answer, which holds the token.
// The security-token-service exchange: "access_token", "expires_in" (seconds; 3600 when absent).
Result<OAuthToken> DecodeSTSTokenAnswer(std::string_view body, SysTime now);
// Service-account impersonation: "accessToken", "expireTime" (RFC 3339); an expiry in the past
// is now.
Result<OAuthToken> DecodeGenerateAccessTokenAnswer(std::string_view body, SysTime now);
// The OAuth token endpoint or the metadata server: "access_token", "expires_in".
Result<OAuthToken> DecodeAccessToken(const HttpResponse& r, const Clock& clock);

// The fields of a service-account key file that the token exchange uses.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_id;
  std::string private_key;  // PEM
  std::string token_uri;
};

// Checks a key file's JSON: "type" "service_account", "client_email", a PEM RSA "private_key",
// "token_uri" (https, or http to a loopback host; Google's when absent). Errors never quote the
// file's contents.
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

struct GoogleDefaultCredentialsOptions {
  EnvLookup env = ProcessEnv();  // GOOGLE_APPLICATION_CREDENTIALS, GCE_METADATA_HOST
  HttpClient http{HttpClientOptions{.timeout = Duration(30s), .connect_timeout = Duration(10s)}};
  const Clock* clock = &SystemClock::Instance();
  std::string scope = kPubSubScope;
  Duration early_expiry = 60s;  // a cached token is renewed this long before it expires
};

// Access tokens from a service-account key: a JWT signed RS256 with the key, exchanged at the
// key's token URI; cached until shortly before expiry.
std::shared_ptr<GoogleTokenSource> NewServiceAccountTokenSource(ServiceAccountKey key,
                                                                GoogleDefaultCredentialsOptions opts = {});
// Access tokens of the machine's default service account from the metadata server
// (GCE_METADATA_HOST overrides its "host[:port]"); cached until shortly before expiry.
std::shared_ptr<GoogleTokenSource> NewMetadataTokenSource(GoogleDefaultCredentialsOptions opts = {});
// The key file named by GOOGLE_APPLICATION_CREDENTIALS (read and checked now), else the metadata
// server (asked at the first token).
Result<std::shared_ptr<GoogleTokenSource>> NewGoogleDefaultTokenSource(GoogleDefaultCredentialsOptions opts = {});

}  // namespace pellora::runner
