#pragma once
// The words every desktop surface shows for the agent's state: pure functions from raw inputs
// (snapshot, health status, texts) to labels.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/desktop/supervisor.h"

namespace pellora::agent {

// The longest prefix of text that has at most max_bytes bytes and does not end inside a UTF-8
// character, so a cut text stays valid for strict JSON decoders.
std::string CutUTF8(std::string_view text, size_t max_bytes);

// Running, in phase "running" exactly, with a runner id.
bool IsConnected(const AgentSnapshot& s);

std::string DisplayPhaseLabel(std::string_view phase);
// From the health record's status and detail.
std::string HealthSummaryLabel(std::string_view status, std::string_view detail);
std::string PanelControlPlaneState(std::string_view health_status, bool auth_required, const AgentSnapshot& s);
std::string TargetStatusLabel(bool is_cloud, std::string_view api_url, bool auth_required, bool cloud_token_present,
                              bool connected);
std::string AgentStatusLabel(bool is_cloud, bool auth_required, bool cloud_token_present, const AgentSnapshot& s);
std::string RetryStatusLabel(const AgentSnapshot& s);
std::string ShortRunnerID(std::string_view id);
std::string CompactRunStatus(std::string_view status);
bool IsAuthErrorMessage(std::string_view text);
// The first of last error, last crash reason and the runs error that reads as an auth failure.
std::string AuthIssueDetail(std::string_view recent_runs_error, const AgentSnapshot& s);
// 512B, 1.5KiB, 1.0GiB.
std::string HumanBytes(uint64_t n);

}  // namespace pellora::agent
