#!/usr/bin/env bash
# ./dev soak: many short attempts through the development control plane, the headless agent and
# the real engine, then checks that nothing grew or stayed behind.
#   scripts/soak.sh [ATTEMPTS]   (default 1000; PELLORA_SOAK_CONCURRENCY, default 4;
#   PELLORA_SOAK_BUILD_DIR, default build/release)
# Expects the build and the container engine to be set up (./dev soak does both).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

TOTAL="${1:-1000}"
CONCURRENCY="${PELLORA_SOAK_CONCURRENCY:-4}"
WARMUP=20
BUILD_DIR="${PELLORA_SOAK_BUILD_DIR:-build/release}"
BIN="$ROOT/$BUILD_DIR"
DEVCP="$BIN/tools/devcp/pellora-devcp"
AGENT="$BIN/src/agent/pellora-agent"
WORK="$ROOT/.soak"
IMAGE="docker.io/library/busybox:latest"
RESULTS="$ROOT/bench/RESULTS.md"

die() { printf 'soak: %s\n' "$*" >&2; exit 1; }
[[ -x "$DEVCP" && -x "$AGENT" ]] || die "$BUILD_DIR has no agent and devcp: run ./dev soak (it builds the release build first)"
command -v jq >/dev/null || die "jq is missing: run scripts/install-deps.sh"
[[ "$TOTAL" =~ ^[0-9]+$ && "$TOTAL" -gt 0 ]] || die "usage: ./dev soak [ATTEMPTS]"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

DEVCP_PID=""
AGENT_PID=""
stop_all() {
  local rc=$?
  for pid in "$AGENT_PID" "$DEVCP_PID"; do
    [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  exit $rc
}

rm -rf "$WORK"
mkdir -p "$WORK/tmp" "$WORK/bin"
# Copies, so that a rebuild during a long soak does not touch the running programs.
cp "$AGENT" "$DEVCP" "$WORK/bin/"
AGENT="$WORK/bin/$(basename "$AGENT")"
DEVCP="$WORK/bin/$(basename "$DEVCP")"
trap stop_all EXIT
trap 'exit 130' INT TERM

# The agent's containers and volumes carry the prefix px-; other agents may share the engine, so
# only names that were not there before the soak count as left behind.
engine_names() {
  { podman ps -a --format '{{.Names}}'; podman volume ls --format '{{.Name}}'; } 2>/dev/null | grep '^px-' | sort -u || true
}
engine_names >"$WORK/engine-before.txt"

CP_PORT="$(free_port)"
CP="http://127.0.0.1:$CP_PORT"
"$DEVCP" --listen "127.0.0.1:$CP_PORT" --quiet >"$WORK/devcp.log" 2>&1 &
DEVCP_PID=$!
for _ in $(seq 1 100); do curl -fsS "$CP/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fsS "$CP/healthz" >/dev/null || die "devcp did not start (see $WORK/devcp.log)"

CONTROLPLANE_URL="$CP" RUNNER_PORT="$(free_port)" RUNNER_PREFER_PODMAN=1 RUNNER_WORK_SIGNAL_DRIVER=sse \
  RUNNER_CONCURRENCY="$CONCURRENCY" RUNNER_CAPACITY="$CONCURRENCY" \
  RUNNER_STATE_DIR="$WORK/runner-state" AGENT_DESKTOP_STATE_PATH="$WORK/agent-desktop-state.json" \
  TMPDIR="$WORK/tmp" "$AGENT" -headless >"$WORK/agent.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 1 300); do
  kill -0 "$AGENT_PID" 2>/dev/null || die "the agent exited (see $WORK/agent.log)"
  [[ "$(curl -fsS "$CP/admin/runners" | jq '[.runners[] | select(.deregistered | not)] | length')" -ge 1 ]] && break
  sleep 0.1
done

# The mix, by attempt number: 60 % success, 10 % failure, 10 % artifacts, 10 % outputs, 10 % cancel.
enqueue() {
  local i=$1 script
  case $((i % 10)) in
    6) script='echo failing; exit 3' ;;
    7) script='mkdir -p "$TARV_ARTIFACT_DIR"; echo "artifact '"$i"'" > "$TARV_ARTIFACT_DIR/a.txt"; echo done' ;;
    8) script='printf "{\"n\":'"$i"'}" > "$TARV_OUTPUT_PATH"' ;;
    9) script='echo waiting; sleep 30' ;;
    *) script='echo "ok '"$i"'"' ;;
  esac
  jq -nc --arg img "$IMAGE" --arg s "$script" --arg n "soak-$i" '{image:$img, inlineScript:$s, nodeId:$n}' |
    curl -fsS -X POST "$CP/admin/tasks" -H 'content-type: application/json' -d @- | jq -r .runId
}

