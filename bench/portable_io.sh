#!/usr/bin/env bash
# The portable build's durability (a sync of every file and directory, several
# at a time) against the Linux build's (one syncfs), exporting the same
# generated vault with --history: best and median wall time of RUNS rounds,
# the two builds taking turns.
#   bench/portable_io.sh [notes]      (default 20000 notes and as many snapshots)
# Builds kova-decrypt in build/ and in build-portable/ (-DKOVA_PORTABLE_IO=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
portable=${PORTABLE_BUILD_DIR:-$root/build-portable}
notes=${1:-20000}
runs=${RUNS:-3}

if [ ! -f "$portable/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$portable" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_PORTABLE_IO=ON >/dev/null
fi
cmake --build "$build" -j2 --target kova-decrypt kova_make_bench_vault >/dev/null
cmake --build "$portable" -j2 --target kova-decrypt >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/tmp}/kova-bench-io-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== generating $notes notes and $notes snapshots" >&2
"$build/tools/kova_make_bench_vault" "$work/vault" --notes "$notes" --snapshots "$notes" >/dev/null

now() { date +%s.%N; }
declare -A times
for _ in $(seq "$runs"); do
  for variant in linux portable; do
    tool=$build/decrypt/kova-decrypt
    [ "$variant" = portable ] && tool=$portable/decrypt/kova-decrypt
    rm -rf "$work/out"
    sync
    start=$(now)
    printf 'bench\n' | "$tool" --history "$work/vault" "$work/out" >/dev/null 2>"$work/stderr" ||
      { cat "$work/stderr" >&2; exit 1; }
    times[$variant]+="$(echo "$(now) - $start" | bc -l) "
  done
done
best() { printf '%s\n' $1 | sort -g | head -1; }
median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
files=$(find "$work/out" | wc -l)
printf '| Durability (%s entries) | best s | median s | load |\n|---|---:|---:|---:|\n' "$files"
for variant in linux portable; do
  label="one syncfs (Linux)"
  [ "$variant" = portable ] && label="a sync per file and directory (portable)"
  printf '| %s | %.2f | %.2f | %s |\n' "$label" "$(best "${times[$variant]}")" \
    "$(median "${times[$variant]}")" "$(awk '{ print $1 }' /proc/loadavg)"
done
