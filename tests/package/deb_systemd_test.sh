#!/usr/bin/env bash
# The packaged unit run by systemd as PID 1 in a container of the fresh Debian root file system:
# unconfigured it is skipped without a restart loop; configured for a development control plane
# on this host it registers and runs a task through this host's engine, and `systemctl stop`
# drains: the running attempt finishes and is reported SUCCEEDED before the agent ends.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_engine
: "${DEVCP:?}"
command -v docker >/dev/null || unavailable "the docker command line is not installed"
for t in curl jq; do command -v "$t" >/dev/null || fail "$t is not installed"; done
image="$(fixture_image)"
deb="$(the_deb)"

name="pellora-package-systemd-$$"
# One folder with the same path on the host and in the container: the engine's daemon runs on
# the host and bind-mounts the agent's attempt files by their path.
run="$WORK/systemd-$$"
sock="$run/engine.sock"
engine_gid=47117
devcp_pid="" engine_pid=""
cleanup() {
  podman rm -f "$name" >/dev/null 2>&1 || true
  [[ -n "$devcp_pid" ]] && kill "$devcp_pid" 2>/dev/null && wait "$devcp_pid" 2>/dev/null
  [[ -n "$engine_pid" ]] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
rm -rf "$run"
mkdir -p "$run/agent-tmp"
chmod 1777 "$run/agent-tmp"

# Eventually SECONDS COMMAND...: until the command succeeds, checked every 0.2 s.
eventually() {
  local limit=$1 start=$SECONDS
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.2
  done
}
in_box() { podman exec "$name" "$@"; }
write_in_box() { podman exec -i "$name" sh -c "cat >> $1"; }
journal() { in_box journalctl -u pellora-agent --no-pager -o cat; }
show() { in_box systemctl show -p "$1" --value pellora-agent; }
dump() {
  echo "--- journal of pellora-agent"
  journal | tail -40 || true
  echo "--- devcp"
  tail -20 "$run/devcp.log" || true
}
die() {
  echo "FAIL: $*" >&2
  dump >&2
  exit 1
}

# This test's own engine API socket, reachable by the service user through the docker group.
podman system service --time=0 "unix://$sock" >"$run/engine.log" 2>&1 &
engine_pid=$!
eventually 30 curl -fsS --unix-socket "$sock" http://d/_ping || die "the engine API socket did not answer"
chgrp "$engine_gid" "$sock"
chmod 660 "$sock"

"$DEVCP" --listen 127.0.0.1:0 --join-code pkg-join-code --project pkg --quiet >"$run/devcp.log" 2>&1 &
devcp_pid=$!
eventually 30 grep -q 'listening on http://' "$run/devcp.log" || die "devcp did not start"
cp="$(grep -o 'http://127.0.0.1:[0-9]*' "$run/devcp.log" | head -1)"
agent_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

podman run -d --name "$name" --systemd=always \
  -v "$deb:/pkg/pellora-agent.deb:ro" -v "$run:$run" -v "$(command -v docker):/usr/local/bin/docker:ro" \
  "$image" /lib/systemd/systemd >/dev/null || die "the container did not start"
eventually 60 bash -c "podman exec $name systemctl is-system-running | grep -Eq 'running|degraded'" ||
  die "systemd did not come up in the container"

in_box groupadd --system -g "$engine_gid" docker
in_box dpkg -i /pkg/pellora-agent.deb >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log"; die "dpkg -i failed"; }
[[ "$(in_box systemctl is-enabled pellora-agent || true)" == disabled ]] || die "the package enabled the service"
[[ "$(show ActiveState)" == inactive ]] || die "the package started the service"

# The test's engine and attempt folder, in a drop-in as an administrator would.
in_box mkdir -p /etc/systemd/system/pellora-agent.service.d
write_in_box /etc/systemd/system/pellora-agent.service.d/test.conf <<DROPIN
[Service]
Environment=DOCKER_HOST=unix://$sock
Environment=TMPDIR=$run/agent-tmp
ReadWritePaths=$run/agent-tmp
DROPIN
in_box systemctl daemon-reload

# Not configured yet: skipped with a log line, no failure, no restarts.
in_box systemctl start pellora-agent || die "start of the unconfigured service failed"
[[ "$(show ConditionResult)" == no ]] || die "the unconfigured service was not skipped"
[[ "$(show ActiveState)" == inactive && "$(show NRestarts)" == 0 ]] ||
  die "unconfigured: $(show ActiveState), $(show NRestarts) restarts"
journal | grep -q 'not configured' || die "no log line says the service is not configured"

write_in_box /etc/pellora/agent.env <<ENV
CONTROLPLANE_URL=$cp
RUNNER_JOIN_CODE=pkg-join-code
RUNNER_PORT=$agent_port
RUNNER_WORK_SIGNAL_DRIVER=sse
ENV
in_box systemctl start pellora-agent || die "systemctl start failed"
registered() { curl -fsS "$cp/admin/runners" | jq -e '[.runners[] | select(.deregistered | not)] | length == 1'; }
eventually 60 registered || die "the service did not register with devcp"
runner="$(curl -fsS "$cp/admin/runners" | jq -r '.runners[0].runnerId')"
main_pid="$(show MainPID)"

# A task that is still running when the stop comes.
task='{"image":"docker.io/library/busybox:latest","projectId":"pkg","workflowName":"drain",
       "inlineScript":"echo attempt started; sleep 6; echo attempt finished"}'
