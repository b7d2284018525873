#!/usr/bin/env bash
# End-to-end figures of velkaro-split, each against the plain tool that moves
# the same bytes, in one run, alternating, medians of RUNS (at least 3):
#   demux -o DIR (outputs on tmpfs)  against  cp FILE DIR
#   demux --null                     against  cat FILE >/dev/null
#   peak resident memory of demux (from /usr/bin/time -v), 1 GiB and 4 GiB
#   demux --null throughput at 4 GiB against 1 GiB
#   generate, once, against cp of the file it wrote
# Inputs are generated multimedia recordings, read once beforehand so that
# they are in the page cache.
#
#   bench/tool_throughput.sh [BUILD_DIR] [WORK_DIR]
# BUILD_DIR defaults to build/default; the inputs go to a temporary directory
# in WORK_DIR (a disk file system, default /var/tmp); OUT_DIR (tmpfs) to /dev/shm. RUNS=5 and
# SIZES="1 4" (GiB) may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
tool=$build/tools/velkaro-split/velkaro-split
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }
work=$(mktemp -d "${2:-/var/tmp}/velkaro-bench.XXXXXX")
out_root=${OUT_DIR:-/dev/shm}
runs=${RUNS:-5}
sizes=${SIZES:-1 4}
[ "$runs" -ge 3 ] || runs=3
out=$(mktemp -d "$out_root/velkaro-bench-out.XXXXXX")
trap 'rm -rf "$out" "$work"' EXIT

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
seconds() {  # seconds of wall time of a command, its output discarded
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
  echo
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}'; }

# The machine may be shared: the load it carried goes with the figures.
load() { cut -d' ' -f1-3 /proc/loadavg; }
printf 'load average at the start: %s (%s CPUs)\n' "$(load)" "$(nproc)"
declare -A null_mbs
for gib in $sizes; do
  file=$work/recording-${gib}g.rec
  gen_s=$(seconds "$tool" generate "$file" --kind multimedia --size $((gib << 30)) --seed 1)
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null
  gen_cp_s=$(seconds cp "$file" "$work/copy.rec")
  rm -f "$work/copy.rec"
  : >"$work/t.cp"; : >"$work/t.demux"; : >"$work/t.cat"; : >"$work/t.null"
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"/*
    seconds cp "$file" "$out/" >>"$work/t.cp"
    rm -f "$out"/*
    seconds "$tool" demux "$file" -o "$out" >>"$work/t.demux"
    rm -f "$out"/*
    seconds cat "$file" >>"$work/t.cat"
    seconds "$tool" demux "$file" --null >>"$work/t.null"
  done
  cp_s=$(median <"$work/t.cp"); demux_s=$(median <"$work/t.demux")
  cat_s=$(median <"$work/t.cat"); null_s=$(median <"$work/t.null")
  rss_out=$(peak_kib "$tool" demux "$file" -o "$out"); rm -f "$out"/*
  rss_null=$(peak_kib "$tool" demux "$file" --null)
  mbs() { calc "$bytes / $1 / 1000000"; }
  null_mbs[$gib]=$(mbs "$null_s")
  printf '%s GiB (%s bytes), medians of %s\n' "$gib" "$bytes" "$runs"
  printf '  demux -o %-9s %7.3f s %8.1f MB/s   cp  %7.3f s %8.1f MB/s   ratio %.2f (target >= 0.70)\n' \
    "$out_root" "$demux_s" "$(mbs "$demux_s")" "$cp_s" "$(mbs "$cp_s")" "$(calc "$cp_s / $demux_s")"
  printf '  demux --null       %7.3f s %8.1f MB/s   cat %7.3f s %8.1f MB/s   ratio %.2f (target >= 0.50)\n' \
    "$null_s" "${null_mbs[$gib]}" "$cat_s" "$(mbs "$cat_s")" "$(calc "$cat_s / $null_s")"
  printf '  generate           %7.3f s %8.1f MB/s   cp of its output %7.3f s   ratio %.2f (once)\n' \
    "$gen_s" "$(mbs "$gen_s")" "$gen_cp_s" "$(calc "$gen_cp_s / $gen_s")"
  printf '  peak RSS           demux -o %6.1f MiB   demux --null %6.1f MiB (target <= 16 MiB)\n' \
    "$(calc "$rss_out / 1024")" "$(calc "$rss_null / 1024")"
  rm -f "$file"
done
set -- $sizes
if [ $# -ge 2 ]; then
  printf 'demux --null throughput %s GiB against %s GiB: %.2f (target >= 1, within noise)\n' "$2" "$1" \
    "$(calc "${null_mbs[$2]} / ${null_mbs[$1]}")"
fi
printf 'load average at the end: %s\n' "$(load)"
