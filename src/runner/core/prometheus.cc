/*
 * Stores the agent's counters and histograms and renders them, together with a metric snapshot and
 * the runtime gauges, as one Prometheus text document. Observations go into separate buckets with
 * relaxed atomics, and Read adds them up into cumulative counts at scrape time. The render first
 * groups snapshot metrics by their exported name, then appends family after family through one
 * Writer. A family's header has to be written once, before its samples, and the Writer leaves that
 * order to its caller.
 */
#include "runner/core/prometheus.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace pellora::runner {

namespace {

// Metric names allow [a-zA-Z_:][a-zA-Z0-9_:]*; anything else becomes "_".
std::string MetricName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    // A digit is refused at index 0 only. SnapshotMetricName cleans the name before it adds the
    // prefix, so "agent.5xx" still loses its first digit and becomes pellora__xx.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) out[i] = '_';
  }
  return out;
}

// Label names are metric names without ':'.
std::string LabelName(std::string_view name) {
  std::string out = MetricName(name);
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

// Backslashes and newlines are escaped in both uses, since a raw newline would end the line early.
// Quotes are escaped for label values only, because help text is not quoted: a"b stays as it is in
// HELP and becomes a\"b in a label.
std::string Escape(std::string_view v, bool quotes) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double v) {
  // The format's spellings are fixed, and fmt would write "nan" and "inf" for these.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

using Labels = std::vector<std::pair<std::string, std::string>>;

class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, Escape(help, false), name, type);
  }
  void Sample(std::string_view name, const Labels& labels, std::string_view value) {
    out_ += name;
    // Without labels the braces are left out altogether, giving "name value".
    if (!labels.empty()) {
      out_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out_ += ',';
        out_ += LabelName(labels[i].first) + "=\"" + Escape(labels[i].second, true) + "\"";
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  void Counter(std::string_view name, std::string_view help, uint64_t v) {
    Family(name, "counter", help);
    Sample(name, {}, std::to_string(v));
  }
  void Histogram(std::string_view name, std::string_view help, const Histogram::Reading& h) {
    Family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    // Relies on cumulative having an entry for each bound, which Read guarantees. The +Inf line
    // below takes count, which Read sets to the same total as the last cumulative entry.
    for (size_t i = 0; i < h.bounds.size(); ++i)
      Sample(bucket, {{"le", Number(h.bounds[i])}}, std::to_string(h.cumulative[i]));
    Sample(bucket, {{"le", "+Inf"}}, std::to_string(h.count));
    Sample(std::string(name) + "_sum", {}, Number(h.sum));
    Sample(std::string(name) + "_count", {}, std::to_string(h.count));
  }
  // Moves the text out, so this has to be the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// agent.host.cpu.percent -> pellora_host_cpu_percent; a counter gets its _total.
std::string SnapshotMetricName(const RunnerMetric& m) {
  std::string_view raw = m.Name;
  if (raw.starts_with("agent.")) raw.remove_prefix(6);
  // A name that is empty, or just "agent.", has nothing left to export; the caller skips it on "".
  if (raw.empty()) return "";
  std::string name = "pellora_" + MetricName(raw);
  // The suffix is not doubled: a counter "agent.restarts" becomes pellora_restarts_total, and
  // "agent.restarts_total" gives the same name.
  if (m.Type == "counter" && !name.ends_with("_total")) name += "_total";
  return name;
}

// Upper bounds in seconds. They must stay ascending, as Observe searches them with a binary
// search.
const std::vector<double> kAttemptDurationBounds{0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
const std::vector<double> kLeaseToStartBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

}  // namespace

// The extra slot is the +Inf bucket. The array is sized from the member bounds_, as the parameter
// has been moved from by then, so bounds_ must stay declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // A NaN lands in +Inf only; it would poison the sum for good.
  size_t i = std::isnan(v) ? bounds_.size()
                           : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // lower_bound finds the first bound not below v, so a value on a bound belongs to that bucket.
  // With bounds 0.1, 1 and 10, the value 1 goes to slot 1 and 50 to slot 3, the +Inf slot.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  if (std::isnan(v)) return;
  uint64_t old = sumBits_.load(std::memory_order_relaxed);
  // The sum is kept as a double's bits, so an integer add would corrupt it. When another thread
  // got in first, the failed exchange reloads old and the addition is done again on the fresh
  // value.
  while (!sumBits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                         std::memory_order_relaxed)) {
  }
}

// Count is derived from the buckets instead of being kept apart, so the +Inf bucket and the count
// agree even while other threads observe. The sum is loaded separately and may be slightly ahead
// or behind. Slots 2, 2, 1, 3 read as 2, 4, 5, 8.
Histogram::Reading Histogram::Read() const {
  Reading r;
  r.bounds = bounds_;
  uint64_t running = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    r.cumulative.push_back(running);
  }
  running += counts_[bounds_.size()].load(std::memory_order_relaxed);
  r.cumulative.push_back(running);
  r.count = running;
  r.sum = std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed));
  return r;
}

