# shellcheck shell=bash disable=SC2034  # the variables are for the benchmarks that source it
# What the shell benchmarks against pellora-devcp and the real engine share. Sourced after the
# caller sets BENCH_NAME; expects the release build and the engine environment
# (eval "$(scripts/engine.sh env)"). Figures go to $PELLORA_BENCH_FIGURES (see bench/figures.h),
# details to $PELLORA_BENCH_NOTES.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/release"
DEVCP="$BIN/tools/devcp/pellora-devcp"
AGENT="$BIN/src/agent/pellora-agent"
IMAGE="docker.io/library/busybox:latest"
FIGURES="${PELLORA_BENCH_FIGURES:-/dev/null}"
NOTES="${PELLORA_BENCH_NOTES:-/dev/null}"

die() { echo "$BENCH_NAME: $*" >&2; exit 1; }
figure() {  # name value unit op limit value|ratio reference reference_value
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$FIGURES"
}
now_ns() { local t=$EPOCHREALTIME; echo "${t/./}000"; }  # bash's clock, no fork
iso_ns() { date -d "$1" +%s%N; }

# The release binaries given (besides devcp and the agent), jq and podman.
require_tools() {
  local f
  for f in "$DEVCP" "$AGENT" "$@"; do
    [[ -x "$f" ]] || die "release build missing (./dev build)"
  done
  command -v jq >/dev/null || die "jq is missing"
  command -v podman >/dev/null || die "podman is missing"
}

# A scratch directory in $WORK, removed on exit with the agent and devcp stopped.
DEVCP_PID=""
AGENT_PID=""
AGENT_STOP_TENTHS=150  # how long a stopped agent may take before SIGKILL, in 0.1 s
stop_agent() {
  [[ -n "$AGENT_PID" ]] || return 0
  kill -TERM "$AGENT_PID" 2>/dev/null || true
  for _ in $(seq 1 "$AGENT_STOP_TENTHS"); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$AGENT_PID" 2>/dev/null || true
  wait "$AGENT_PID" 2>/dev/null || true
  AGENT_PID=""
}
finish() {
  local rc=$?
  stop_agent
  if [[ -n "$DEVCP_PID" ]]; then
    kill -TERM "$DEVCP_PID" 2>/dev/null || true
    wait "$DEVCP_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  exit $rc
}
make_workdir() {
  WORK="$(mktemp -d "/tmp/pellora-$1-XXXXXX")"
  trap finish EXIT
  mkdir -p "$WORK/tmp"
}

# Starts devcp on a free port; its base URL in CP.
start_devcp() {
  "$DEVCP" --listen 127.0.0.1:0 --quiet 2>"$WORK/devcp.err" >/dev/null &
  DEVCP_PID=$!
  CP=""
  for _ in $(seq 1 100); do
    CP="$(sed -n 's/^pellora-devcp listening on \(http:[^ ]*\) .*/\1/p' "$WORK/devcp.err")"
    [[ -n "$CP" ]] && break
    sleep 0.05
  done
  [[ -n "$CP" ]] || die "devcp did not start: $(cat "$WORK/devcp.err")"
}

# A loopback port nothing listens on a moment ago.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  die "no free port"
}
