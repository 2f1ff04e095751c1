#!/usr/bin/env bash
# The headless agent as users run it, against pellora-devcp and the real engine:
#   1. idle footprint of a registered agent on the event stream: RSS, and CPU % over a window;
#   2. signal -> create: from the enqueue that sends the work signal to the start of the engine's
#      "create" (an upper bound on the agent's own time: it includes devcp, the event stream hop,
#      the poll round trip and the exec of the stamping engine wrapper, bench/stamp_exec.cc);
#   3. line -> control plane: from the agent's capture time of a line to devcp's receipt of the
#      log push carrying it.
# Expects the release build and the engine environment; see bench/lib.sh.
#   bench/agent_bench.sh            PELLORA_BENCH_IDLE_SECONDS (60) sets the idle window
set -euo pipefail

BENCH_NAME=agent_bench
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
STAMP_EXEC="$BIN/bench/bench_stamp_exec"
IDLE_SECONDS="${PELLORA_BENCH_IDLE_SECONDS:-60}"

require_tools "$STAMP_EXEC"
REAL_PODMAN="$(command -v podman)"
make_workdir agent-bench

# The engine behind a compiled wrapper that stamps when each command starts, so the bench sees the
# moment the agent issues "create" (a bash wrapper would add its own few milliseconds of start).
mkdir -p "$WORK/bin"
ln -s "$STAMP_EXEC" "$WORK/bin/podman"
export PELLORA_STAMP_FILE="$WORK/engine-calls" PELLORA_STAMP_EXEC="$REAL_PODMAN"

start_devcp
CP_HOSTPORT="${CP#http://}"
port=$(free_port)

env -u RUNNER_JOIN_CODE -u RUNNER_TOKEN PATH="$WORK/bin:$PATH" TMPDIR="$WORK/tmp" \
  CONTROLPLANE_URL="$CP" RUNNER_PORT="$port" RUNNER_PREFER_PODMAN=1 RUNNER_WORK_SIGNAL_DRIVER=sse \
  RUNNER_STATE_DIR="$WORK/state" AGENT_DESKTOP_STATE_PATH="$WORK/desktop-state.json" \
  "$AGENT" -headless >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!

runner=""
for _ in $(seq 1 200); do
  kill -0 "$AGENT_PID" 2>/dev/null || die "the agent exited: $(tail -5 "$WORK/agent.log")"
  runner="$(curl -fsS "$CP/admin/runners" | jq -r '[.runners[] | select(.deregistered | not)][0].runnerId // empty' 2>/dev/null || true)"
  [[ -n "$runner" ]] && break
  sleep 0.1
done
[[ -n "$runner" ]] || die "the agent did not register: $(tail -5 "$WORK/agent.log")"
grep -q '"work loop started"' "$WORK/agent.log" || sleep 1

# ---- 1. idle footprint ----
cpu_ticks() { awk '{print $14 + $15}' "/proc/$AGENT_PID/stat"; }
sleep 3  # start-up settles: first heartbeat, first metrics, sweeps
t0=$(cpu_ticks)
w0=$(now_ns)
sleep "$IDLE_SECONDS"
t1=$(cpu_ticks)
w1=$(now_ns)
hz=$(getconf CLK_TCK)
cpu_pct=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v w="$((w1 - w0))" 'BEGIN { printf "%.3f", 100 * t / hz / (w / 1e9) }')
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status")
rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.2f", k / 1024 }')
threads=$(awk '/^Threads:/ {print $2}' "/proc/$AGENT_PID/status")
figure "idle agent RSS (registered, event stream)" "$rss_mib" MiB "<=" 8 value "" 0
figure "idle agent CPU over ${IDLE_SECONDS} s" "$cpu_pct" "% of a core" "<=" 0.1 value "" 0
echo "idle: RSS $rss_mib MiB, CPU $cpu_pct % over $IDLE_SECONDS s ($((t1 - t0)) ticks at $hz Hz), $threads threads"
rollup() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$AGENT_PID/smaps_rollup"; }
anon_kib=$(rollup Anonymous)
dirty_kib=$(rollup Private_Dirty)
pss_kib=$(rollup Pss)
figure "idle agent anonymous memory (heap, stacks, arenas)" "$(awk -v k="$anon_kib" 'BEGIN { printf "%.2f", k / 1024 }')" MiB "" 0 value "" 0
{
  echo "### Idle agent: where the resident memory is"
  echo
  echo "RSS $rss_kib KiB, of which anonymous $anon_kib KiB (heap, thread stacks, malloc arenas); private"
  echo "dirty $dirty_kib KiB; proportional share (PSS) $pss_kib KiB. The rest of the RSS is code and read-only"
  echo "data of the executable and its shared libraries, shared with every other process using them."
  echo
  echo "$threads threads. Largest resident mappings (KiB, from smaps):"
  echo
  echo '```'
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) } /^Rss:/ { rss[name] += $2 }
       END { for (n in rss) if (rss[n] >= 64) printf "%8d  %s\n", rss[n], n }' "/proc/$AGENT_PID/smaps" |
    sort -rn | head -15
  echo '```'
  echo
} >>"$NOTES"