run_id="$(curl -fsS -X POST "$cp/admin/tasks" -H 'content-type: application/json' -d "$task" | jq -r .runId)"
attempt_id() { curl -fsS "$cp/admin/runs/$run_id" | jq -er '.attemptIds[0]'; }
eventually 60 attempt_id || die "the task was not leased"
attempt="$(attempt_id)"
started() { curl -fsS "$cp/admin/attempts/$attempt" | jq -e '[.logLines[].text] | index("attempt started") != null'; }
eventually 60 started || die "the attempt did not start"
curl -fsS "$cp/admin/attempts/$attempt" | jq -e '.report == null' >/dev/null || die "the attempt ended before the stop"

in_box systemctl stop pellora-agent || die "systemctl stop failed"
doc="$(curl -fsS "$cp/admin/attempts/$attempt")"
status="$(jq -r '.report.status // "none"' <<<"$doc")"
[[ "$status" == SUCCEEDED ]] || die "after the stop the attempt's report is $status, not SUCCEEDED"
jq -e '[.logLines[].text] | index("attempt finished") != null' <<<"$doc" >/dev/null ||
  die "the attempt did not run to its end"
[[ "$(show ActiveState)" == inactive && "$(show Result)" == success ]] ||
  die "after the stop: $(show ActiveState), result $(show Result)"
in_box kill -0 "$main_pid" 2>/dev/null && die "the agent still runs after the stop"
log="$(journal)"
for msg in 'drain requested; waiting for running attempts' 'drain complete' 'shutdown complete'; do
  grep -qF "$msg" <<<"$log" || die "the journal lacks \"$msg\""
done
curl -fsS "$cp/admin/runners" | jq -e --arg r "$runner" '.runners[] | select(.runnerId == $r) | .deregistered' \
  >/dev/null || die "the runner was not deregistered"
# The credential never reaches the journal.
grep -q 'pkg-join-code' <<<"$log" && die "the journal shows the join code"

# An upgrade drains the running service and starts it again; a removal drains and stops it.
drains() { journal | grep -cF 'drain requested; waiting for running attempts' || true; }
# The join code was one-time: from now on the token saved in the state directory is used, and
# the unit's check counts it as configured.
in_box sed -i '/^RUNNER_JOIN_CODE=/d' /etc/pellora/agent.env
in_box test -s /var/lib/pellora-agent/agent-desktop-state.json || die "the service saved no state after its join"
[[ "$(in_box stat -c '%a %U' /var/lib/pellora-agent/agent-desktop-state.json)" == "600 pellora-agent" ]] ||
  die "the saved state is not mode 600 and the service user's"
in_box systemctl start pellora-agent || die "the second start failed"
eventually 60 registered || die "the service did not register again (the saved token)"
before_pid="$(show MainPID)" before_drains="$(drains)"
in_box bash -c 'rm -rf /tmp/up && dpkg-deb -R /pkg/pellora-agent.deb /tmp/up &&
  sed -i "s/^Version: .*/&+1/" /tmp/up/DEBIAN/control && dpkg-deb -b /tmp/up /tmp/up.deb >/dev/null &&
  dpkg -i /tmp/up.deb' >"$run/upgrade.log" 2>&1 || { cat "$run/upgrade.log"; die "the upgrade failed"; }
[[ "$(show ActiveState)" == active ]] || die "the service does not run after the upgrade: $(show ActiveState)"
[[ "$(show MainPID)" != "$before_pid" ]] || die "the upgrade did not restart the service"
(($(drains) == before_drains + 1)) || die "the upgrade did not drain the service"
in_box dpkg -r pellora-agent >"$run/remove.log" 2>&1 || { cat "$run/remove.log"; die "dpkg -r failed"; }
(($(drains) == before_drains + 2)) || die "the removal did not drain the service"
[[ "$(show ActiveState)" != active ]] || die "the service still runs after the removal"
echo "systemd: ok (runner $runner, attempt $attempt $status)"
