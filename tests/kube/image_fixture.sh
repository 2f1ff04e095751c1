#!/usr/bin/env bash
# setup: build the agent's image from this build tree's agent (deploy/image/build.sh, its root
# file system cached in WORK) under a name of this ctest run. cleanup: remove that image.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

remove_image() {
  if [[ -s "$WORK/image" ]]; then
    podman image exists "$(cat "$WORK/image")" && podman rmi "$(cat "$WORK/image")" >/dev/null
  fi
  rm -f "$WORK/image"
  # The base it was built on, unless another image still uses it.
  if [[ -s "$WORK/build/base-image" ]]; then
    podman rmi "$(cat "$WORK/build/base-image")" >/dev/null 2>&1 || true
  fi
}

need_engine
command -v mmdebstrap >/dev/null || unavailable "mmdebstrap is not installed (scripts/install-deps.sh)"
case "${1:-}" in
  setup)
    # An image an earlier setup made and no cleanup removed (ctest --repeat runs setup again).
    remove_image
    image="localhost/pellora-agent-test:$$"
    "$SOURCE_DIR/deploy/image/build.sh" --agent "$AGENT" --tag "$image" --work "$WORK/build" || fail "the image build failed"
    echo "$image" >"$WORK/image"
    ;;
  cleanup) remove_image ;;
  *) echo "usage: image_fixture.sh setup|cleanup" >&2; exit 2 ;;
esac
