/*
 * Turns Pub/Sub messages into wake-ups for the work loop and into cancels for watched attempts.
 * HandleWork records a receipt for a work message, may drop it by project, and otherwise notifies
 * the wake queue; the payload is not read. Run repeats cycles of one receive and one watchdog,
 * which share a cancellable context and are joined before the next cycle. Cancels arrive on a
 * background task and go through AttemptCancelSubscriber to the router that WatchAttempt also
 * uses. The destructor, not Close, joins that task.
 */
#include "runner/signals/pubsub_subscriber.h"

#include "base/task_group.h"
#include "base/text.h"

namespace pellora::runner {

// ---------------------------------------------------------------------------------------------
// AttemptCancelSubscriber

AttemptCancelSubscriber::AttemptCancelSubscriber(std::shared_ptr<RunnerPubSubClient> client,
                                                 std::shared_ptr<RunnerPubSubSubscriber> sub,
                                                 std::shared_ptr<AttemptCancelRouter> router, Logger logger)
    : client_(std::move(client)), sub_(std::move(sub)), router_(std::move(router)), logger_(std::move(logger)) {}

Result<std::unique_ptr<AttemptCancelSubscriber>> NewAttemptCancelSubscriber(
    const Context& ctx, const std::string& projectID, const std::string& subscriptionID,
    std::shared_ptr<AttemptCancelRouter> router, const PubSubClientOptions& clientOpts,
    const PubSubClientFactory& factory) {
  std::string project(TrimSpace(projectID)), subID(TrimSpace(subscriptionID));
  if (project.empty()) return Fail("attempt-cancel subscriber: projectID is required");
  if (subID.empty()) return Fail("attempt-cancel subscriber: subscriptionID is required");
  if (!router) return Fail("attempt-cancel subscriber: cancel router is required");
  auto client = (factory ? factory : newRunnerPubSubClient)(ctx, project, clientOpts);
  if (!client) return Fail(Wrap(client.error(), "attempt-cancel subscriber: new pubsub client"));
  auto sub = (*client)->Subscription(subID);
  return std::make_unique<AttemptCancelSubscriber>(*client, std::move(sub), std::move(router), clientOpts.logger);
}

Status AttemptCancelSubscriber::Run(const Context& ctx) {
  logger_.Info("attempt-cancel subscriber started", {{"subscription", sub_->String()}});
  auto st = sub_->Receive(ctx, [this](const Context&, RunnerPubSubMessage& m) { handle(m); });
  // The end of ctx is the normal way to stop and counts as success. Nothing loops here: after a
  // failure, cancels stay unread until Run is called again.
  if (!st && !IsContextError(st.error())) return Fail(Wrap(st.error(), "attempt-cancel subscriber: receive"));
  return {};
}

void AttemptCancelSubscriber::handle(RunnerPubSubMessage& m) {
  auto msg = ParseAttemptCanceledMessage(m.Data());
  if (!msg) {
    logger_.Warn("attempt-cancel subscriber: invalid message", {{"error", msg.error()}, {"message_id", m.ID()}});
    // The same bytes would fail to parse on each redelivery, so the message is acknowledged;
    // neither counter changes.
    m.Ack();
    return;
  }
  std::string id(TrimSpace(msg->AttemptID));
  if (router_->routeCancel(id)) {
    {
      std::lock_guard l(mu_);
      ++counts_.Received;
    }
    logger_.Info("attempt-cancel subscriber: canceling attempt", {{"attempt_id", id}, {"reason", msg->Reason}});
  } else {
    std::lock_guard l(mu_);
    ++counts_.Ignored;
  }
  // Acknowledged after routing, and also when the attempt is not watched here, so a cancel that
  // comes before its WatchAttempt is not kept for it.
  m.Ack();
}

AttemptCancelSubscriber::Counts AttemptCancelSubscriber::Stats() const {
  std::lock_guard l(mu_);
  return counts_;
}

Status AttemptCancelSubscriber::Close() {
  Counts c = Stats();
  logger_.Info("attempt-cancel subscriber closing",
               {{"subscription", sub_->String()}, {"total_received", c.Received}, {"total_ignored", c.Ignored}});
  return client_->Close();
}

// ---------------------------------------------------------------------------------------------
// PubSubSignalSubscriber

PubSubSignalSubscriber::PubSubSignalSubscriber(PubSubSignalSubscriberOptions o) : opts_(std::move(o)) {
  if (!opts_.clock) opts_.clock = &SystemClock::Instance();
}

PubSubSignalSubscriber::~PubSubSignalSubscriber() {
  {
    // Cancelled before the join, since the context given to Run may still be live and Wait would
    // then block. Members are destroyed after this body, so the task still finds cancelSubDirect_
    // and the logger.
    std::lock_guard l(bgMu_);
    for (auto& c : bgCancels_) c();
  }
  bg_.Wait();
}

Result<std::unique_ptr<PubSubSignalSubscriber>> NewPubSubSignalSubscriber(const Context& ctx, const Config& cfg,
                                                                          PubSubSignalSubscriberOptions opts) {
  std::string project(TrimSpace(cfg.WorkSignalPubSubProjectID));
  std::string workSubID(TrimSpace(cfg.WorkSignalPubSubSubscription));
  if (project.empty()) return Fail("pubsub signal subscriber: project ID required");
  if (workSubID.empty()) return Fail("pubsub signal subscriber: work subscription required");
  if (!opts.Factory) opts.Factory = newRunnerPubSubClient;
  if (cfg.PubSubTokenSource) opts.Client.TokenSource = cfg.PubSubTokenSource;
  // Chosen once, so the work and cancel clients share one token cache.
  auto tokens = SelectPubSubCredentials(opts.Client);
  if (!tokens) return Fail(Wrap(tokens.error(), "pubsub signal subscriber"));
  opts.Client.TokenSource = *tokens;
  opts.Client.logger = opts.logger;

  // The constructor is private and open to this friend, but not to make_unique. From here on opts
  // is moved from and s->opts_ must be used.
  std::unique_ptr<PubSubSignalSubscriber> s(new PubSubSignalSubscriber(std::move(opts)));
  auto client = s->opts_.Factory(ctx, project, s->opts_.Client);
  if (!client) return Fail(Wrap(client.error(), "pubsub signal subscriber: work client"));
  s->workClient_ = *client;
  // Made even without a cancel subscription, because WatchAttempt and UnwatchAttempt dereference
  // it unconditionally.
  s->cancelRouter_ = std::make_shared<AttemptCancelRouter>(s->opts_.logger);

  std::string cancelSubID(TrimSpace(cfg.CancelPubSubSubscriptionID));
  if (!cancelSubID.empty()) {
    auto c = NewAttemptCancelSubscriber(ctx, project, cancelSubID, s->cancelRouter_, s->opts_.Client, s->opts_.Factory);
    if (!c) {
      s->opts_.logger.Warn("cancel subscription unavailable, cancellation will use polling fallback",
                           {{"subscription", cancelSubID}, {"error", c.error()}});
    } else {
      s->cancelSubDirect_ = std::move(*c);
    }
  }
  s->workSub_ = s->workClient_->Subscription(workSubID);
  s->runnerProjectID_ = std::string(TrimSpace(cfg.RunnerProjectID));
  return s;
}

void PubSubSignalSubscriber::HandleWork(RunnerPubSubMessage& m) {
  // Marked before the project filter, so messages for other projects also keep the watchdog quiet.
  lastReceived_.Mark(opts_.clock->Now());
  if (!runnerProjectID_.empty()) {
    if (const auto* attrs = m.Attributes()) {
      auto it = attrs->find("projectId");
      // With runnerProjectID_ "p1", a projectId of "p2" is dropped, while "p1", an empty value or
      // no such attribute goes on to wake the loop.
      if (it != attrs->end() && !it->second.empty() && it->second != runnerProjectID_) {
        m.Ack();
        return;
      }
    }
  }
  // Notify comes first: should the process end between the two calls, the message is still
  // unacknowledged and Pub/Sub delivers it again.
  workCh_.Notify();
  m.Ack();
}

Status PubSubSignalSubscriber::Run(const Context& ctx) {
  const Logger& log = opts_.logger;
  log.Info("pubsub signal subscriber started");

  // The cancel receiver outlives a failed work receive (cancels keep arriving while the work
  // loop falls back to polling); the destructor ends it.
  if (cancelSubDirect_ && !cancelRunning_.exchange(true)) {
    // Derived from ctx, so it ends with the caller's context; the stored cancel lets the
    // destructor end it earlier. The flag keeps another Run from starting a second receiver while
    // the first still runs.
    auto [cctx, ccancel] = WithCancel(ctx);
    {
      std::lock_guard l(bgMu_);
      bgCancels_.push_back(ccancel);
    }
    bg_.Go("pubsub-cancel", [this, cctx = cctx, &log] {
      auto st = cancelSubDirect_->Run(cctx);
      cancelRunning_.store(false);
      if (!st && !IsContextError(st.error())) {
        log.Warn("cancel signal subscriber stopped, cancellation will use polling fallback", {{"error", st.error()}});
      }
    });
  }

  // Starting counts as a receipt, otherwise the watchdog would measure silence from an unset or
  // outdated time.
  lastReceived_.Mark(opts_.clock->Now());
  while (true) {
    if (auto e = ctx.Err()) return Fail(*e);

    auto [rctx, rcancel] = WithCancel(ctx);
    // Room for one value lets the receive task leave its status and finish even when Recv has
    // already given up because ctx ended.
    Chan<Status> result(1);
    std::atomic<bool> triggered{false};
    TaskGroup cycle;
    cycle.Go("pubsub-receive", [&, rctx = rctx] {
      (void)result.TrySend(workSub_->Receive(rctx, [this](const Context&, RunnerPubSubMessage& m) { HandleWork(m); }));
    });
    // With the defaults, a receipt at 0 s passes a look at 300 s, as the silence must exceed
    // StaleAfter, and trips the one at 360 s.
    cycle.Go("pubsub-watchdog", [&, rctx = rctx, rcancel = rcancel] {
      while (rctx.Sleep(opts_.WatchdogEvery)) {
        Duration silent = opts_.clock->Now() - lastReceived_.Last();
        if (silent > opts_.StaleAfter) {
          log.Warn("pubsub liveness watchdog: Receive() stale, restarting subscriber",
                   {{"last_received_ago", std::chrono::duration_cast<std::chrono::seconds>(silent + 500ms)},
                    {"timeout", opts_.StaleAfter}});
          triggered.store(true);
          rcancel();
          return;
        }
      }
    });
    // Ends with ctx too; the join below is then bounded by Receive noticing rctx's end, as every
    // wait inside it (token fetch, pull, pauses) takes that context.
    std::optional<Status> st = result.Recv(ctx);
    // Ends whichever task is still running. Both use result, triggered or other locals of this
    // cycle by reference, so they must be joined before the scope closes.
    rcancel();
    cycle.Wait();

    if (auto e = ctx.Err()) return Fail(*e);
    // Only a genuine receive failure leaves Run here. A receive that ended cleanly, or was cut off
    // by the watchdog, leads to another cycle.
    if (st && !*st && !IsContextError(st->error()) && !triggered.load()) {
      return Fail(Wrap(st->error(), "work signal receive"));
    }
    uint64_t n = reconnects_.fetch_add(1) + 1;
    log.Info("pubsub signal subscriber reconnecting", {{"reconnects", n}, {"watchdog_triggered", triggered.load()}});
    // Signals may have been missed during the silence, so the loop is woken to look for work
    // itself.
    workCh_.Notify();
    if (!ctx.Sleep(opts_.RestartPause)) return Fail(ctx.Err().value_or(ErrCanceled()));
    // Without a new mark the next watchdog would still see the old silence and restart at its
    // first look.
    lastReceived_.Mark(opts_.clock->Now());
  }
}

SignalHealth PubSubSignalSubscriber::Health() const {
  SignalHealth h;
  h.Driver = "gcp_pubsub";
  h.ReconnectCount = reconnects_.load();
  h.LastReceivedAt = lastReceived_.Last();
  // Run's own marks count too. With the defaults, 330 s after the last mark this is false until a
  // message or a restart marks again.
  h.Connected = lastReceived_.Within(opts_.clock->Now(), opts_.ConnectedWindow);
  return h;
}

void PubSubSignalSubscriber::UnwatchAttempt(const std::string& attemptID) { cancelRouter_->unwatchAttempt(attemptID); }

CancelQueue PubSubSignalSubscriber::WatchAttempt(const std::string& attemptID) {
  return cancelRouter_->watchAttempt(attemptID);
}

Status PubSubSignalSubscriber::Close() {
  std::vector<std::string> errs;
  if (cancelSubDirect_) {
    if (auto st = cancelSubDirect_->Close(); !st) errs.push_back(st.error().Text());
  }
  if (workClient_) {
    if (auto st = workClient_->Close(); !st) errs.push_back(st.error().Text());
  }
  if (!errs.empty()) return Fail(Join(errs, "\n"));
  return {};
}

}  // namespace pellora::runner
