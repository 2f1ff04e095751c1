# Shared by the image and Kubernetes tests: the engine, devcp, an engine socket of the test's own
# that the image's non-root user may use, and tasks. A missing engine or tool skips (status 77),
# or fails under PELLORA_REQUIRE_ENGINE=1.
set -euo pipefail

: "${WORK:?}" "${SOURCE_DIR:?}" "${DEVCP:?}"
if [[ -z "${CONTAINERS_CONF:-}" ]]; then
  eval "$("$SOURCE_DIR/scripts/engine.sh" env)"
fi
HERE="$SOURCE_DIR/tests/kube"
TASK_IMAGE="docker.io/library/busybox:latest"
# The group the test's engine socket belongs to, as a node's "docker" group would.
ENGINE_GID=2375
TOKEN="kube-test-runner-token"

fail() { echo "FAIL: $*" >&2; exit 1; }
unavailable() {
  if [[ "${PELLORA_REQUIRE_ENGINE:-}" == 1 ]]; then fail "$* (PELLORA_REQUIRE_ENGINE=1)"; fi
  echo "SKIP: $*"
  exit 77
}
need_engine() {
  command -v podman >/dev/null || unavailable "podman is not installed"
  podman info >/dev/null 2>&1 || unavailable "podman does not answer"
}

# Waits up to $1 tenths of a second for the command after it to succeed.
eventually() {
  local n="$1"
  shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

the_image() {
  [[ -s "$WORK/image" ]] || unavailable "the image fixture made no image (see kube_image_setup)"
  cat "$WORK/image"
}

CLEANUPS=()
on_exit() {
  local rc=$? c
  for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${CLEANUPS[$i]}" >/dev/null 2>&1 || true; done
  exit $rc
}
trap on_exit EXIT

# A test directory of its own (the task's inline script is shared with the engine through it).
RUN="$WORK/run-$$"
rm -rf "$RUN"
mkdir -p "$RUN"
CLEANUPS+=("rm -rf '$RUN'")

# The API service on a socket of this test, group-readable by ENGINE_GID only: the image's user
# is not root, and the engine's own socket is root's alone.
start_engine_socket() {
  SOCK="$RUN/engine.sock"
  podman system service --time=0 "unix://$SOCK" >"$RUN/engine.log" 2>&1 &
  local pid=$!
  CLEANUPS+=("kill $pid; wait $pid")
  eventually 100 test -S "$SOCK" || fail "the engine socket did not appear"
  chgrp "$ENGINE_GID" "$SOCK"
  chmod 660 "$SOCK"
}

start_devcp() {
  CP_PORT="$(free_port)"
  CP="http://127.0.0.1:$CP_PORT"
  "$DEVCP" --listen "127.0.0.1:$CP_PORT" --runner-token "$TOKEN" --require-token --project demo --quiet \
    >"$RUN/devcp.log" 2>&1 &
  local pid=$!
  CLEANUPS+=("kill $pid; wait $pid")
  eventually 100 curl -fsS "$CP/healthz" || fail "devcp did not start"
}

# The directory the engine bind-mounts inline scripts from, at the same path inside the agent's
# container, owned by the image's user.
shared_tmp() {
  SHARED_TMP="$RUN/tmp"
  install -d -o 10001 -g 10001 -m 0700 "$SHARED_TMP"
}

registered_runner() {
  curl -fsS "$CP/admin/runners" | jq -er '[.runners[] | select(.deregistered | not)][0].runnerId'
}

# Enqueues the demo's kind of task (an input, a secret, an artifact, an output) that runs for $1
# seconds; prints the run id.
enqueue() {
  local script
  script=$(cat <<SCRIPT
name=\$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' "\$TARV_INPUT_PATH")
echo "hello, \$name"
echo "secret: \$DEMO_TOKEN"
sleep $1
mkdir -p "\$TARV_ARTIFACT_DIR"
echo "report for \$name" > "\$TARV_ARTIFACT_DIR/report.txt"
printf '{"greeting":"hello %s"}\n' "\$name" > "\$TARV_OUTPUT_PATH"
exit 0
SCRIPT
)
  jq -n --arg image "$TASK_IMAGE" --arg script "$script" '{image: $image, projectId: "demo",
    workflowName: "kube", inputs: {name: "Pellora"}, secrets: {DEMO_TOKEN: "s3cr3t-kube-value"},
    inlineScript: $script}' | curl -fsS -X POST "$CP/admin/tasks" -H 'content-type: application/json' -d @- | jq -r .runId
}

attempt_of() { curl -fsS "$CP/admin/runs/$1" | jq -er '.attemptIds[0]'; }
report_of() { curl -fsS "$CP/admin/attempts/$1" | jq -ec '.report'; }

# The attempt's report says SUCCEEDED with the task's output, its artifact arrived and the secret
# never left the agent.
check_report() {
  local attempt="$1" doc
  doc="$(curl -fsS "$CP/admin/attempts/$attempt")"
  [[ "$(jq -r .report.status <<<"$doc")" == SUCCEEDED ]] || fail "attempt $attempt: $(jq -c .report <<<"$doc")"
  [[ "$(jq -r '.report.outputs.greeting' <<<"$doc")" == "hello Pellora" ]] || fail "outputs: $(jq -c .report.outputs <<<"$doc")"
  jq -e '[.artifacts[]? | select(.path | endswith("report.txt")) | .uploaded] | any' <<<"$doc" >/dev/null ||
    fail "no uploaded artifact: $(jq -c .artifacts <<<"$doc")"
  grep -q "hello, Pellora" <<<"$(jq -r '.flushedLog // ""' <<<"$doc")" || fail "log: $(jq -r '.flushedLog' <<<"$doc")"
  if grep -q 's3cr3t-kube-value' <<<"$(jq -c 'del(.lease)' <<<"$doc")"; then fail "the secret reached the control plane"; fi
}
