#pragma once
// Pub/Sub subscriptions over the service's REST API v1 (no C++ Pub/Sub library is packaged):
// long pulls, handing each message to a handler, acknowledgement.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/log.h"

namespace pellora::runner {

class GoogleTokenSource;

class RunnerPubSubMessage {
 public:
  virtual ~RunnerPubSubMessage() = default;
  virtual void Ack() = 0;
  // nullptr when the message carries no attributes.
  virtual const std::map<std::string, std::string>* Attributes() const = 0;
  virtual const std::string& Data() const = 0;
  virtual const std::string& ID() const = 0;
};

using PubSubMessageHandler = std::function<void(const Context&, RunnerPubSubMessage&)>;

class RunnerPubSubSubscriber {
 public:
  virtual ~RunnerPubSubSubscriber() = default;
  // Calls the handler for every message until ctx ends (no error then) or receiving fails.
  virtual Status Receive(const Context& ctx, const PubSubMessageHandler& handler) = 0;
  // "projects/<project>/subscriptions/<id>".
  virtual std::string String() const = 0;
};

class RunnerPubSubClient {
 public:
  virtual ~RunnerPubSubClient() = default;
  virtual std::shared_ptr<RunnerPubSubSubscriber> Subscription(const std::string& id) = 0;
  virtual Status Close() = 0;
};

inline constexpr const char* kPubSubEndpoint = "https://pubsub.googleapis.com";

// Google's default credentials (a key file named by GOOGLE_APPLICATION_CREDENTIALS, else the
// metadata server).
Result<std::shared_ptr<GoogleTokenSource>> DefaultPubSubCredentials();

struct PubSubClientOptions {
  // Access tokens for the service (workload identity); none: DefaultCredentials.
  std::shared_ptr<GoogleTokenSource> TokenSource;
  // Called when neither an emulator nor TokenSource is given; empty: requests go without
  // Authorization (a test server).
  std::function<Result<std::shared_ptr<GoogleTokenSource>>()> DefaultCredentials = DefaultPubSubCredentials;
  std::string Endpoint = kPubSubEndpoint;
  // "host:port" of an emulator: plain HTTP there, without credentials. nullopt: taken from the
  // environment variable PUBSUB_EMULATOR_HOST.
  std::optional<std::string> EmulatorHost;
  int MaxMessages = 100;
  Duration PullTimeout = 120s;      // one long pull (the emulator holds one 90 s); its end is not an error
  Duration RetryInitial = 100ms;    // back-off of transient failures inside Receive
  Duration RetryMax = 60s;
  Duration AckTimeout = 10s;        // acknowledgements are sent even after Receive was cancelled
  // An empty answer that came at once (not a long pull that waited) is followed by a pause that
  // doubles from the first value to the second, so such a server is not asked in a tight loop.
  Duration EmptyPullPauseInitial = 100ms;
  Duration EmptyPullPauseMax = 5s;
  Logger logger = DefaultLogger();
};

// Detail of a Pub/Sub answer that is not a success.
struct PubSubStatusError {
  int Status = 0;
};

// The replaceable factory: a client for a project with the given options.
using PubSubClientFactory = std::function<Result<std::shared_ptr<RunnerPubSubClient>>(
    const Context& ctx, const std::string& projectID, const PubSubClientOptions& opts)>;
Result<std::shared_ptr<RunnerPubSubClient>> newRunnerPubSubClient(const Context& ctx, const std::string& projectID,
                                                                  const PubSubClientOptions& opts);

// The emulator's "host:port" (EmulatorHost, else PUBSUB_EMULATOR_HOST), "" for none.
std::string PubSubEmulatorHost(const PubSubClientOptions& opts);
// The credentials of Pub/Sub requests: none with an emulator, else TokenSource, else
// DefaultCredentials (none when that is empty). An error when the default credentials are
// unusable (e.g. a bad key file).
Result<std::shared_ptr<GoogleTokenSource>> SelectPubSubCredentials(const PubSubClientOptions& opts);

// Whether a failure of a pull or of the credentials behind it may pass by retrying.
bool IsTransientPubSubError(const Error& e);

// Standard base64 (with or without padding); an error for anything else.
Result<std::string> DecodeBase64(std::string_view s);
std::string EncodeBase64(std::string_view s);

}  // namespace pellora::runner
