#!/usr/bin/env bash
# Runs every benchmark against the release build and prints one table of figures, targets and
# ratios to the references measured in the same run; writes it to bench/RESULTS.md.
#   bench/run.sh        (./dev bench builds first, then runs this)
# PELLORA_BENCH_IDLE_SECONDS shortens the idle window (60), PELLORA_BENCH_SECONDS the wrk runs.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
B="build/release/bench"
OUT="$(mktemp -d /tmp/pellora-bench-XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
export PELLORA_BENCH_FIGURES="$OUT/figures.tsv"
export PELLORA_BENCH_NOTES="$OUT/notes.md"
: >"$PELLORA_BENCH_FIGURES"
: >"$PELLORA_BENCH_NOTES"
failed=()

step() { printf '\n== %s\n' "$*"; }
run() {  # name command...
  local name="$1"
  shift
  step "$name"
  "$@" 2>&1 | tee "$OUT/$name.log"
  local rc=${PIPESTATUS[0]}
  [[ $rc == 0 ]] || failed+=("$name (exit status $rc)")
}

scripts/engine.sh setup >/dev/null
eval "$(scripts/engine.sh env)"

run hot_paths "$B/bench_hot_paths_bench"
run secret_masker "$B/bench_secret_masker_bench"
run executor "$B/bench_executor_bench"
run tray "$B/bench_tray_bench"
if command -v wrk >/dev/null; then
  run http_server "$B/bench_http_server_bench"
  # Its own report: "  pellora  N req/s  p99 X" and "  nginx  N req/s  p99 X".
  awk -v fig="$PELLORA_BENCH_FIGURES" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "pellora" && $3 == "req/s" { ours = $2; ours_p99 = ms($5) }
    $1 == "nginx" && $3 == "req/s" { ref = $2; ref_p99 = ms($5) }
    END {
      if (ours == "") exit
      printf "/healthz, 50 connections: requests\t%s\treq/s\t>=\t10000\tvalue\t%s\t%s\n", ours, (ref == "" ? "" : "nginx, one worker"), ref + 0 >> fig
      printf "/healthz, 50 connections: p99\t%s\tms\t<\t5\tvalue\t%s\t%s\n", ours_p99, (ref == "" ? "" : "nginx, one worker"), ref_p99 + 0 >> fig
    }' "$OUT/http_server.log"
  run panel_server "$B/bench_panel_server_bench"
else
  step "http_server, panel_server: wrk is not installed, skipped"
fi
run agent bench/agent_bench.sh
run one_job bench/one_job_bench.sh
run scaling bench/scaling_bench.sh
if [[ -x $B/bench_tray_footprint_bench && -x $B/bench_tray_bare ]]; then
  run tray_footprint "$B/bench_tray_footprint_bench" build/release/src/agent/pellora-agent "$B/bench_tray_bare"
else
  step "tray_footprint: built only with the desktop UI, skipped"
fi
if [[ -x $B/bench_panel_window_bench ]]; then
  run panel_window "$B/bench_panel_window_bench"
else
  step "panel_window: built only with the desktop UI, skipped"
fi

step "results"
bench/report.sh "$PELLORA_BENCH_FIGURES" bench/RESULTS.md "$PELLORA_BENCH_NOTES"
if [[ ${#failed[@]} != 0 ]]; then
  printf 'failed: %s\n' "${failed[@]}"
  exit 1
fi
