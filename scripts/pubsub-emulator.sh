#!/usr/bin/env bash
# The Google Cloud Pub/Sub emulator for the Pub/Sub tests, on a free loopback port.
#
#   scripts/pubsub-emulator.sh start   start it in the background (pidfile in .engine/)
#   scripts/pubsub-emulator.sh stop    stop it and its Java child
#   scripts/pubsub-emulator.sh env     print: export PUBSUB_EMULATOR_HOST=127.0.0.1:PORT
#   scripts/pubsub-emulator.sh check   exit status 0 when gcloud and the emulator are installed
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$ROOT/.engine"
PIDFILE="$DIR/pubsub.pid"
HOSTFILE="$DIR/pubsub.host"
LOGFILE="$DIR/pubsub.log"

die() { echo "pubsub-emulator: error: $*" >&2; exit 1; }

installed() {
  command -v gcloud >/dev/null 2>&1 || return 1
  command -v java >/dev/null 2>&1 || return 1
  local sdk
  sdk="$(dirname "$(dirname "$(readlink -f "$(command -v gcloud)")")")"
  [[ -d "$sdk/platform/pubsub-emulator" ]]
}

running_pid() {
  [[ -f "$PIDFILE" ]] || return 1
  local pid
  pid="$(cat "$PIDFILE")"
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

answers() {
  curl -fsS --max-time 2 "http://$1/" >/dev/null 2>&1
}

free_port() {
  local port
  for port in $(seq 18085 18185); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

cmd_start() {
  installed || die "gcloud with the pubsub-emulator component (and Java) is not installed"
  mkdir -p "$DIR"
  if running_pid >/dev/null && [[ -f "$HOSTFILE" ]] && answers "$(cat "$HOSTFILE")"; then
    return 0
  fi
  cmd_stop
  local port host
  port="$(free_port)" || die "no free port in 18085..18185"
  host="127.0.0.1:$port"
  # Its own session and process group, so stop can end gcloud and the Java server together.
  setsid gcloud beta emulators pubsub start --host-port="$host" --quiet \
    </dev/null >"$LOGFILE" 2>&1 &
  echo $! >"$PIDFILE"
  echo "$host" >"$HOSTFILE"
  local i
  for i in $(seq 1 300); do
    if answers "$host"; then
      return 0
    fi
    running_pid >/dev/null || { tail -20 "$LOGFILE" >&2; die "the emulator exited"; }
    sleep 0.1
  done
  tail -20 "$LOGFILE" >&2
  cmd_stop
  die "the emulator did not answer at $host within 30s"
}

cmd_stop() {
  local pid
  if pid="$(running_pid)"; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$PIDFILE" "$HOSTFILE"
}

cmd_env() {
  [[ -f "$HOSTFILE" ]] || die "not running (scripts/pubsub-emulator.sh start)"
  printf 'export PUBSUB_EMULATOR_HOST=%q\n' "$(cat "$HOSTFILE")"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  env) cmd_env ;;
  check) installed ;;
  *)
    echo "usage: $0 start|stop|env|check" >&2
    exit 2
    ;;
esac
