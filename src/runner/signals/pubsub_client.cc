/*
 * Pulls messages from Pub/Sub over its JSON interface, hands them to a handler and acknowledges
 * those the handler marked. newRunnerPubSubClient settles the endpoint and credentials into one
 * ClientCore, which the client shares with its subscribers, so closing the client also ends their
 * Receive loops. Receive works through one batch at a time, in the order pull, handler,
 * acknowledge. IsTransientPubSubError decides whether a failure is retried or given up, using the
 * status attached to the error. The base64 functions at the end stand apart, with the decoder used
 * for message data.
 */
#include "runner/signals/pubsub_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/signals/credentials.h"

namespace pellora::runner {

namespace {

constexpr size_t kMaxErrorBody = 1024;

// The attached PubSubStatusError is what IsTransientPubSubError looks at. An error with the text
// alone would count as transient, and even a 403 would be retried. The body is cut to
// kMaxErrorBody bytes so that a large error page does not flood the log.
Error PubSubStatus(std::string_view op, int status, std::string_view body) {
  std::string_view b = TrimSpace(body.substr(0, kMaxErrorBody));
  return Error::WithDetail(PubSubStatusError{status}, fmt::format("{}: status {}: {}", op, status, b));
}

// Ack only sets a flag, and the request goes out after the whole batch has been handled. The flag
// is atomic, so a handler may set it from another thread, but it must do so before the batch ends:
// Receive then reads the flags and destroys the messages.
class RealRunnerPubSubMessage final : public RunnerPubSubMessage {
 public:
  std::string ack_id;
  std::string id;
  std::string data;
  // Unset when the message had no attributes object, for which Attributes() returns null. An empty
  // object gives an empty map instead.
  std::optional<std::map<std::string, std::string>> attributes;
  std::atomic<bool> acked{false};

  void Ack() override { acked.store(true); }
  const std::map<std::string, std::string>* Attributes() const override {
    return attributes ? &*attributes : nullptr;
  }
  const std::string& Data() const override { return data; }
  const std::string& ID() const override { return id; }
};

// Shared by the client and its subscribers through shared_ptr, so a subscriber remains usable
// after the client object is gone. After construction closed is the only field this code changes,
// which is why it is atomic.
struct ClientCore {
  std::string project;
  std::string base;  // "https://pubsub.googleapis.com" or "http://<emulator>"
  std::shared_ptr<GoogleTokenSource> tokens;
  PubSubClientOptions opts;
  HttpClient http{HttpClientOptions{.connect_timeout = Duration(10s)}};
  std::atomic<bool> closed{false};

  // The bearer token; empty for the emulator.
  Result<std::string> Bearer(const Context& ctx) const {
    // Also null when neither a token source nor default credentials are configured. Post then
    // leaves out the Authorization header.
    if (!tokens) return std::string();
    auto t = tokens->Token(ctx);
    if (!t) return Fail(Wrap(t.error(), "pubsub credentials"));
    return t->AccessToken;
  }

  Result<HttpResponse> Post(const Context& ctx, const std::string& url, const std::string& body, Duration timeout,
                            const std::string& bearer) const {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    req.body = body;
    req.timeout = timeout;
    return http.Do(ctx, req);
  }
};

class RealRunnerPubSubSubscriber final : public RunnerPubSubSubscriber {
 public:
  RealRunnerPubSubSubscriber(std::shared_ptr<ClientCore> core, std::string name)
      : core_(std::move(core)), name_(std::move(name)) {}

  std::string String() const override { return name_; }

  // Blocks until the context is cancelled, which counts as success, or until the client is closed
  // or a failure is not transient, which both return an error. The handler runs on this thread,
  // one message after another.
  Status Receive(const Context& ctx, const PubSubMessageHandler& handler) override {
    const auto& o = core_->opts;
    Backoff backoff(o.RetryInitial, o.RetryMax);
    Backoff empty_pause(o.EmptyPullPauseInitial, o.EmptyPullPauseMax);
    while (true) {
      if (ctx.Done()) return {};
      // Looked at only between rounds: Close does not interrupt a pull, a handler or a pause that
      // is under way.
      if (core_->closed.load()) return Fail("pubsub client is closed");
      std::vector<std::unique_ptr<RealRunnerPubSubMessage>> msgs;
      const SteadyTime started = SteadyNow();
      auto st = pull(ctx, msgs);
      if (!st) {
        // A pull that broke off because of the cancellation is a normal end, so this comes before
        // the error is judged.
        if (ctx.Done()) return {};
        if (!IsTransientPubSubError(st.error())) return st;
        o.logger.Warn("pubsub pull failed, retrying",
                      {{"subscription", name_}, {"error", st.error()}, {"backoff", backoff.Peek()}});
        if (!ctx.Sleep(backoff.Next())) return {};
        continue;
      }
      backoff.Reset();
      if (msgs.empty()) {
        // A long pull that waited before answering empty is the normal idle state; only an
        // empty answer given at once calls for a pause.
        if (SteadyNow() - started >= o.EmptyPullPauseMax) empty_pause.Reset();
        // After a long idle pull the pause starts again from its initial length. After quick empty
        // answers it keeps growing, which stops a server that replies at once from being polled in
        // a tight loop.
        if (!ctx.Sleep(empty_pause.Next())) return {};
        continue;
      }
      empty_pause.Reset();
      // The batch is not cut short on cancellation. The handler gets ctx and can react itself, and
      // whatever it marked is still acknowledged below.
      for (auto& m : msgs) handler(ctx, *m);
      acknowledge(msgs);
    }
  }

