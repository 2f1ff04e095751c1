#!/usr/bin/env bash
# setup: pack this build tree's .deb, make (or reuse) a Debian 12 root file system with systemd
# and the packages the .deb depends on, and import it as an image of this ctest run.
# cleanup: remove that image.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

setup() {
  need_engine
  command -v mmdebstrap >/dev/null || unavailable "mmdebstrap is not installed (scripts/install-deps.sh)"
  mkdir -p "$WORK"
  # An image an earlier setup made and no cleanup removed (ctest --repeat runs setup again).
  remove_image

  rm -rf "$WORK/deb"
  cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$WORK/deb" >"$WORK/cpack.log" 2>&1 ||
    { tail -20 "$WORK/cpack.log"; fail "cpack failed"; }
  rm -rf "$WORK/deb/_CPack_Packages"
  local deb
  deb="$(the_deb)"

  # What the root file system holds: systemd as PID 1, man (the unit names its man page) and the
  # first choice of every dependency.
  local depends packages key
  depends="$(dpkg-deb -f "$deb" Depends)"
  packages="$( (echo systemd; echo systemd-sysv; echo man-db
    tr ',' '\n' <<<"$depends" | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g') | grep . | sort -u)"
  key="$(printf 'bookworm minbase\n%s\n' "$packages" | sha256sum | cut -c1-16)"
  local tar="$WORK/rootfs-$key.tar"
  if [[ ! -s "$tar" ]]; then
    rm -rf "$WORK"/rootfs-*
    local sources=() aptopts=() f
    [[ -f /etc/apt/sources.list.d/debian.sources ]] && sources=(/etc/apt/sources.list.d/debian.sources)
    # The machine's apt settings for reaching its mirror (a proxy; the date checks that a
    # snapshot mirror needs switched off) apply inside mmdebstrap too.
    for f in /etc/apt/apt.conf.d/*; do
      [[ -f "$f" ]] && grep -qE 'Acquire::(https?::Proxy|Check-Valid-Until|Check-Date)' "$f" && aptopts+=("--aptopt=$f")
    done
    echo "making the root file system: $(tr '\n' ' ' <<<"$packages")"
    mmdebstrap --variant=minbase --include="$(paste -sd, <<<"$packages")" "${aptopts[@]}" \
      bookworm "$WORK/rootfs-$key.partial.tar" "${sources[@]}" >"$WORK/mmdebstrap.log" 2>&1 ||
      { tail -20 "$WORK/mmdebstrap.log"; rm -f "$WORK/rootfs-$key.partial.tar"; fail "mmdebstrap failed"; }
    mv "$WORK/rootfs-$key.partial.tar" "$tar"
  fi

  local image="localhost/pellora-package-test:$key-$$"
  podman import --quiet "$tar" "$image" >/dev/null || fail "podman import failed"
  echo "$image" >"$WORK/image"
  echo "image $image from $tar"
}

remove_image() {
  if [[ -s "$WORK/image" ]]; then
    local image
    image="$(cat "$WORK/image")"
    if podman image exists "$image"; then
      podman rmi "$image" >/dev/null
    fi
  fi
  rm -f "$WORK/image"
}

cleanup() {
  need_engine
  remove_image
  echo "cleaned up"
}

case "${1:-}" in
  setup) setup ;;
  cleanup) cleanup ;;
  *) echo "usage: deb_fixture.sh setup|cleanup" >&2; exit 2 ;;
esac
