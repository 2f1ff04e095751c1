#pragma once
// Work signals from a Pub/Sub subscription, with a liveness watchdog, and attempt cancels from a
// second, optional one.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "runner/core/config.h"
#include "runner/signals/pubsub_client.h"
#include "runner/signals/subscriber.h"

namespace pellora::runner {

struct PubSubSignalSubscriberOptions {
  // Endpoint, emulator and retry settings of the clients; the token source comes from
  // Config::PubSubTokenSource.
  PubSubClientOptions Client;
  PubSubClientFactory Factory = newRunnerPubSubClient;
  Duration WatchdogEvery = 60s;    // how often the watchdog looks
  Duration StaleAfter = 300s;      // silence after which a receive is restarted
  Duration RestartPause = 2s;      // pause after each restart
  Duration ConnectedWindow = 300s; // Health().Connected
  const Clock* clock = &SystemClock::Instance();
  Logger logger = DefaultLogger();
};

// Hands cancel messages of its own subscription to the cancel router.
class AttemptCancelSubscriber {
 public:
  AttemptCancelSubscriber(std::shared_ptr<RunnerPubSubClient> client, std::shared_ptr<RunnerPubSubSubscriber> sub,
                          std::shared_ptr<AttemptCancelRouter> router, Logger logger);
  // Receives until ctx ends; no reconnect.
  Status Run(const Context& ctx);
  struct Counts {
    uint64_t Received = 0;  // reached a watched attempt
    uint64_t Ignored = 0;   // attempt not watched here
  };
  Counts Stats() const;
  Status Close();

 private:
  void handle(RunnerPubSubMessage& m);

  std::shared_ptr<RunnerPubSubClient> client_;
  std::shared_ptr<RunnerPubSubSubscriber> sub_;
  std::shared_ptr<AttemptCancelRouter> router_;
  Logger logger_;
  mutable std::mutex mu_;
  Counts counts_;
};

Result<std::unique_ptr<AttemptCancelSubscriber>> NewAttemptCancelSubscriber(
    const Context& ctx, const std::string& projectID, const std::string& subscriptionID,
    std::shared_ptr<AttemptCancelRouter> router, const PubSubClientOptions& clientOpts,
    const PubSubClientFactory& factory = newRunnerPubSubClient);

class PubSubSignalSubscriber final : public SignalSubscriber {
 public:
  ~PubSubSignalSubscriber() override;
  Status Close() override;
  SignalHealth Health() const override;
  Status Run(const Context& ctx) override;
  void UnwatchAttempt(const std::string& attemptID) override;
  CancelQueue WatchAttempt(const std::string& attemptID) override;
  WakeQueue& WorkAvailableCh() override { return workCh_; }

  // Present when the configuration named a usable cancel subscription.
  AttemptCancelSubscriber* CancelReceiver() const { return cancelSubDirect_.get(); }

 private:
  friend Result<std::unique_ptr<PubSubSignalSubscriber>> NewPubSubSignalSubscriber(const Context&, const Config&,
                                                                                    PubSubSignalSubscriberOptions);
  explicit PubSubSignalSubscriber(PubSubSignalSubscriberOptions o);
  void HandleWork(RunnerPubSubMessage& m);

  PubSubSignalSubscriberOptions opts_;
  std::shared_ptr<RunnerPubSubClient> workClient_;
  std::shared_ptr<RunnerPubSubSubscriber> workSub_;
  std::unique_ptr<AttemptCancelSubscriber> cancelSubDirect_;
  std::string runnerProjectID_;
  WakeQueue workCh_;
  std::shared_ptr<AttemptCancelRouter> cancelRouter_;
  ReceiptClock lastReceived_;
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> cancelRunning_{false};
  std::mutex bgMu_;
  std::vector<CancelFunc> bgCancels_;
  TaskGroup bg_;  // the cancel receiver; joined by the destructor
};

// The Config copy carries WorkSignalPubSubProjectID, WorkSignalPubSubSubscription,
// CancelPubSubSubscriptionID and PubSubTokenSource as the work loop filled them.
Result<std::unique_ptr<PubSubSignalSubscriber>> NewPubSubSignalSubscriber(const Context& ctx, const Config& cfg,
                                                                          PubSubSignalSubscriberOptions opts = {});

}  // namespace pellora::runner
