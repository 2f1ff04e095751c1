#!/usr/bin/env bash
# The .deb installed with dpkg into the fresh Debian root file system: files, user, configuration
# file, `pellora-agent -h`, the unit's `systemd-analyze verify`, an upgrade, removal and purge.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
need_engine
image="$(fixture_image)"
deb="$(the_deb)"
name="pellora-package-dpkg-$$"
trap 'podman rm -f "$name" >/dev/null 2>&1 || true' EXIT
podman run --rm --name "$name" -v "$deb:/pkg/pellora-agent.deb:ro" -v "$HERE/in_container_dpkg.sh:/pkg/test.sh:ro" \
  "$image" /bin/bash /pkg/test.sh
