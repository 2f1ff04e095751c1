#!/usr/bin/env bash
# One-job runners (RUNNER_EPHEMERAL=1) against pellora-devcp and the real engine, one task queued
# before each start, over PELLORA_BENCH_ONE_JOB_RUNS (20) runs:
#   1. start -> registered: from the agent's exec to devcp's receipt of its registration;
#   2. report -> exit: from devcp's receipt of the attempt's report to the agent's exit (an upper
#      bound of the time from the report's acknowledgement: devcp answers after it has received).
# Expects the release build and the engine environment; see bench/lib.sh.
set -euo pipefail

BENCH_NAME=one_job_bench
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
RUNS="${PELLORA_BENCH_ONE_JOB_RUNS:-20}"

require_tools
make_workdir one-job-bench
start_devcp
port=$(free_port)

# The time devcp recorded for the first POST whose path ends in $1 after request $2.
request_ns() {
  local t
  t="$(curl -fsS "$CP/admin/requests?method=POST&after=$2" |
    jq -r --arg p "$1" '[.requests[] | select(.path | endswith($p))][0].time // empty')"
  [[ -n "$t" ]] && iso_ns "$t"
}
last_seq() { curl -fsS "$CP/admin/requests" | jq -r '[.requests[].seq] | max // 0'; }

reg_ms=()
exit_ms=()
body=$(jq -cn --arg image "$IMAGE" '{image: $image, inlineScript: "echo one job"}')
for run in $(seq 1 "$RUNS"); do
  after=$(last_seq)
  curl -fsS -X POST -H 'Content-Type: application/json' -d "$body" "$CP/admin/tasks" >/dev/null ||
    die "enqueue failed"
  start=$(now_ns)
  env -u RUNNER_JOIN_CODE -u RUNNER_TOKEN TMPDIR="$WORK/tmp" \
    CONTROLPLANE_URL="$CP" RUNNER_PORT="$port" RUNNER_PREFER_PODMAN=1 RUNNER_WORK_SIGNAL_DRIVER=sse \
    RUNNER_EPHEMERAL=1 RUNNER_CONCURRENCY=2 \
    RUNNER_STATE_DIR="$WORK/state" AGENT_DESKTOP_STATE_PATH="$WORK/desktop-state-$run.json" \
    "$AGENT" -headless >"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  rc=0
  wait "$AGENT_PID" || rc=$?
  ended=$(now_ns)
  AGENT_PID=""
  [[ $rc == 0 ]] || die "run $run: the agent exited with status $rc: $(tail -5 "$WORK/agent.log")"
  grep -q '^shutdown complete$' "$WORK/agent.log" || die "run $run: no \"shutdown complete\""
  registered=$(request_ns /register "$after") || die "run $run: no registration seen"
  reported=$(request_ns /report "$after") || die "run $run: no report seen"
  reg_ms+=("$(awk -v a="$start" -v b="$registered" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
  exit_ms+=("$(awk -v a="$reported" -v b="$ended" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
done

stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s", v[int((NR + 1) / 2)], v[NR] }'; }
read -r r50 rmax <<<"$(stats "${reg_ms[@]}")"
read -r e50 emax <<<"$(stats "${exit_ms[@]}")"
echo "one-job start -> registered: median $r50 ms, max $rmax ms over $RUNS runs (${reg_ms[*]})"
echo "one-job report -> exit: median $e50 ms, max $emax ms over $RUNS runs (${exit_ms[*]})"
figure "one-job agent: start -> registered (max of $RUNS)" "$rmax" ms "" 0 value "" 0
figure "one-job agent: report -> exit (max of $RUNS)" "$emax" ms "<=" 1000 value "" 0
{
  echo "### One-job agent"
  echo
  echo "- start -> registered, per run (ms): ${reg_ms[*]}. From the exec to devcp's receipt of the"
  echo "  registration: process start, configuration, the agent server's bind and the engine probe."
  echo "- report -> exit, per run (ms): ${exit_ms[*]}. From devcp's receipt of the report to the exit"
  echo "  seen by the shell that started the agent: clean-up, deregistration, the servers' shutdown."
  echo
} >>"$NOTES"
