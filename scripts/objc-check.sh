#!/usr/bin/env bash
# Compiles every Objective-C++ file (src/**/*.mm, the macOS AppKit and WebKit code) against
# Debian's GNUstep headers with clang++-16, ARC on, against libc++ as on a Mac, syntax only. Catches misspelt selectors,
# missing methods, wrong types and ARC errors; it cannot check what only a Mac shows (linking,
# signing, behaviour, AppKit used off the main thread).
#
#   scripts/objc-check.sh COMPILE_COMMANDS [JOBS]
#
# GNUstep differs from the macOS SDK in a few places; scripts/objc-check/ bridges them with
# headers of our own: prelude.h (force-included: nil as nullptr, appkit_additions.h with the
# AppKit members GNUstep lacks) and include/ (objc/runtime.h made to compile under ARC, and a
# WebKit/WebKit.h that declares only the calls we use). Include paths and defines are those of
# the platform library's files in COMPILE_COMMANDS.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

db="${1:?usage: scripts/objc-check.sh COMPILE_COMMANDS [JOBS]}"
jobs="${2:-2}"
CXX="${PELLORA_LIBCXX_CXX:-clang++-16}"
GNUSTEP_INCLUDE=/usr/include/GNUstep
command -v "$CXX" >/dev/null || { echo "objc-check: $CXX is not installed" >&2; exit 1; }
[[ -f "$GNUSTEP_INCLUDE/AppKit/AppKit.h" ]] || {
  echo "objc-check: no GNUstep AppKit headers in $GNUSTEP_INCLUDE (libgnustep-gui-dev)" >&2
  exit 1
}
[[ -f "$db" ]] || { echo "objc-check: no $db (configure a build tree first)" >&2; exit 1; }
# The Objective-C runtime headers come with GCC.
gcc_include="$(gcc -print-file-name=include)"
[[ -f "$gcc_include/objc/runtime.h" ]] || { echo "objc-check: no objc/runtime.h in $gcc_include" >&2; exit 1; }

platform_flags="$(jq -r --arg root "$ROOT/" '
  [.[] | (.file | ltrimstr($root)) as $f | select($f | test("^src/platform/[^/]*(?<!_test)\\.cc$"))][0] // empty |
  [.command | splits(" +")] as $w |
  [range(0; $w | length) as $i |
    if $w[$i] == "-isystem" then "-isystem " + $w[$i + 1]
    elif ($w[$i] | test("^-(D|I)")) then $w[$i] | gsub("\\\\\""; "\"") else empty end] | join(" ")' "$db")"
[[ -n "$platform_flags" ]] || { echo "objc-check: $db has no src/platform file" >&2; exit 1; }

mapfile -t files < <(git ls-files -- 'src/*.mm' | sort)
n="${#files[@]}"
if ((n == 0)); then
  echo "objc-check: no .mm files"
  exit 0
fi
echo "objc-check: $n files with $CXX -fobjc-arc against GNUstep's headers on $jobs jobs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
shim="$ROOT/scripts/objc-check"
export CXX work platform_flags
OBJC_FLAGS="-x objective-c++ -std=c++2b -stdlib=libc++ -fsyntax-only -fobjc-runtime=gnustep-2.0 -fobjc-arc
  -fobjc-exceptions -Wall -Wextra -Werror -Wno-missing-field-initializers -I$shim/include
  -isystem $GNUSTEP_INCLUDE -idirafter $gcc_include -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1
  -DGNU_RUNTIME=1 -DNO_GNUSTEP=1 -include $shim/prelude.h"
export OBJC_FLAGS
one() {
  local f="$1" log
  log="$work/$(tr / _ <<<"$f").log"
  # shellcheck disable=SC2086 # flags are words
  if ! "$CXX" $OBJC_FLAGS $platform_flags "$f" >"$log" 2>&1; then
    printf '\n-- FAILED: %s\n' "$f"
    cat "$log"
    return 1
  fi
}
export -f one
rc=0
# shellcheck disable=SC2016 # $1 is the inner shell's
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -I{} bash -c 'one "$1"' _ {} || rc=$?
if [[ $rc != 0 ]]; then
  echo "objc-check: FAILED (see above)" >&2
  exit 1
fi
echo "objc-check: all $n files compile against GNUstep's headers"