declare -A KIND CANCELLED
# Runs `count` attempts (numbers from `first`), at most 2x concurrency queued at a time; cancels
# the cancel kind once it runs.
run_batch() {
  local first=$1 count=$2 next=$1 end=$(($1 + $2)) finished=0 runs
  while [[ $finished -lt $count ]]; do
    kill -0 "$AGENT_PID" 2>/dev/null || die "the agent exited mid-soak (see $WORK/agent.log)"
    runs="$(curl -fsS "$CP/admin/runs")"
    local pending
    pending="$(jq '[.runs[] | select(.status == "RUN_PENDING" or .status == "RUNNING")] | length' <<<"$runs")"
    while [[ $next -lt $end && $pending -lt $((CONCURRENCY * 2)) ]]; do
      local id
      id="$(enqueue "$next")"
      KIND[$id]=$((next % 10))
      next=$((next + 1))
      pending=$((pending + 1))
    done
    while read -r id attempt; do
      [[ "${KIND[$id]:-}" == 9 && -z "${CANCELLED[$id]:-}" ]] || continue
      curl -fsS -X POST "$CP/admin/attempts/$attempt/cancel" -d '{"reason":"soak cancel"}' >/dev/null 2>&1 &&
        CANCELLED[$id]=1
    done < <(jq -r '.runs[] | select(.status == "RUNNING") | "\(.runId) \(.attemptIds[-1])"' <<<"$runs")
    finished=$(($(jq '[.runs[] | select(.status != "RUN_PENDING" and .status != "RUNNING")] | length' <<<"$runs") - done_before))
    sleep 0.5
  done
  done_before=$((done_before + count))
}

proc_fds() { ls "/proc/$AGENT_PID/fd" | wc -l; }
proc_threads() { awk '/^Threads:/ {print $2}' "/proc/$AGENT_PID/status"; }
proc_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status"; }
zombies() { ps -o stat= --ppid "$AGENT_PID" | grep -c '^Z' || true; }
# Idle: no attempt running and the clean-up after the last report done.
settle() {
  for _ in $(seq 1 100); do
    [[ "$(ps -o pid= --ppid "$AGENT_PID" | wc -l)" == 0 ]] && break
    sleep 0.2
  done
  sleep 2
}

done_before=0
echo "soak: warm-up, $WARMUP attempts"
run_batch 0 "$WARMUP"
settle
BASE_FDS=$(proc_fds) BASE_THREADS=$(proc_threads) BASE_RSS=$(proc_rss_kib)
echo "soak: baseline fds=$BASE_FDS threads=$BASE_THREADS rss=${BASE_RSS}KiB"

started=$SECONDS
echo "soak: $TOTAL attempts at concurrency $CONCURRENCY"
# In steps of 100 with the resident size after each, so growth that levels off (allocator and
# thread-stack caches filling) can be told from a leak (growth in every step).
TRAJECTORY=""
ran=0
while [[ $ran -lt $TOTAL ]]; do
  step=$((TOTAL - ran < 100 ? TOTAL - ran : 100))
  run_batch $((WARMUP + ran)) "$step"
  ran=$((ran + step))
  settle
  TRAJECTORY+="${TRAJECTORY:+ }$(proc_rss_kib)"
  echo "soak: $ran done, rss=$(proc_rss_kib)KiB fds=$(proc_fds) threads=$(proc_threads)"
