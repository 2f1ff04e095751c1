#!/usr/bin/env bash
# ./dev demo: one real task through the development control plane and the headless agent.
#   scripts/demo.sh [--keep]
# Expects the release build and the container engine to be set up (./dev demo does both).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

KEEP=0
for a in "$@"; do
  case "$a" in
    --keep) KEEP=1 ;;
    *) echo "usage: ./dev demo [--keep]" >&2; exit 2 ;;
  esac
done

BIN="$ROOT/build/release"
DEVCP="$BIN/tools/devcp/pellora-devcp"
AGENT="$BIN/src/agent/pellora-agent"
DEMO="$ROOT/.demo"
CP_ADDR="${PELLORA_DEMO_CP_ADDR:-127.0.0.1:4444}"
CP="http://$CP_ADDR"
AGENT_PORT="${PELLORA_DEMO_AGENT_PORT:-5555}"
IMAGE="docker.io/library/busybox:latest"

bold() { if [[ -t 1 ]]; then printf '\033[1m%s\033[0m\n' "$*"; else printf '%s\n' "$*"; fi; }
say() { printf '  %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

port_busy() { (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; }

DEVCP_PID=""
AGENT_PID=""
stop_all() {
  local rc=$?
  if [[ -n "$AGENT_PID" ]] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null || true
    for _ in $(seq 1 150); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  if [[ -n "$DEVCP_PID" ]] && kill -0 "$DEVCP_PID" 2>/dev/null; then
    kill -TERM "$DEVCP_PID" 2>/dev/null || true
    wait "$DEVCP_PID" 2>/dev/null || true
  fi
  exit $rc
}

[[ -x "$DEVCP" && -x "$AGENT" ]] || die "release build missing: run ./dev demo (it builds first)"
command -v jq >/dev/null || die "jq is missing: run scripts/install-deps.sh"
port_busy "$CP_ADDR" && die "$CP_ADDR is in use (set PELLORA_DEMO_CP_ADDR to another address)"
port_busy "127.0.0.1:$AGENT_PORT" && die "port $AGENT_PORT is in use (set PELLORA_DEMO_AGENT_PORT)"

rm -rf "$DEMO"
mkdir -p "$DEMO"
trap stop_all EXIT
trap 'exit 130' INT TERM

bold "1. development control plane on $CP"
"$DEVCP" --listen "$CP_ADDR" --join-code demo-code --project demo --quiet >"$DEMO/devcp.log" 2>&1 &
DEVCP_PID=$!
for _ in $(seq 1 100); do curl -fsS "$CP/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fsS "$CP/healthz" >/dev/null || die "devcp did not start (see $DEMO/devcp.log)"
say "join code: demo-code (project demo)"

bold "2. headless agent, joining with the code"
# Everything the agent keeps goes below .demo, so the demo leaves the user's ~/.pellora alone.
CONTROLPLANE_URL="$CP" RUNNER_JOIN_CODE=demo-code RUNNER_PORT="$AGENT_PORT" \
  RUNNER_PREFER_PODMAN=1 RUNNER_WORK_SIGNAL_DRIVER=sse \
  RUNNER_STATE_DIR="$DEMO/runner-state" AGENT_DESKTOP_STATE_PATH="$DEMO/agent-desktop-state.json" \
  "$AGENT" -headless >"$DEMO/agent.log" 2>&1 &
AGENT_PID=$!
runner=""
for _ in $(seq 1 200); do
  kill -0 "$AGENT_PID" 2>/dev/null || { tail -5 "$DEMO/agent.log" >&2; die "the agent exited (see $DEMO/agent.log)"; }
  runner="$(curl -fsS "$CP/admin/runners" | jq -r '[.runners[] | select(.deregistered | not)][0].runnerId // empty' 2>/dev/null || true)"
  [[ -n "$runner" ]] && break
  sleep 0.1
done
[[ -n "$runner" ]] || die "the agent did not register (see $DEMO/agent.log)"
say "registered as $runner; waiting for work on the event stream"

bold "3. a sample task"
script=$(cat <<'SCRIPT'
name=$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' "$TARV_INPUT_PATH")
echo "hello, $name: this line runs inside a busybox container"
echo "the secret, as the task sees it: $DEMO_TOKEN"
mkdir -p /cache/demo
runs=$(( $(cat /cache/demo/runs 2>/dev/null || echo 0) + 1 ))
echo "$runs" > /cache/demo/runs
echo "the cache volume has seen $runs run(s)"
for i in 1 2 3 4; do echo "working... step $i of 4"; sleep 1; done
echo "a line on standard error" >&2
mkdir -p "$TARV_ARTIFACT_DIR"
printf 'Report for %s\nsteps: 4\n' "$name" > "$TARV_ARTIFACT_DIR/report.txt"
printf '{"greeting":"hello %s","cacheRuns":%d}\n' "$name" "$runs" > "$TARV_OUTPUT_PATH"
echo "done"
exit 0  # our own exit keeps the output document (the wrapper would write {"exitCode":N} over it)
SCRIPT
)
task=$(jq -n --arg image "$IMAGE" --arg script "$script" '{
  image: $image, projectId: "demo", workflowName: "demo",
  inputs: {name: "Pellora"},
  secrets: {DEMO_TOKEN: "s3cr3t-demo-value"},
  cachePolicy: {keys: ["demo-cache"], paths: ["/cache"]},
  inlineScript: $script}')
run_id=$(curl -fsS -X POST "$CP/admin/tasks" -H 'content-type: application/json' -d "$task" | jq -r .runId)
say "enqueued $run_id: an inline script with an input, a secret (DEMO_TOKEN), a cache path and an artifact"

attempt=""
for _ in $(seq 1 300); do
  attempt="$(curl -fsS "$CP/admin/runs/$run_id" | jq -r '.attemptIds[0] // empty' 2>/dev/null || true)"
  [[ -n "$attempt" ]] && break
  sleep 0.1
done
[[ -n "$attempt" ]] || die "no lease for $run_id (see $DEMO/agent.log)"
say "leased as $attempt"

bold "4. live log, as the agent streams it to the control plane"
shown=0
report="null"
for _ in $(seq 1 1200); do
  doc="$(curl -fsS "$CP/admin/attempts/$attempt")"
  total=$(jq '(.logLines // []) | length' <<<"$doc")
  if (( total > shown )); then
    jq -r --argjson from "$shown" '(.logLines // [])[$from:][] | "  │ \(.stream | if . == "stderr" then "err" else "out" end) \(.text)"' <<<"$doc"
    shown=$total
  fi
  report="$(jq -c '.report // null' <<<"$doc")"
  [[ "$report" != "null" ]] && break
  sleep 0.2
done
[[ "$report" != "null" ]] || die "no report for $attempt (see $DEMO/agent.log)"

bold "5. the report"
doc="$(curl -fsS "$CP/admin/attempts/$attempt")"
jq -r '.report as $r |
  "  status:   \($r.status)" + (if ($r.error // "") != "" then "  (\($r.error))" else "" end),
  "  outputs:  \($r.outputs | del(._resourceUsage) | tojson)",
  ( ($r.outputs._resourceUsage // $r.resourceUsage // {}) as $u |
    "  usage:    peak memory \((($u.peakMemoryBytes // 0) / 1048576 * 10 | floor) / 10) MiB, cpu \($u.cpuPercent // 0 | . * 10 | floor / 10) %, \($u.samples // 0) samples"),
  ( (.artifacts // [])[] |
    "  artifact: \(.path)  \(.sizeBytes) bytes  sha256 \((.sha256 // "") | .[0:16])…  uploaded: \(.uploaded)" )' <<<"$doc"
flushed=$(jq -r '.flushedLog // ""' <<<"$doc")
# The lease as devcp sent it carries the secret; everything the agent sent back must not.
if grep -q 's3cr3t-demo-value' <<<"$flushed$(jq -c 'del(.lease)' <<<"$doc")"; then
  die "the secret value reached the control plane unmasked"
fi
say "the secret appears only as *** in everything the control plane received"

if [[ $KEEP == 1 ]]; then
  trap - EXIT
  bold "6. still running (--keep)"
  say "devcp:   $CP   (pid $DEVCP_PID, log $DEMO/devcp.log)"
  say "agent:   pid $AGENT_PID, log $DEMO/agent.log, metrics http://127.0.0.1:$AGENT_PORT/metrics"
  say "more work:  curl -s -X POST $CP/admin/tasks -d '{\"image\":\"$IMAGE\",\"projectId\":\"demo\",\"inlineScript\":\"echo hi\"}'"
  say "look:       curl -s $CP/admin/runs | jq .     curl -s $CP/admin/attempts/<id> | jq ."
  say "stop:       kill $AGENT_PID $DEVCP_PID"
  exit 0
fi

bold "6. stopping"
kill -TERM "$AGENT_PID"
for _ in $(seq 1 150); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
rc=0
wait "$AGENT_PID" || rc=$?
AGENT_PID=""
grep -qx 'shutdown complete' "$DEMO/agent.log" && say "agent: shutdown complete (exit status $rc)"
deregistered=$(curl -fsS "$CP/admin/runners" | jq -r --arg id "$runner" '[.runners[] | select(.runnerId == $id) | .deregistered] | first // false')
say "runner deregistered: $deregistered"
kill -TERM "$DEVCP_PID"
wait "$DEVCP_PID" 2>/dev/null || true
DEVCP_PID=""
say "nothing left running; logs in .demo/"