AgentCounters::AgentCounters()
    : attemptDurationSeconds(kAttemptDurationBounds), leaseToContainerStartSeconds(kLeaseToStartBounds) {}

void AgentCounters::AttemptFinished(std::string_view status, double durationSeconds) {
  {
    std::lock_guard l(mu_);
    // The map's transparent comparator allows a lookup by string_view; a string is built only when
    // a status appears for the first time.
    auto it = finished_.find(status);
    if (it == finished_.end()) it = finished_.emplace(std::string(status), 0).first;
    ++it->second;
  }
  attemptDurationSeconds.Observe(durationSeconds);
}

std::map<std::string, uint64_t> AgentCounters::FinishedByStatus() const {
  // Copies under the lock, so the caller can iterate while attempts go on finishing.
  std::lock_guard l(mu_);
  return {finished_.begin(), finished_.end()};
}

AgentCounters& ProcessCounters() {
  static AgentCounters* counters = new AgentCounters();  // never destroyed: read by late threads
  return *counters;
}

std::string RenderPrometheusMetrics(const RunnerMetricSnapshot& snap, const AgentRuntimeGauges& g,
                                    const AgentCounters& c, std::string_view version) {
  Writer w;
  // One family per name, in the order of first appearance, whatever the snapshot repeats.
  std::vector<std::string> order;
  // The pointers refer to elements of snap.Metrics, which stays unchanged during the render.
  std::map<std::string, std::vector<const RunnerMetric*>> byName;
  for (const auto& m : snap.Metrics) {
    std::string name = SnapshotMetricName(m);
    if (name.empty()) continue;
    auto& list = byName[name];
    // An empty list means the name is new, so it enters the order once however often it recurs.
    if (list.empty()) order.push_back(name);
    list.push_back(&m);
  }
  for (const auto& name : order) {
    const auto& list = byName[name];
    // The first metric of a name decides the type and help text for the whole family. A type other
    // than "counter", the empty one included, is exported as a gauge.
    const RunnerMetric& first = *list.front();
    w.Family(name, first.Type == "counter" ? "counter" : "gauge",
             first.Name + (first.Unit.empty() ? "" : " (" + first.Unit + ")"));
    for (const RunnerMetric* m : list)
      w.Sample(name, Labels(m->Attributes.begin(), m->Attributes.end()), Number(m->Value));
  }

  w.Family("pellora_active_leases", "gauge", "Attempts running now");
  w.Sample("pellora_active_leases", {}, std::to_string(g.activeLeases));
  w.Family("pellora_signal_connected", "gauge", "Whether the work-signal subscriber received something recently");
  w.Sample("pellora_signal_connected", {{"driver", g.signalDriver}}, g.signalConnected ? "1" : "0");
  w.Family("pellora_signal_reconnects_total", "counter", "Reconnects of the work-signal subscriber of this run");
  w.Sample("pellora_signal_reconnects_total", {{"driver", g.signalDriver}}, std::to_string(g.signalReconnects));

  w.Counter("pellora_attempts_started_total", "Attempts leased and started", c.attemptsStarted.load());
  w.Family("pellora_attempts_finished_total", "counter", "Attempts finished, by reported status");
  // Before the first finished attempt this family has a header and no samples.
  for (const auto& [status, n] : c.FinishedByStatus()) {
    w.Sample("pellora_attempts_finished_total", {{"status", status}}, std::to_string(n));
  }
  w.Histogram("pellora_attempt_duration_seconds", "Time from an attempt's start to its report",
              c.attemptDurationSeconds.Read());
  w.Histogram("pellora_lease_to_container_start_seconds", "Time from a lease to the start of its container",
              c.leaseToContainerStartSeconds.Read());
  w.Family("pellora_polls_total", "counter", "Lease polls, by result");
  // Indexed like AgentCounters::polls, so the order must match PollResult: lease, empty, rate
  // limited, error.
  static constexpr const char* kPollResults[] = {"lease", "empty", "rate_limited", "error"};
  for (int i = 0; i < 4; ++i)
    w.Sample("pellora_polls_total", {{"result", kPollResults[i]}}, std::to_string(c.polls[i].load()));
  w.Counter("pellora_heartbeat_failures_total", "Heartbeats that failed", c.heartbeatFailures.load());
  w.Counter("pellora_metrics_report_failures_total", "Metrics reports to the control plane that failed",
            c.metricsReportFailures.load());
  w.Counter("pellora_log_lines_forwarded_total", "Attempt log lines forwarded to the control plane",
            c.logLinesForwarded.load());
  w.Counter("pellora_log_forwarded_bytes_total", "Text bytes of the attempt log lines forwarded",
            c.logBytesForwarded.load());
  w.Counter("pellora_artifact_uploaded_bytes_total", "Bytes of artifacts uploaded", c.artifactBytesUploaded.load());
  w.Family("pellora_build_info", "gauge", "The agent's version; always 1");
  w.Sample("pellora_build_info", {{"version", std::string(version)}}, "1");
  return w.Take();
}

}  // namespace pellora::runner
