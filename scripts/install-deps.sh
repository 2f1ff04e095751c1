#!/usr/bin/env bash
# Installs what building and testing the agent needs on Debian 12. Idempotent: when everything is
# present it makes no apt call at all. --fuzz: also clang-16 and its libFuzzer runtime (./dev fuzz;
# Debian's default clang 14 cannot build the project). --libcxx: also clang-16 and LLVM's libc++ 16
# (./dev macos-check); installing it removes libc++1-14, libc++abi1-14 and libunwind-14, which
# nothing else here needs. --libcxx also installs GNUstep's AppKit headers, which the same check
# compiles the Objective-C++ against.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config g++
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev wrk nginx-light
  # libraries
  libcurl4-openssl-dev libmicrohttpd-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
  libfmt-dev libpng-dev
  # tools used by scripts and tests
  jq curl
  # the package tests: a Debian root file system, the Homebrew formula's syntax check, the
  # package's dependencies (dpkg-shlibdeps)
  mmdebstrap ruby dpkg-dev
  # the container engine used by the engine tests
  podman runc busybox-static uidmap slirp4netns fuse-overlayfs
  # the browser tests drive Debian's Chromium (through playwright-core from npm, below)
  chromium
)

OBJC_PACKAGES=()
for arg in "$@"; do
  case "$arg" in
    --fuzz) PACKAGES+=(clang-16 libclang-rt-16-dev) ;;
    --libcxx)
      PACKAGES+=(clang-16 libc++-16-dev libc++abi-16-dev)
      OBJC_PACKAGES=(libgnustep-gui-dev)
      ;;
    *)
      echo "install-deps: unknown option $arg" >&2
      exit 2
      ;;
  esac
done

SUDO=()
if [[ "$(id -u)" != 0 ]]; then
  SUDO=(sudo)
fi

missing=()
status="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)"
for p in "${PACKAGES[@]}"; do
  if ! grep -qx "$p installed" <<<"$status"; then
    missing+=("$p")
  fi
done
# The Pub/Sub emulator runs on Java.
if ! command -v java >/dev/null 2>&1; then
  missing+=(openjdk-17-jre-headless)
fi
# The docker command line (talking to Podman's API socket). Debian's docker.io brings one when
# no other is installed.
if ! command -v docker >/dev/null 2>&1; then
  missing+=(docker.io)
fi

# node and npm for playwright-core; Debian's own when none is installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# In an apt call of their own, without their recommends: the desktop UI (tray and panel window)
# and its tests under Xvfb would pull some 360 packages instead of about 150, and prometheus
# (promtool, and the server that scrapes /metrics in a test) its node exporter and SNMP tools.
LEAN_PACKAGES=(libayatana-appindicator3-dev libgtk-3-dev libwebkit2gtk-4.1-dev xvfb prometheus)
lean_status="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${LEAN_PACKAGES[@]}" 2>/dev/null || true)"
lean_missing=()
for p in "${LEAN_PACKAGES[@]}"; do
  if ! grep -qx "$p installed" <<<"$lean_status"; then
    lean_missing+=("$p")
  fi
done
if ((${#lean_missing[@]})); then
  echo "install-deps: installing ${lean_missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ((${#missing[@]} == 0)); then
    "${SUDO[@]}" apt-get update -qq
  fi
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${lean_missing[@]}" >/dev/null
fi

# GNUstep's headers, in an apt call of their own without recommends (18 packages, 85 MB).
if ((${#OBJC_PACKAGES[@]})); then
  objc_status="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${OBJC_PACKAGES[@]}" 2>/dev/null || true)"
  objc_missing=()
  for p in "${OBJC_PACKAGES[@]}"; do
    if ! grep -qx "$p installed" <<<"$objc_status"; then
      objc_missing+=("$p")
    fi
  done
  if ((${#objc_missing[@]})); then
    echo "install-deps: installing ${objc_missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ((${#missing[@]} == 0 && ${#lean_missing[@]} == 0)); then
      "${SUDO[@]}" apt-get update -qq
    fi
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${objc_missing[@]}" >/dev/null
  fi
fi

# playwright-core for the browser tests, at the version of tests/browser/package-lock.json, in
# tests/browser/node_modules (not in git). It drives the Chromium installed above and downloads no
# browser of its own.
browser_dir="$ROOT/tests/browser"
want="$(jq -r '.packages["node_modules/playwright-core"].version // empty' "$browser_dir/package-lock.json")"
have="$(jq -r '.version // empty' "$browser_dir/node_modules/playwright-core/package.json" 2>/dev/null || true)"
if [[ -n "$want" && "$want" != "$have" ]]; then
  echo "install-deps: installing playwright-core $want into tests/browser/node_modules" >&2
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$browser_dir" --no-audit --no-fund --loglevel=error >/dev/null
fi

# kubernetes-models (the Kubernetes API schemas) and yaml for the manifest tests, at the versions of
# tests/kube/package-lock.json, in tests/kube/node_modules (not in git).
kube_dir="$ROOT/tests/kube"
want="$(jq -r '.packages["node_modules/kubernetes-models"].version // empty' "$kube_dir/package-lock.json")"
have="$(jq -r '.version // empty' "$kube_dir/node_modules/kubernetes-models/package.json" 2>/dev/null || true)"
if [[ -n "$want" && "$want" != "$have" ]]; then
  echo "install-deps: installing kubernetes-models $want into tests/kube/node_modules" >&2
  npm ci --prefix "$kube_dir" --no-audit --no-fund --loglevel=error >/dev/null
fi

# The Pub/Sub emulator comes with the Google Cloud CLI, which Debian does not package: tests that
# need it skip when it is absent.
if command -v gcloud >/dev/null 2>&1; then
  sdk_root="$(dirname "$(dirname "$(readlink -f "$(command -v gcloud)")")")"
  if [[ ! -d "$sdk_root/platform/pubsub-emulator" ]]; then
    echo "install-deps: note: the gcloud pubsub-emulator component is missing; Pub/Sub emulator tests will skip" >&2
  fi
else
  echo "install-deps: note: gcloud not found; Pub/Sub emulator tests will skip" >&2
fi
