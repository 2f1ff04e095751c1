#!/usr/bin/env bash
# The manifests of deploy/kubernetes played by `podman kube play` (the Deployment with its
# ConfigMap and Secret, adapted to this machine: the image, devcp, the test's engine socket):
# the pod registers and runs the demo task.
#   kube_play_test.sh         then `podman kube down` ends it: deregistered
#   kube_play_test.sh drain   `podman kube down` while an attempt runs: the attempt finishes and
#                             is reported SUCCEEDED (the drain on SIGTERM), then deregistered
#   kube_play_test.sh once    the Job's pod with two tasks queued: it runs exactly one, then
#                             deregisters and exits 0
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_engine
command -v node >/dev/null || unavailable "node is not installed (scripts/install-deps.sh)"
[[ -d "$HERE/node_modules/kubernetes-models" ]] || unavailable "tests/kube/node_modules is missing (scripts/install-deps.sh)"
mode="${1:-run}"
image="$(the_image)"
start_engine_socket
start_devcp
shared_tmp
port="$(free_port)"
suffix="t$$"
yaml="$RUN/kube.yaml"
workload=deployment
[[ "$mode" == once ]] && workload=job
node "$HERE/manifests.mjs" local "$SOURCE_DIR/deploy/kubernetes" workload="$workload" suffix="$suffix" image="$image" socket="$SOCK" \
  gid="$ENGINE_GID" url="$CP" token="$TOKEN" port="$port" drain=60s tmp="$SHARED_TMP" secret="$RUN/secret.json" \
  extraenv="RUNNER_PROJECT_ID:demo,ASAN_OPTIONS:detect_leaks=0" >"$yaml"
podman secret create "pellora-runner-token-$suffix" "$RUN/secret.json" >/dev/null
CLEANUPS+=("podman secret rm 'pellora-runner-token-$suffix'")
CLEANUPS+=("podman kube down '$yaml'")
# Podman 4.3's kube down removes the pod at once, without the grace period that Kubernetes gives:
# the pod is first stopped as Kubernetes would (SIGTERM, then the grace period).
kube_down() {
  podman pod stop -t 90 "$(pod_id)" >"$RUN/down.log" 2>&1 &&
    podman kube down "$yaml" >>"$RUN/down.log" 2>&1 || { cat "$RUN/down.log"; fail "podman kube down failed"; }
}
pod_id() { podman pod ps -q --filter "name=pellora-agent-(once-)?$suffix"; }
logs() { podman pod logs "$(pod_id)" 2>&1 | tail -30; }
# The host's network: devcp listens on its loopback.
podman kube play --network host "$yaml" >"$RUN/play.log" 2>&1 || { cat "$RUN/play.log"; fail "podman kube play failed"; }
eventually 300 registered_runner || { logs; fail "the pod did not register"; }
runner="$(registered_runner)"
eventually 100 curl -fsS "http://127.0.0.1:$port/readyz" || { logs; fail "the pod is not ready"; }

if [[ "$mode" == once ]]; then
  run1="$(enqueue 0)"
  run2="$(enqueue 0)"
  agent="pellora-agent-once-$suffix-agent"
  exited() { [[ "$(podman inspect -f '{{.State.Status}}' "$agent")" == exited ]]; }
  eventually 600 exited || { logs; fail "the one-job agent did not exit"; }
  code="$(podman inspect -f '{{.State.ExitCode}}' "$agent")"
  [[ "$code" == 0 ]] || { logs; fail "the one-job agent exited with status $code"; }
  attempts=()
  for r in "$run1" "$run2"; do
    a="$(attempt_of "$r" 2>/dev/null)" && attempts+=("$a")
  done
  [[ ${#attempts[@]} == 1 ]] || fail "the one-job agent took ${#attempts[@]} leases: ${attempts[*]}"
  attempt="${attempts[0]}"
  check_report "$attempt"
  podman kube down "$yaml" >"$RUN/down.log" 2>&1 || { cat "$RUN/down.log"; fail "podman kube down failed"; }
elif [[ "$mode" == drain ]]; then
  run="$(enqueue 4)"
  eventually 300 attempt_of "$run" || { logs; fail "no lease for $run"; }
  attempt="$(attempt_of "$run")"
  # Running: its first line arrived.
  eventually 300 bash -c "curl -fsS '$CP/admin/attempts/$attempt' | jq -e '.logLines[]? | select(.text | test(\"hello\"))'" ||
    { logs; fail "attempt $attempt did not start"; }
  kube_down
  report_of "$attempt" >/dev/null || fail "attempt $attempt has no report after kube down"
  check_report "$attempt"
else
  run="$(enqueue 0)"
  eventually 300 attempt_of "$run" || { logs; fail "no lease for $run"; }
  attempt="$(attempt_of "$run")"
  eventually 600 report_of "$attempt" || { logs; fail "no report for $attempt"; }
  check_report "$attempt"
  kube_down
fi
[[ "$(curl -fsS "$CP/admin/runners" | jq -r --arg id "$runner" '.runners[] | select(.runnerId == $id) | .deregistered')" == true ]] ||
  fail "runner $runner is not deregistered after kube down"
echo "kube play ($mode): registered, ran $attempt (SUCCEEDED), kube down deregistered it"
