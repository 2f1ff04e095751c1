# Shared by the package tests: the engine, the work folder, the image made by the fixture.
# A missing engine or mmdebstrap skips (status 77), or fails under PELLORA_REQUIRE_ENGINE=1.
set -euo pipefail

: "${WORK:?}" "${BUILD_DIR:?}" "${SOURCE_DIR:?}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ -z "${CONTAINERS_CONF:-}" ]]; then
  eval "$("$SOURCE_DIR/scripts/engine.sh" env)"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

unavailable() {
  if [[ "${PELLORA_REQUIRE_ENGINE:-}" == 1 ]]; then
    fail "$* (PELLORA_REQUIRE_ENGINE=1)"
  fi
  echo "SKIP: $*"
  exit 77
}

need_engine() {
  command -v podman >/dev/null || unavailable "podman is not installed"
  podman info >/dev/null 2>&1 || unavailable "podman does not answer"
}

# The image made by the fixture for this ctest run.
fixture_image() {
  [[ -s "$WORK/image" ]] || unavailable "the package fixture made no image (see package_deb_setup)"
  cat "$WORK/image"
}

the_deb() {
  local debs=("$WORK"/deb/pellora-agent_*.deb)
  [[ -f "${debs[0]}" ]] || fail "no .deb in $WORK/deb"
  echo "${debs[0]}"
}
