#!/usr/bin/env bash
# Turns the figures the benchmarks recorded (bench/figures.h: one tab-separated line each) into
# one table on standard output and bench/RESULTS.md with the date and the machine.
#   bench/report.sh FIGURES-FILE [RESULTS-FILE] [NOTES-FILE]
set -euo pipefail

figures="$1"
results="${2:-}"
notes="${3:-}"

table() {
  awk -F'\t' '
    function num(v) {
      a = v < 0 ? -v : v
      if (a >= 100) return sprintf("%.0f", v)
      if (a >= 10) return sprintf("%.1f", v)
      if (a >= 1) return sprintf("%.2f", v)
      return sprintf("%.3g", v)
    }
    BEGIN {
      print "| Figure | Value | Target | Reference (same run) | Ratio | Met |"
      print "|---|---|---|---|---|---|"
    }
    NF >= 8 {
      name = $1; value = $2 + 0; unit = $3; op = $4; limit = $5 + 0; on = $6; ref = $7; refv = $8 + 0
      ratio = ""
      if (ref != "" && refv != 0) ratio = value / refv
      target = "—"
      if (op != "") target = (on == "ratio") ? op " " num(limit) "× reference" : op " " num(limit) " " unit
      met = "—"
      if (op != "") {
        x = (on == "ratio") ? ratio : value
        if (on == "ratio" && ratio == "") met = "?"
        else if (op == "<=") met = (x <= limit) ? "yes" : "**no**"
        else if (op == "<") met = (x < limit) ? "yes" : "**no**"
        else if (op == ">=") met = (x >= limit) ? "yes" : "**no**"
        else if (op == ">") met = (x > limit) ? "yes" : "**no**"
      }
      refcell = (ref == "") ? "—" : ref ": " num(refv) " " unit
      ratiocell = (ratio == "") ? "—" : num(ratio) "×"
      printf "| %s | %s %s | %s | %s | %s | %s |\n", name, num(value), unit, target, refcell, ratiocell, met
    }' "$figures"
}

machine() {
  local engine kernel cores cpu
  cores="$(nproc 2>/dev/null || echo '?')"
  kernel="$(uname -sr)"
  cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)"
  engine="$(podman --version 2>/dev/null || echo 'no podman')"
  echo "${cores} cores (${cpu:-unknown CPU}), ${kernel}, ${engine}, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
}

table
if [[ -n "$results" ]]; then
  # The soak writes its own section (./dev soak); a benchmark run keeps it.
  soak=""
  if [[ -f "$results" ]]; then
    soak="$(sed -n '/^## Soak/,$p' "$results")"
  fi
  {
    echo "# Benchmark results"
    echo
    echo "Measured by \`./dev bench\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo
    echo "Machine: $(machine)."
    echo
    echo "Ratio is the figure divided by the reference measured in the same run; where a target is"
    echo "relative (× reference), that ratio is what is checked."
    echo
    table
    if [[ -n "$notes" && -s "$notes" ]]; then
      echo
      echo "## Details"
      echo
      cat "$notes"
    fi
    if [[ -n "$soak" ]]; then
      echo
      echo "$soak"
    fi
  } >"$results"
  echo
  echo "written to $results"
fi
