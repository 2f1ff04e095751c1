#!/usr/bin/env bash
# The image as `podman run` starts it, given an engine socket: the agent registers, runs the demo
# task through that engine and reports it; orphans are reaped; SIGTERM to the container stops it cleanly
# (deregistered, nothing of its own left in the engine).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_engine
image="$(the_image)"
start_engine_socket
start_devcp
shared_tmp
name="pellora-image-test-$$"
port="$(free_port)"
CLEANUPS+=("podman rm -f -t 0 $name")
# The agent's port and devcp's are on the host's network (the test engine's setting).
podman run -d --name "$name" --network host --read-only --cap-drop ALL --security-opt no-new-privileges \
  --group-add "$ENGINE_GID" -v "$SOCK:/var/run/docker.sock" -v "$SHARED_TMP:$SHARED_TMP" \
  --tmpfs /var/lib/pellora/state:mode=0777 -e TMPDIR="$SHARED_TMP" -e ASAN_OPTIONS=detect_leaks=0 \
  -e CONTROLPLANE_URL="$CP" -e RUNNER_CONTROLPLANE_TOKEN="$TOKEN" -e RUNNER_PROJECT_ID=demo \
  -e RUNNER_PORT="$port" -e RUNNER_WORK_SIGNAL_DRIVER=sse -e RUNNER_STATE_DIR="/var/lib/pellora/state/$name" \
  "$image" >/dev/null
eventually 300 registered_runner || { podman logs "$name" | tail -20; fail "the agent did not register"; }
runner="$(registered_runner)"
eventually 100 curl -fsS "http://127.0.0.1:$port/healthz" || fail "no /healthz on the agent's port"
curl -fsS "http://127.0.0.1:$port/metrics" | grep -q . || fail "no /metrics"

run="$(enqueue 0)"
eventually 300 attempt_of "$run" || { podman logs "$name" | tail -20; fail "no lease for $run"; }
attempt="$(attempt_of "$run")"
eventually 600 report_of "$attempt" || { podman logs "$name" | tail -20; fail "no report for $attempt"; }
check_report "$attempt"

# An orphan in the container (here the child of an exec'd shell that exits) is adopted by PID 1,
# which must wait for it, or it stays a zombie.
no_sleep_left() { ! podman exec "$name" /bin/grep -qs '(sleep)' $(podman exec "$name" /bin/sh -c 'echo /proc/[0-9]*/stat'); }
podman exec "$name" /bin/sh -c '/bin/sleep 0.3 & exit 0'
eventually 50 no_sleep_left || fail "an orphan was not reaped: $(podman exec "$name" /bin/sh -c 'cat /proc/[0-9]*/stat' | grep sleep)"

# PID 1 passes SIGTERM on to the agent.
podman stop -t 20 "$name" >/dev/null
code="$(podman inspect -f '{{.State.ExitCode}}' "$name")"
[[ "$code" == 0 ]] || { podman logs "$name" | tail -20; fail "exit status $code after SIGTERM"; }
podman logs "$name" 2>&1 | grep -q 'shutdown complete' || fail "no 'shutdown complete' in the log"
[[ "$(curl -fsS "$CP/admin/runners" | jq -r --arg id "$runner" '.runners[] | select(.runnerId == $id) | .deregistered')" == true ]] ||
  fail "runner $runner is not deregistered"
echo "image run: registered, ran $attempt (SUCCEEDED), stopped and deregistered"