 private:
  // name_ is already a full resource name, so the result looks like
  // <base>/v1/projects/p/subscriptions/s:pull.
  std::string url(std::string_view verb) const {
    return core_->base + "/v1/" + name_ + ":" + std::string(verb);
  }

  // Success with nothing added to out means there were no messages. The failures are all returned
  // before the first message is added, so an error does not leave a partial batch behind.
  Status pull(const Context& ctx, std::vector<std::unique_ptr<RealRunnerPubSubMessage>>& out) {
    OrderedJson req;
    // Zero or a negative setting still asks for one message.
    req["maxMessages"] = std::max(1, core_->opts.MaxMessages);
    auto bearer = core_->Bearer(ctx);
    if (!bearer) return Fail(bearer.error());
    auto r = core_->Post(ctx, url("pull"), DumpJson(req), core_->opts.PullTimeout, *bearer);
    if (!r) {
      // A long pull that ran out of time simply found nothing.
      if (IsHttpTimeout(r.error()) && !ctx.Done()) return {};
      return Fail(r.error());
    }
    if (r->status != 200) return Fail(PubSubStatus("pull " + name_, r->status, r->body));
    auto j = ParseJson(r->body);
    if (!j) return Fail(Wrap(j.error(), "pull " + name_ + ": decode response"));
    if (!j->is_object()) return Fail("pull " + name_ + ": decode response: not a JSON object");
    auto it = j->find("receivedMessages");
    // A missing or null list is how an empty answer looks, not an error. A list of the wrong type
    // is one, and because it carries no status it is retried.
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_array()) return Fail("pull " + name_ + ": decode response: receivedMessages is not an array");
    for (const auto& rm : *it) {
      // A malformed entry is skipped on its own, so the rest of the batch still gets through.
      if (!rm.is_object()) continue;
      auto m = std::make_unique<RealRunnerPubSubMessage>();
      m->ack_id = JsonString(rm, "ackId");
      auto mi = rm.find("message");
      if (mi != rm.end() && mi->is_object()) {
        m->id = JsonString(*mi, "messageId");
        auto data = DecodeBase64(JsonString(*mi, "data"));
        // If the data cannot be decoded, the message is still delivered, with empty data.
        if (data) m->data = std::move(*data);
        auto ai = mi->find("attributes");
        if (ai != mi->end() && ai->is_object()) {
          std::map<std::string, std::string> attrs;
          for (auto a = ai->begin(); a != ai->end(); ++a) {
            // Values that are not strings are dropped, while the other attributes are kept.
            if (a.value().is_string()) attrs[a.key()] = a.value().get<std::string>();
          }
          m->attributes = std::move(attrs);
        }
      }
      out.push_back(std::move(m));
    }
    return {};
  }

  // Sent under a context of its own, so that messages handled just before a cancellation are
  // not redelivered.
  void acknowledge(const std::vector<std::unique_ptr<RealRunnerPubSubMessage>>& msgs) {
    OrderedJson ids = OrderedJson::array();
    for (const auto& m : msgs) {
      // Messages left unmarked are not mentioned to the server, and Pub/Sub delivers them again
      // once their ack deadline has passed.
      if (m->acked.load() && !m->ack_id.empty()) ids.push_back(m->ack_id);
    }
    if (ids.empty()) return;
    OrderedJson req;
    req["ackIds"] = std::move(ids);
    std::string body = DumpJson(req);
    // One deadline for all attempts and the waits between them, so a failing acknowledge delays
    // the next pull by about AckTimeout and not by three times that.
    auto [actx, cancel] = WithTimeout(Context::Background(), core_->opts.AckTimeout);
    CancelOnExit guard(cancel);
    Backoff backoff(core_->opts.RetryInitial, core_->opts.RetryMax);
    for (int attempt = 1;; ++attempt) {
      std::optional<Error> err;
      // Fetched again for each attempt, so a retry does not depend on a token that has expired
      // meanwhile. A credentials failure is turned into a failed result and goes through the same
      // retry rule as a failed request.
      auto bearer = core_->Bearer(actx);
      Result<HttpResponse> r = bearer ? core_->Post(actx, url("acknowledge"), body, core_->opts.AckTimeout, *bearer)
                                      : Result<HttpResponse>(Fail(bearer.error()));
      if (!r) {
        err = r.error();
      } else if (r->status != 200) {
        err = PubSubStatus("acknowledge " + name_, r->status, r->body);
      } else {
        return;
      }
      // The order matters: Sleep is reached only if another attempt will follow, so there is no
      // wait after the third failure or a final one. Giving up is only logged, since the messages
      // will be delivered again.
      if (attempt >= 3 || !IsTransientPubSubError(*err) || !actx.Sleep(backoff.Next())) {
        core_->opts.logger.Warn("pubsub acknowledge failed", {{"subscription", name_}, {"error", *err}});
        return;
      }
    }
  }

