#!/usr/bin/env bash
# Builds the agent's image with Podman:
#   deploy/image/build.sh [--agent PATH] [--tag NAME] [--work DIR]
# PATH is the agent to put in (build/release/src/agent/pellora-agent), NAME the image
# (localhost/pellora-agent:latest), DIR where the root file system and the build context are kept
# (build/image). The Debian 12 root file system holds the packages of the agent's libraries, CA
# certificates and tini; it is made with mmdebstrap once per package list and kept in DIR. The
# docker command line comes from Debian's docker.io package, without its daemon.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/deploy/image"
AGENT="$ROOT/build/release/src/agent/pellora-agent"
TAG="localhost/pellora-agent:latest"
WORK="$ROOT/build/image"
while (($#)); do
  case "$1" in
    --agent) AGENT="$2"; shift 2 ;;
    --tag) TAG="$2"; shift 2 ;;
    --work) WORK="$2"; shift 2 ;;
    *) echo "usage: deploy/image/build.sh [--agent PATH] [--tag NAME] [--work DIR]" >&2; exit 2 ;;
  esac
done

die() { echo "image: $*" >&2; exit 1; }
[[ -x "$AGENT" ]] || die "no agent at $AGENT (./dev build makes it)"
for tool in podman mmdebstrap dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done
mkdir -p "$WORK"

# The Debian packages of the libraries the agent links (the build host is Debian 12 too).
libs="$(ldd "$AGENT" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')"
packages="$( (echo ca-certificates; echo tini; echo passwd
  while read -r lib; do
    [[ -n "$lib" ]] || continue
    dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || die "no package holds $lib"
  done <<<"$libs" | sed 's/:.*//' | tr ',' '\n' | sed 's/[[:space:]]//g') | grep . | sort -u)"
key="$(printf 'bookworm essential merged-usr\n%s\n' "$packages" | sha256sum | cut -c1-16)"

# The same way as the package tests make theirs: the machine's mirror and its apt settings for
# reaching it (a proxy; the date checks a snapshot mirror needs switched off).
tar="$WORK/rootfs-$key.tar"
if [[ ! -s "$tar" ]]; then
  rm -f "$WORK"/rootfs-*.tar
  sources=() aptopts=()
  [[ -f /etc/apt/sources.list.d/debian.sources ]] && sources=(/etc/apt/sources.list.d/debian.sources)
  for f in /etc/apt/apt.conf.d/*; do
    [[ -f "$f" ]] && grep -qE 'Acquire::(https?::Proxy|Check-Valid-Until|Check-Date)' "$f" && aptopts+=("--aptopt=$f")
  done
  echo "image: making the root file system: $(tr '\n' ' ' <<<"$packages")"
  # The essential variant has no apt: the image is never updated in place, only rebuilt.
  # Documentation, manual pages and translations are left out, and so is the usrmerge package
  # (and the Perl it needs): the hook makes the merged /usr directly.
  mmdebstrap --variant=essential --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr --include="$(paste -sd, <<<"$packages")" "${aptopts[@]}" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    bookworm "$WORK/rootfs-$key.partial.tar" "${sources[@]}" >"$WORK/mmdebstrap.log" 2>&1 ||
    { tail -20 "$WORK/mmdebstrap.log" >&2; rm -f "$WORK/rootfs-$key.partial.tar"; die "mmdebstrap failed"; }
  mv "$WORK/rootfs-$key.partial.tar" "$tar"
fi

# Only the client from docker.io: the package also brings dockerd, containerd and runc.
cli_dir="$WORK/docker-cli"
if [[ ! -x "$cli_dir/usr/bin/docker" ]]; then
  rm -rf "$cli_dir"
  mkdir -p "$cli_dir/deb"
  (cd "$cli_dir/deb" && apt-get download -qq docker.io) >"$WORK/docker-cli.log" 2>&1 ||
    { cat "$WORK/docker-cli.log" >&2; die "apt-get download docker.io failed"; }
  dpkg-deb --fsys-tarfile "$cli_dir"/deb/docker.io_*.deb | tar -x -C "$cli_dir" ./usr/bin/docker
  rm -rf "$cli_dir/deb"
fi

context="$WORK/context"
rm -rf "$context"
mkdir -p "$context"
cp "$HERE/Containerfile" "$context/Containerfile"
cp "$cli_dir/usr/bin/docker" "$context/docker"
cp "$AGENT" "$context/pellora-agent"
strip --strip-unneeded "$context/pellora-agent" 2>/dev/null || true

base="localhost/pellora-agent-base:$key"
podman image exists "$base" || podman import --quiet "$tar" "$base" >/dev/null
echo "$base" >"$WORK/base-image"
podman build --quiet --build-arg BASE="$base" -f "$context/Containerfile" -t "$TAG" "$context" >/dev/null
echo "image: $TAG ($(podman image inspect --format '{{.Size}}' "$TAG" | awk '{ printf "%.1f MB", $1 / 1e6 }'))"
