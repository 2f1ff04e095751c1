#!/usr/bin/env bash
# The container engine used by the tests: Podman with a project-local configuration, a locally
# built busybox image, and Podman's Docker-compatible API socket for the docker command line.
#
#   scripts/engine.sh setup         write .engine/containers.conf, import the busybox image
#   scripts/engine.sh start-socket  start the API service on .engine/podman.sock (background)
#   scripts/engine.sh stop-socket   stop it
#   scripts/engine.sh status        say whether podman and the socket answer
#   scripts/engine.sh socket-up     exit status 0 when the socket answers
#   scripts/engine.sh env           print the export lines; use: eval "$(scripts/engine.sh env)"
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ENGINE_DIR="$ROOT/.engine"
CONF="$ENGINE_DIR/containers.conf"
SOCK="$ENGINE_DIR/podman.sock"
PIDFILE="$ENGINE_DIR/podman.pid"
LOGFILE="$ENGINE_DIR/podman-service.log"
IMAGE="docker.io/library/busybox:latest"
BUSYBOX="${BUSYBOX:-/bin/busybox}"

export CONTAINERS_CONF="$CONF"
export DOCKER_HOST="unix://$SOCK"

say() { echo "engine: $*" >&2; }
die() { echo "engine: error: $*" >&2; exit 1; }

write_conf() {
  mkdir -p "$ENGINE_DIR"
  local want
  # crun fails with this host's hybrid cgroups; runc works. The host network namespace avoids
  # needing slirp4netns or CNI bridges in a sandbox; ulimits are left as they are.
  want='# Written by scripts/engine.sh; used through CONTAINERS_CONF.
[containers]
default_ulimits = []
netns = "host"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
'
  if [[ ! -f "$CONF" ]] || [[ "$(cat "$CONF")" != "${want%$'\n'}" ]]; then
    printf '%s' "$want" >"$CONF"
  fi
}

build_image() {
  if podman image exists "$IMAGE" 2>/dev/null; then
    return 0
  fi
  [[ -x "$BUSYBOX" ]] || die "$BUSYBOX not found (install busybox-static)"
  local rootfs="$ENGINE_DIR/busybox-rootfs"
  rm -rf "$rootfs"
  mkdir -p "$rootfs"/{bin,sbin,usr/bin,usr/sbin,etc,root,tmp,var/tmp,proc,sys,dev,home,workspace}
  chmod 1777 "$rootfs/tmp" "$rootfs/var/tmp"
  chmod 700 "$rootfs/root"
  cp "$BUSYBOX" "$rootfs/bin/busybox"
  chmod 755 "$rootfs/bin/busybox"
  # One symlink per applet at its usual place (bin/sh, usr/bin/env, ...).
  local path
  while IFS= read -r path; do
    [[ -z "$path" || "$path" == "bin/busybox" ]] && continue
    mkdir -p "$rootfs/$(dirname "$path")"
    ln -sf /bin/busybox "$rootfs/$path"
  done < <("$BUSYBOX" --list-full)
  [[ -e "$rootfs/bin/sh" ]] || ln -sf /bin/busybox "$rootfs/bin/sh"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/home:/bin/false\n' >"$rootfs/etc/passwd"
  printf 'root:x:0:\nnobody:x:65534:\n' >"$rootfs/etc/group"
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 -cf "$ENGINE_DIR/busybox-rootfs.tar" .
  podman import -q \
    --change 'CMD ["sh"]' \
    --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    "$ENGINE_DIR/busybox-rootfs.tar" "$IMAGE" >/dev/null
  rm -rf "$rootfs" "$ENGINE_DIR/busybox-rootfs.tar"
  say "imported $IMAGE from $BUSYBOX"
}

cmd_setup() {
  command -v podman >/dev/null || die "podman not installed (run scripts/install-deps.sh)"
  write_conf
  build_image
}

socket_answers() {
  [[ -S "$SOCK" ]] || return 1
  if command -v docker >/dev/null; then
    timeout 5 docker version >/dev/null 2>&1
  else
    curl -fsS --max-time 5 --unix-socket "$SOCK" http://d/_ping >/dev/null 2>&1
  fi
}

service_pid() {
  [[ -f "$PIDFILE" ]] || return 1
  local pid
  pid="$(cat "$PIDFILE")"
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

cmd_start_socket() {
  write_conf
  if service_pid >/dev/null && socket_answers; then
    return 0
  fi
  cmd_stop_socket
  rm -f "$SOCK"
  # setsid: the service must not get the terminal's signals meant for the caller.
  setsid podman system service --time=0 "unix://$SOCK" </dev/null >>"$LOGFILE" 2>&1 &
  echo $! >"$PIDFILE"
  local i
  for i in $(seq 1 100); do
    if socket_answers; then
      return 0
    fi
    if ! service_pid >/dev/null; then
      tail -20 "$LOGFILE" >&2 || true
      die "podman system service exited"
    fi
    sleep 0.1
  done
  tail -20 "$LOGFILE" >&2 || true
  die "podman API socket $SOCK did not answer within 10s"
}

cmd_stop_socket() {
  local pid
  if pid="$(service_pid)"; then
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$PIDFILE" "$SOCK"
}

cmd_status() {
  if podman info >/dev/null 2>&1; then echo "podman: ok"; else echo "podman: not working"; fi
  if podman image exists "$IMAGE" 2>/dev/null; then echo "image: $IMAGE"; else echo "image: missing"; fi
  if socket_answers; then echo "socket: $DOCKER_HOST"; else echo "socket: not running"; fi
}

cmd_env() {
  printf 'export CONTAINERS_CONF=%q\n' "$CONF"
  printf 'export DOCKER_HOST=%q\n' "unix://$SOCK"
}

case "${1:-}" in
  setup) cmd_setup ;;
  start-socket) cmd_start_socket ;;
  stop-socket) cmd_stop_socket ;;
  status) cmd_status ;;
  socket-up) socket_answers ;;
  env) cmd_env ;;
  *)
    echo "usage: $0 setup|start-socket|stop-socket|status|socket-up|env" >&2
    exit 2
    ;;
esac