done
elapsed=$((SECONDS - started))
END_FDS=$(proc_fds) END_THREADS=$(proc_threads) END_RSS=$(proc_rss_kib) ZOMBIES=$(zombies)

summary="$(curl -fsS "$CP/admin/runs" | jq -r '[.runs[].status] | group_by(.) | map("\(.[0])=\(length)") | join(" ")')"
kill -TERM "$AGENT_PID"
for _ in $(seq 1 300); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
agent_status=0
wait "$AGENT_PID" || agent_status=$?
AGENT_PID=""
engine_names >"$WORK/engine-after.txt"
LEFT="$(comm -13 "$WORK/engine-before.txt" "$WORK/engine-after.txt" | tr '\n' ' ')"
LEFT_DIRS="$(find "$WORK/tmp" -mindepth 1 -maxdepth 1 | wc -l)"
RSS_GROWTH="$(awk -v a="$BASE_RSS" -v b="$END_RSS" 'BEGIN { printf "%.1f", (b - a) * 100 / a }')"

verdict() { if [[ "$1" == 1 ]]; then echo ok; else echo MISSED; fi; }
table="| figure | baseline | after | target | result |
|---|---|---|---|---|
| attempts (after $WARMUP warm-up) | | $TOTAL in ${elapsed} s, concurrency $CONCURRENCY | | $summary |
| open file descriptors | $BASE_FDS | $END_FDS | back to baseline | $(verdict $((END_FDS <= BASE_FDS))) |
| threads | $BASE_THREADS | $END_THREADS | back to baseline | $(verdict $((END_THREADS <= BASE_THREADS))) |
| RSS | ${BASE_RSS} KiB | ${END_RSS} KiB | growth < 10 % | ${RSS_GROWTH} % $(verdict "$(awk -v g="$RSS_GROWTH" 'BEGIN { print (g < 10) ? 1 : 0 }')") |
| RSS after each 100 attempts (KiB) | | $TRAJECTORY | | |
| zombie children | | $ZOMBIES | 0 | $(verdict $((ZOMBIES == 0))) |
| agent containers and volumes left | | ${LEFT:-none} | none | $(verdict "$([[ -z "$LEFT" ]] && echo 1 || echo 0)") |
| attempt directories left | | $LEFT_DIRS | 0 | $(verdict $((LEFT_DIRS == 0))) |
| agent exit status after SIGTERM | | $agent_status | 0 | $(verdict $((agent_status == 0))) |"

echo
echo "$table"

machine="$(nproc) cores, kernel $(uname -r), $(podman --version 2>/dev/null || echo 'no podman')"
block="$(printf '### %s (%s; %s; `./dev soak %s`)\n\n%s\n' "$(date -u +%Y-%m-%dT%H:%MZ)" "$machine" "$BUILD_DIR" "$TOTAL" "$table")"
touch "$RESULTS"
if grep -q '^## Soak' "$RESULTS"; then
  # At the end of the Soak section, before the next heading of its level.
  BLOCK="$block" awk '
    /^## / && insoak { print ENVIRON["BLOCK"]; print ""; insoak = 0; done = 1 }
    /^## Soak/ { insoak = 1 }
    { print }
    END { if (insoak && !done) { print ""; print ENVIRON["BLOCK"] } }
  ' "$RESULTS" >"$RESULTS.tmp" && mv "$RESULTS.tmp" "$RESULTS"
else
  printf '\n## Soak\n\n%s\n' "$block" >>"$RESULTS"
fi
echo
echo "soak: figures appended to bench/RESULTS.md"
