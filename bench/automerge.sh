#!/usr/bin/env bash
# Load + text of large documents and of a long history (100,000 changes of a
# keystroke each): this reader against the reference implementation in Node,
# side by side, with 10x-ops growth and peak memory.
# Needs a build (cmake --build build --target kova_automerge_text) and the
# fixture's node_modules (automerge/tests/fixtures/gen/setup.sh).
#   bench/automerge.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
tool=$build/automerge/kova_automerge_text
gen=$root/automerge/tests/fixtures/gen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for chars in 10000 100000; do
  (cd "$gen" && node gen.mjs "$work/$chars" 5 --large=$chars 2>&1 | grep large-text)
done
# A long history: 100,000 changes of one keystroke each.
(cd "$gen" && node gen.mjs "$work/keys" 5 --keystrokes=100000 >/dev/null 2>&1)

# Heap peak from valgrind's massif when it is installed.
heap_kb() {
  command -v valgrind >/dev/null || { echo -; return; }
  valgrind --tool=massif --massif-out-file="$work/massif" "$tool" "$1" >/dev/null 2>&1
  awk -F= '/mem_heap_B/ { if ($2 > m) m = $2 } END { printf "%d", m / 1024 }' "$work/massif"
}

printf '\n%-10s %10s %14s %14s %9s %14s %14s %14s\n' chars bytes kova_ms reference_ms speedup kova_peak_kb ref_peak_kb kova_heap_kb
for chars in 10000 100000 keys100k; do
  doc=$work/$chars/large-text.automerge
  [ "$chars" = keys100k ] && doc=$work/keys/keystrokes.automerge
  bytes=$(stat -c %s "$doc")
  # Ours takes milliseconds a round: more rounds, so one stall of the machine cannot set the best.
  kova=$("$tool" --time "$doc" 60 | sed -E 's/.*: ([0-9.]+) ms.*/\1/')
  ref=$(cd "$gen" && node time_reference.mjs "$doc" 15 | sed -E 's/.*: ([0-9.]+) ms.*/\1/')
  kova_kb=$(/usr/bin/time -f %M "$tool" "$doc" 2>&1 >/dev/null | tail -1)
  ref_kb=$(cd "$gen" && /usr/bin/time -f %M node time_reference.mjs "$doc" 1 2>&1 >/dev/null | tail -1)
  speedup=$(awk -v a="$ref" -v b="$kova" 'BEGIN { printf "%.1fx", a / b }')
  printf '%-10s %10s %14s %14s %9s %14s %14s %14s\n' "$chars" "$bytes" "$kova" "$ref" "$speedup" "$kova_kb" "$ref_kb" "$(heap_kb "$doc")"
done
empty="$work/10000/shape-empty-text.automerge"
empty_kb=$(/usr/bin/time -f %M "$tool" "$empty" 2>&1 >/dev/null | tail -1)
echo "kova peak for a $(stat -c %s "$empty")-byte document (process baseline): ${empty_kb} KB RSS, $(heap_kb "$empty") KB heap"