  std::shared_ptr<ClientCore> core_;
  std::string name_;
};

class RealRunnerPubSubClient final : public RunnerPubSubClient {
 public:
  explicit RealRunnerPubSubClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

  // A full name beginning with "projects/" is used as it stands. A short one is escaped and
  // completed: " jobs " in project p becomes projects/p/subscriptions/jobs. Nothing is sent here,
  // so a wrong name first shows up in Receive.
  std::shared_ptr<RunnerPubSubSubscriber> Subscription(const std::string& id) override {
    std::string sid(TrimSpace(id));
    std::string name = HasPrefix(sid, "projects/")
                           ? sid
                           : "projects/" + PathEscape(core_->project) + "/subscriptions/" + PathEscape(sid);
    return std::make_shared<RealRunnerPubSubSubscriber>(core_, std::move(name));
  }

  Status Close() override {
    core_->closed.store(true);
    return {};
  }

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace

Result<std::shared_ptr<GoogleTokenSource>> DefaultPubSubCredentials() { return NewGoogleDefaultTokenSource(); }

// An EmulatorHost option that is set but blank returns an empty host without consulting the
// environment, which lets a caller switch the emulator off even where the variable is set.
std::string PubSubEmulatorHost(const PubSubClientOptions& opts) {
  if (opts.EmulatorHost) return std::string(TrimSpace(*opts.EmulatorHost));
  if (const char* v = std::getenv("PUBSUB_EMULATOR_HOST")) return std::string(TrimSpace(v));
  return "";
}

// A null pointer is a successful result here and means requests without a token. The emulator is
// tested first, so default credentials are not looked for when it is in use.
Result<std::shared_ptr<GoogleTokenSource>> SelectPubSubCredentials(const PubSubClientOptions& opts) {
  if (!PubSubEmulatorHost(opts).empty()) return std::shared_ptr<GoogleTokenSource>();
  if (opts.TokenSource) return opts.TokenSource;
  if (!opts.DefaultCredentials) return std::shared_ptr<GoogleTokenSource>();
  return opts.DefaultCredentials();
}

// Of the HTTP statuses, 408, 429 and those from 500 up are worth another try. A 401 from the token
// endpoint or a 404 from a pull is final. An expired Firebase refresh is ruled out first, because
// the last line would otherwise call it transient.
bool IsTransientPubSubError(const Error& e) {
  if (e.Is<FirebaseRefreshExpiredError>()) return false;
  auto retryable = [](int s) { return s == 408 || s == 429 || s >= 500; };
  if (auto* p = e.As<PubSubStatusError>()) return retryable(p->Status);
  if (auto* g = e.As<GoogleTokenHTTPError>()) return retryable(g->Status);
  return true;  // transport failures and garbled answers
}

Result<std::shared_ptr<RunnerPubSubClient>> newRunnerPubSubClient(const Context&, const std::string& projectID,
                                                                  const PubSubClientOptions& opts) {
  auto core = std::make_shared<ClientCore>();
  core->project = std::string(TrimSpace(projectID));
  if (core->project.empty()) return Fail("pubsub client: project ID required");
  core->opts = opts;
  std::string emulator = PubSubEmulatorHost(opts);
  if (!emulator.empty()) {
    core->base = emulator.find("://") == std::string::npos ? "http://" + emulator : emulator;
  } else {
    core->base = std::string(TrimSpace(opts.Endpoint));
    if (core->base.empty()) core->base = kPubSubEndpoint;
    auto tokens = SelectPubSubCredentials(opts);
    if (!tokens) return Fail(Wrap(tokens.error(), "pubsub client"));
    core->tokens = *tokens;
  }
  while (!core->base.empty() && core->base.back() == '/') core->base.pop_back();
  auto u = ParseURL(core->base);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    return Fail(Errorf("pubsub client: invalid endpoint {}", Quote(core->base)));
  }
  std::shared_ptr<RunnerPubSubClient> c = std::make_shared<RealRunnerPubSubClient>(std::move(core));
  return c;
}

// ---------------------------------------------------------------------------------------------

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string EncodeBase64(std::string_view s) {
  std::string out;
  // Four characters for every started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte is left. For "M" (0x4D) the first six bits are 19, T, and the other two padded with
  // zeros are 16, Q, giving "TQ==". Two bytes left, as in "Ma", give three digits and one sign:
  // "TWE=".
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Padding is optional, and everything outside the standard alphabet is an error, including line
// breaks and the URL-safe '-' and '_'.
Result<std::string> DecodeBase64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // A single character over holds six bits, too few for a byte, so no encoder produces this
  // length.
  if (s.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return Fail("illegal base64 data");
    // Old bits are not cleared; they move up and fall off the unsigned value, and the mask below
    // hides the rest. For "TQ", 19 * 64 + 16 = 1232 with 12 bits held; shifting right by 4 gives
    // 77, "M". The four bits left at the end are ignored.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace pellora::runner
