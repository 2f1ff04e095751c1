/*
 * Renders a metric snapshot and the agent's runtime gauges as one Prometheus text page.
 * RenderPrometheusMetrics appends to a single string, snapshot metrics first and then four fixed
 * agent families. Family writes the HELP and TYPE lines before the samples they describe, while
 * the other helpers turn names, label values and numbers into text the format accepts.
 */
#include "runner/core/prometheus.h"

#include <cmath>

#include <fmt/format.h>

namespace pellora::runner {

namespace {

// Metric names allow [a-zA-Z_:][a-zA-Z0-9_:]*; anything else becomes "_".
std::string MetricName(const std::string& name) {
  std::string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    // A digit is accepted only after the first position, so "9p.x" becomes "_p_x".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) out[i] = '_';
  }
  return out;
}

// Escapes the three characters that would end or break a quoted label value: backslash, double
// quote and newline.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double v) {
  // fmt spells these values "nan" and "inf", so they are caught before formatting.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

void Family(std::string& out, const std::string& name, const char* type, const std::string& help) {
  out += "# HELP " + name + " " + help + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string RenderPrometheusMetrics(const RunnerMetricSnapshot& snap, const AgentRuntimeGauges& g) {
  std::string out;
  for (const auto& m : snap.Metrics) {
    std::string name = MetricName(m.Name);
    if (name.empty()) continue;
    // HELP keeps the original dotted name and the unit, which the sample line loses. Any type
    // other than "counter" is declared a gauge.
    Family(out, name, m.Type == "counter" ? "counter" : "gauge", m.Name + (m.Unit.empty() ? "" : " (" + m.Unit + ")"));
    out += name;
    if (!m.Attributes.empty()) {
      out += "{";
      bool first = true;
      for (const auto& [k, v] : m.Attributes) {
        if (!first) out += ",";
        first = false;
        out += MetricName(k) + "=\"" + LabelValue(v) + "\"";
      }
      out += "}";
    }
    out += " " + Number(m.Value) + "\n";
  }
  Family(out, "agent_active_leases", "gauge", "Attempts running now");
  out += "agent_active_leases " + std::to_string(g.activeLeases) + "\n";
  Family(out, "agent_signal_connected", "gauge", "Whether the work-signal subscriber received something recently");
  out += "agent_signal_connected{driver=\"" + LabelValue(g.signalDriver) + "\"} " + (g.signalConnected ? "1" : "0") +
         "\n";
  Family(out, "agent_signal_reconnects_total", "counter", "Reconnects of the work-signal subscriber");
  out += "agent_signal_reconnects_total{driver=\"" + LabelValue(g.signalDriver) + "\"} " +
         std::to_string(g.signalReconnects) + "\n";
  Family(out, "agent_attempts_finished_total", "counter", "Attempts finished, by reported status");
  // With no finished attempts the loop adds nothing, and the family consists of its two header
  // lines.
  for (const auto& [status, n] : g.attemptsFinishedByStatus) {
    out += "agent_attempts_finished_total{status=\"" + LabelValue(status) + "\"} " + std::to_string(n) + "\n";
  }
  return out;
}

}  // namespace pellora::runner
