#!/usr/bin/env bash
# Compiles every C++ file that a macOS build compiles against libc++ (clang++-16 -stdlib=libc++,
# syntax only: Debian's C++ libraries are built for libstdc++, so nothing links). Catches standard
# library calls that libstdc++ has and the libc++ of Apple's toolchains lacks.
#
#   scripts/macos-check.sh COMPILE_COMMANDS [JOBS]
#
# Include paths and defines come from COMPILE_COMMANDS (a configured build tree's
# compile_commands.json). The portable platform implementations, which no Linux tree compiles,
# take the flags of their facility's other files. Left out: the macOS implementations of
# host_stats, self, open_file_limit, spawn and thread_name (mach, libproc, dyld, sysctl,
# POSIX_SPAWN_CLOEXEC_DEFAULT and Apple's pthread_setname_np exist only in Apple's SDK), bench/
# and tests/browser (not built for macOS) and fuzz/ (its own clang build).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

db="${1:?usage: scripts/macos-check.sh COMPILE_COMMANDS [JOBS]}"
jobs="${2:-2}"
CXX="${PELLORA_LIBCXX_CXX:-clang++-16}"
command -v "$CXX" >/dev/null || { echo "macos-check: $CXX is not installed" >&2; exit 1; }
[[ -f "$db" ]] || { echo "macos-check: no $db (configure a build tree first)" >&2; exit 1; }

# These need what only Apple's SDK declares.
APPLE_ONLY=(src/platform/macos/host_stats.cc src/platform/macos/self.cc
  src/platform/macos/open_file_limit.cc src/platform/macos/spawn.cc
  src/platform/macos/thread_name.cc)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One line per file: the file, a tab, the flags that matter here (defines, include paths).
# isystem takes its directory as the next word.
jq -r --arg root "$ROOT/" '
  .[] | select(.file | startswith($root)) | (.file | ltrimstr($root)) as $f |
  [.command | splits(" +")] as $w |
  [range(0; $w | length) as $i |
    if $w[$i] == "-isystem" then "-isystem " + $w[$i + 1]
    elif ($w[$i] | test("^-(D|I)")) then $w[$i] | gsub("\\\\\""; "\"") else empty end] |
  [$f, join(" ")] | @tsv' "$db" >"$work/known"

flags_of() { awk -F'\t' -v f="$1" '$1 == f { print $2; exit }' "$work/known"; }
platform_flags="$(awk -F'\t' '$1 ~ /^src\/platform\/[^/]*\.cc$/ { print $2; exit }' "$work/known")"
[[ -n "$platform_flags" ]] || { echo "macos-check: $db has no src/platform file" >&2; exit 1; }

: >"$work/list"
while IFS= read -r f; do
  skip=0
  for a in "${APPLE_ONLY[@]}"; do
    [[ "$f" == "$a" ]] && skip=1
  done
  [[ $skip == 1 ]] && continue
  flags="$(flags_of "$f")"
  if [[ -z "$flags" ]]; then
    case "$f" in
      src/platform/posix/* | src/platform/macos/*)
        # The facility's shared or Linux file builds into the same library.
        name="${f##*/}"
        flags="$(flags_of "src/platform/$name")"
        [[ -n "$flags" ]] || flags="$(flags_of "src/platform/linux/$name")"
        [[ -n "$flags" ]] || flags="$platform_flags"
        ;;
      *) continue ;; # not part of any build (e.g. left out by a build option)
    esac
  fi
  printf '%s\t%s\n' "$f" "$flags" >>"$work/list"
done < <(git ls-files -- 'src/*.cc' 'tests/support/*.cc' 'tools/*.cc' 'tests/integration/*.cc' | sort)

n="$(wc -l <"$work/list")"
echo "macos-check: $n files with $CXX -stdlib=libc++ on $jobs jobs"

export CXX work
one() {
  local f="$1" flags="$2" log
  log="$work/$(tr / _ <<<"$f").log"
  # shellcheck disable=SC2086 # flags are words
  if ! "$CXX" -stdlib=libc++ -std=c++2b -fsyntax-only -Wall -Wextra -Werror \
    -Wno-missing-field-initializers $flags "$f" >"$log" 2>&1; then
    printf '\n-- FAILED: %s\n' "$f"
    cat "$log"
    return 1
  fi
}
export -f one
rc=0
tr '\n' '\0' <"$work/list" | xargs -0 -P "$jobs" -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r f flags <<<"$1"; one "$f" "$flags"' _ {} || rc=$?
if [[ $rc != 0 ]]; then
  echo "macos-check: FAILED (see above)" >&2
  exit 1
fi
echo "macos-check: all $n files compile against libc++"
