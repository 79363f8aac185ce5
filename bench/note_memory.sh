#!/usr/bin/env bash
# Bounded work per note: a note whose document inflates to 250 M characters
# (243 KB sealed) beside ordinary notes, and a note of 16 M characters (one
# document of 16 M ops; and, with node, the same text written by the reference
# in 16 changes), each exported once, with wall time and peak memory (max RSS).
#   bench/note_memory.sh [BUILD_DIR]
# The reference's document needs the fixture's node_modules
# (automerge/tests/fixtures/gen/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" -j2 --target kova-decrypt kova_note_memory_vault >/dev/null
tool=${KOVA_DECRYPT:-$build/decrypt/kova-decrypt}
make_vault=$build/bench/kova_note_memory_vault
gen=$root/automerge/tests/fixtures/gen
work=$(mktemp -d "${BENCH_DIR:-/tmp}/kova-note-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'correct horse battery staple\n' >"$work/password"
large_chars=16000000

"$make_vault" "$work/bomb" --typed 250000000
"$make_vault" "$work/typed" --typed $large_chars --notes 0
if command -v node >/dev/null && [ -d "$gen/node_modules/@automerge/automerge" ]; then
  (cd "$gen" && node --max-old-space-size=8192 large_note.mjs "$work/large.automerge" $large_chars)
  "$make_vault" "$work/reference" --document "$work/large.automerge" --notes 0
fi

# "<wall s> <peak KiB>" of one export; it exits 1 when a note is undecodable.
measure() {
  rm -rf "$work/out"
  /usr/bin/time -v -o "$work/time" "$tool" "$1" "$work/out" <"$work/password" >/dev/null \
    2>"$work/stderr" || true
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident/ { kb = $2 } END { printf "%.2f %d\n", s, kb }' "$work/time"
}

printf '%-34s %8s %10s %12s\n' note wall_s peak_MiB bytes/char
read -r bomb_s bomb_kb < <(measure "$work/bomb")
bomb_exported=$(grep -o 'exported [0-9]* note(s)' "$work/stderr" || echo none)
printf '%-34s %8s %10d %12s\n' "250 M-character bomb (243 KB)" "$bomb_s" $((bomb_kb / 1024)) -
large_row() {
  read -r s kb < <(measure "$work/$1")
  printf '%-34s %8s %10d %12s\n' "$2" "$s" $((kb / 1024)) \
    "$(awk -v kb="$kb" -v n=$large_chars 'BEGIN { printf "%.1f", kb * 1024 / n }')"
  grep -q 'exported 1 note(s)' "$work/stderr" || echo "the note was not exported: $(cat "$work/stderr")"
  large_kb=$kb
}
large_row typed "16 M characters, one document"
typed_kb=$large_kb
[ -d "$work/reference" ] && large_row reference "the same by the reference, 16 changes"

echo
echo "Targets"
awk -v s="$bomb_s" -v kb="$bomb_kb" -v done="$bomb_exported" 'BEGIN {
  ok = s < 2 && kb < 256 * 1024 && done == "exported 3 note(s)"
  printf "%s bomb refused within 2 s under 256 MiB, the other notes %s: %.2f s, %d MiB\n",
         ok ? "PASS" : "FAIL", done, s, kb / 1024 }'
awk -v kb="$typed_kb" 'BEGIN {
  printf "%s 16 M-character note under 160 MiB: %d MiB\n", kb < 160 * 1024 ? "PASS" : "MISS", kb / 1024 }'
