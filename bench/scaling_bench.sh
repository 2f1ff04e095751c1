#!/usr/bin/env bash
# How the agent's cost grows with work: one headless agent at concurrency 1, 4 and 16 runs short
# attempts that each print 10,000 lines, against pellora-devcp and the real engine. Per level:
#   - the agent's own CPU per attempt, and the CPU of the engine commands it runs (its children);
#   - the agent's resident memory per running attempt: (peak RSS - idle RSS) / most running at once;
#   - the same attempts issued by a shell script in parallel (xargs -P, podman run --rm), its CPU
#     per attempt (the engine command line's own cost, which the agent cannot avoid).
# Expects the release build and the engine environment; see bench/lib.sh.
#   bench/scaling_bench.sh       PELLORA_BENCH_WAVES (6): attempts per level = waves x concurrency
set -euo pipefail

BENCH_NAME=scaling_bench
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
WAVES="${PELLORA_BENCH_WAVES:-6}"
LEVELS="${PELLORA_BENCH_LEVELS:-1 4 16}"
SCRIPT='i=0; while [ $i -lt 10000 ]; do echo "line $i of a short attempt"; i=$((i+1)); done'
AGENT_STOP_TENTHS=300

require_tools
podman image exists "$IMAGE" || podman pull -q "$IMAGE" >/dev/null
make_workdir scaling-bench
start_devcp

# Starts the agent at concurrency $1 and waits for its work loop; a port taken on another
# interface (the probe above sees loopback only) gets another try on a new port.
start_agent() {
  local n=$1 log="$WORK/agent-$1.log"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    env -u RUNNER_JOIN_CODE -u RUNNER_TOKEN TMPDIR="$WORK/tmp" \
      CONTROLPLANE_URL="$CP" RUNNER_PORT="$port" RUNNER_PREFER_PODMAN=1 RUNNER_WORK_SIGNAL_DRIVER=sse \
      RUNNER_CONCURRENCY="$n" RUNNER_CAPACITY="$n" RUNNER_STATE_DIR="$WORK/state-$n" \
      AGENT_DESKTOP_STATE_PATH="$WORK/desktop-state-$n.json" \
      "$AGENT" -headless >"$log" 2>&1 &
    AGENT_PID=$!
    for _ in $(seq 1 200); do
      kill -0 "$AGENT_PID" 2>/dev/null || die "the agent exited: $(tail -5 "$log")"
      grep -q '"work loop started"' "$log" && return 0
      grep -q 'port already in use' "$log" && break
      sleep 0.1
    done
    stop_agent
  done
  die "the agent did not start: $(tail -5 "$log")"
}

hz=$(getconf CLK_TCK)
stat_field() { awk -v f="$2" '{ sub(/^.*\) /, ""); print $(f - 2) }' "/proc/$1/stat"; }  # past "(comm)"
self_ticks() { echo $(($(stat_field "$1" 14) + $(stat_field "$1" 15))); }
child_ticks() { echo $(($(stat_field "$1" 16) + $(stat_field "$1" 17))); }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ms_per() { awk -v t="$1" -v hz="$hz" -v n="$2" 'BEGIN { printf "%.1f", 1000 * t / hz / n }'; }

printf '%-12s %-9s %-22s %-22s %-26s %-14s\n' concurrency attempts "agent CPU/attempt" "its engine cmds CPU" "RSS per running attempt" "shell CPU/att"
declare -A A_CPU A_RSS A_SH
for n in $LEVELS; do
  k=$((n * WAVES))
  start_agent "$n"
  sleep 2  # start-up settles: first heartbeat, first metrics, sweeps
  idle=$(rss_kib "$AGENT_PID")
  s0=$(self_ticks "$AGENT_PID")
  c0=$(child_ticks "$AGENT_PID")
  body=$(jq -cn --arg image "$IMAGE" --arg s "$SCRIPT" '{image: $image, inlineScript: $s}')
  for _ in $(seq 1 "$k"); do curl -fsS -X POST -H 'content-type: application/json' -d "$body" "$CP/admin/tasks" >/dev/null; done
  # Peak RSS from the kernel's high-water mark; the most attempts seen running at once from the
  # agent's own gauge.
  most=0
  while true; do
    kill -0 "$AGENT_PID" 2>/dev/null || die "the agent exited: $(tail -5 "$WORK/agent-$n.log")"
    read -r done_n active < <( (curl -fsS "http://127.0.0.1:$port/metrics" || true) |
      awk '$1 ~ /^pellora_attempts_finished_total/ { s += $2 } $1 == "pellora_active_leases" { a = $2 } END { print s + 0, a + 0 }')
    ((active > most)) && most=$active
    ((done_n >= k)) && break
    sleep 0.05
  done
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$AGENT_PID/status")
  s1=$(self_ticks "$AGENT_PID")
  c1=$(child_ticks "$AGENT_PID")
  stop_agent

  # The same attempts straight from a shell, n at a time, their output read and counted.
  t0=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)
  seq 1 "$k" | xargs -P "$n" -I{} sh -c 'podman run --rm --log-driver=none "$1" sh -c "$2" | wc -l >/dev/null' _ "$IMAGE" "$SCRIPT"
  t1=$(awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat)

  A_CPU[$n]=$(ms_per $((s1 - s0)) "$k")
  A_RSS[$n]=$(awk -v p="$peak" -v i="$idle" -v n="$most" 'BEGIN { printf "%.2f", (p - i) / 1024 / (n > 0 ? n : 1) }')
  A_SH[$n]=$(ms_per $((t1 - t0)) "$k")
  printf '%-12s %-9s %-22s %-22s %-26s %-14s\n' "$n" "$k" "${A_CPU[$n]} ms" "$(ms_per $((c1 - c0)) "$k") ms" \
    "${A_RSS[$n]} MiB (idle $((idle / 1024)), $most at once)" "${A_SH[$n]} ms"
  if [[ -z "${first:-}" ]]; then
    first=$n
    figure "agent CPU per attempt, concurrency $n (10,000 lines)" "${A_CPU[$n]}" ms "" 0 value "" 0
  else
    figure "agent CPU per attempt, concurrency $n (10,000 lines)" "${A_CPU[$n]}" ms "<=" 1.2 ratio "concurrency $first" "${A_CPU[$first]}"
  fi
  figure "engine commands run by the agent, CPU per attempt, concurrency $n" "$(ms_per $((c1 - c0)) "$k")" ms "" 0 value "" 0
  if [[ "$first" == "$n" ]]; then
    figure "agent RSS per running attempt, concurrency $n" "${A_RSS[$n]}" MiB "" 0 value "" 0
  else
    figure "agent RSS per running attempt, concurrency $n" "${A_RSS[$n]}" MiB "<=" 1.2 ratio "concurrency $first" "${A_RSS[$first]}"
  fi
  figure "the same attempts from a shell (podman run --rm), CPU per attempt, concurrency $n" "${A_SH[$n]}" ms "" 0 value "" 0
done
last=$n
cpu_ratio=$(awk -v a="${A_CPU[$first]}" -v b="${A_CPU[$last]}" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
rss_ratio=$(awk -v a="${A_RSS[$first]}" -v b="${A_RSS[$last]}" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
echo "per attempt, $last vs $first: agent CPU ${cpu_ratio}x, agent RSS ${rss_ratio}x"