# ---- 2. signal -> create, 3. line -> control plane ----
# The task prints a line every 50 ms for about 3 s; the enqueue goes over bash's own socket so the
# start stamp is not delayed by starting curl.
enqueue() {
  local body="$1" resp
  exec 5<>"/dev/tcp/${CP_HOSTPORT%:*}/${CP_HOSTPORT##*:}"
  printf 'POST /admin/tasks HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$CP_HOSTPORT" "${#body}" "$body" >&5
  resp="$(cat <&5)"
  exec 5<&-
  sed -n 's/.*"runId" *: *"\([^"]*\)".*/\1/p' <<<"$resp"
}

create_ms=()
split=()
line_ms=()
for round in $(seq 1 9); do
  : >"$WORK/engine-calls"
  body=$(jq -cn --arg image "$IMAGE" \
    '{image: $image, inlineScript: "i=0; while [ $i -lt 60 ]; do echo line $i; i=$((i+1)); usleep 50000; done"}')
  start=$(now_ns)
  run_id="$(enqueue "$body")"
  [[ -n "$run_id" ]] || die "enqueue failed"
  attempt=""
  for _ in $(seq 1 600); do
    attempt="$(curl -fsS "$CP/admin/runs/$run_id" | jq -r '.attemptIds[0] // empty' 2>/dev/null || true)"
    [[ -n "$attempt" ]] && curl -fsS "$CP/admin/attempts/$attempt" | jq -e '.report != null' >/dev/null 2>&1 && break
    sleep 0.1
  done
  created=$(awk '$2 == "create" { print $1; exit }' "$WORK/engine-calls")
  [[ -n "$created" ]] || die "no create seen in round $round"
  create_ms+=("$(awk -v a="$start" -v b="$created" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')")
  # The poll that got the lease: the last one devcp saw before the create.
  polled=""
  while read -r t; do
    ns=$(iso_ns "$t")
    ((ns >= start && ns <= created)) && polled=$ns
  done < <(curl -fsS "$CP/admin/requests?method=POST" | jq -r '.requests[] | select(.path | endswith("/poll")) | .time')
  [[ -n "$polled" ]] && split+=("$(awk -v a="$start" -v p="$polled" -v b="$created" 'BEGIN { printf "%.1f+%.1f", (p - a) / 1e6, (b - p) / 1e6 }')")
  # Every line of every push of this attempt: push receipt minus the line's capture time.
  curl -fsS "$CP/admin/requests?method=POST" |
    jq -r --arg a "$attempt" '.requests[] | select(.path | endswith("/attempts/" + $a + "/logs")) |
      .time as $t | (.body | fromjson? // {}) | (.lines // [])[] | "\($t) \(.time)"' >"$WORK/pairs"
  while read -r pushed captured; do
    line_ms+=("$(( ($(iso_ns "$pushed") - $(iso_ns "$captured")) / 1000 ))")
  done <"$WORK/pairs"
done

stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[int((NR + 1) / 2)], v[int(NR * 0.99 + 0.999)], v[NR] }'; }
read -r c50 _ cmax <<<"$(stats "${create_ms[@]}")"
read -r l50 l99 lmax <<<"$(stats "${line_ms[@]}")"
l50=$(awk -v v="$l50" 'BEGIN { printf "%.1f", v / 1000 }')
l99=$(awk -v v="$l99" 'BEGIN { printf "%.1f", v / 1000 }')
lmax=$(awk -v v="$lmax" 'BEGIN { printf "%.1f", v / 1000 }')
echo "signal -> create: median $c50 ms, max $cmax ms over ${#create_ms[@]} attempts (${create_ms[*]})"
echo "line -> control plane: median $l50 ms, p99 $l99 ms, max $lmax ms over ${#line_ms[@]} lines"
figure "signal -> create (median of ${#create_ms[@]}; upper bound of agent time)" "$c50" ms "<=" 20 value "" 0
figure "line -> control plane (max of ${#line_ms[@]} lines)" "$lmax" ms "<=" 600 value "" 0
{
  echo "### Latencies through devcp"
  echo
  echo "- signal -> create, per attempt (ms): ${create_ms[*]}. Measured from the enqueue that"
  echo "  publishes the work signal to the stamp taken by the compiled engine wrapper as it starts for"
  echo "  \"create\": devcp's enqueue, the event-stream hop, the poll round trip, the lease set-up and"
  echo "  the wrapper's exec are included."
  echo "  Split at the poll's arrival at devcp (enqueue -> poll + poll -> create, ms): ${split[*]}."
  echo "- line -> control plane: median $l50 ms, p99 $l99 ms, max $lmax ms over ${#line_ms[@]} lines"
  echo "  (the forwarder sends every 500 ms or at 100 lines)."
  echo
} >>"$NOTES"
