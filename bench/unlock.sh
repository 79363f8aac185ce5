#!/usr/bin/env bash
# Argon2id through argon2id_derive against the reference argon2 program with
# the same parameters; the whole kova-decrypt process, unlocking a vault with
# those parameters and a wrong password, against the whole argon2 process in
# alternating runs (WHOLE_RUNS, 15); and aead_open_ctx throughput against
# OpenSSL's ChaCha20-Poly1305. Usage: bench/unlock.sh [build-dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
memory_kib=262144   # 256 MiB
iterations=3
parallelism=4
password="bench password"
salt="kova-bench-salt!"  # 16 bytes
runs=${RUNS:-3}
whole_runs=${WHOLE_RUNS:-15}

if ! command -v argon2 >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing the argon2 command-line program" >&2
  $sudo apt-get install -y -qq --no-install-recommends argon2 >/dev/null
fi

cmake --build "$build" -j2 --target kova_bench kova-decrypt kova_make_bench_vault >/dev/null
bench=$build/bench/kova_bench
tool=${KOVA_DECRYPT:-$build/decrypt/kova-decrypt}

now() { date +%s.%N; }
best() { sort -g | head -1; }

ours_times=() ref_times=()
for _ in $(seq "$runs"); do
  out=$("$bench" argon2 "$password" "$salt" $memory_kib $iterations $parallelism)
  ours_key=$(sed -n 1p <<<"$out")
  ours_times+=("$(sed -n 2p <<<"$out")")
  start=$(now)
  ref_key=$(printf '%s' "$password" |
    argon2 "$salt" -id -k $memory_kib -t $iterations -p $parallelism -l 32 -r)
  ref_times+=("$(echo "$(now) - $start" | bc -l)")
done
if [ "$ours_key" != "$ref_key" ]; then
  echo "key mismatch: $ours_key vs $ref_key" >&2
  exit 1
fi
ours=$(printf '%s\n' "${ours_times[@]}" | best)
ref=$(printf '%s\n' "${ref_times[@]}" | best)
printf 'argon2id %d KiB, t=%d, p=%d (best of %d; keys equal)\n' $memory_kib $iterations $parallelism "$runs"
printf '  argon2id_derive   %.3f s\n' "$ours"
printf '  argon2 (CLI)      %.3f s\n' "$ref"
printf '  ratio             %.3f\n' "$(echo "$ours / $ref" | bc -l)"

# Whole processes, in turn, so drifts in the machine's speed hit both alike:
# everything the tool does before and around the derivation counts.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tools/kova_make_bench_vault" "$work/vault" --notes 1 --password "$password" \
  --kdf "$memory_kib:$iterations:$parallelism" >/dev/null
printf 'not the %s\n' "$password" >"$work/wrong"
elapsed() {
  local start
  start=$(now)
  "$@" <"$work/wrong" >/dev/null 2>&1 || true
  echo "$(now) - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tool_times=() cli_times=() pair_ratios=()
for _ in $(seq "$whole_runs"); do
  rm -rf "$work/out"
  t=$(elapsed "$tool" "$work/vault" "$work/out")
  c=$(elapsed argon2 "$salt" -id -k $memory_kib -t $iterations -p $parallelism -l 32 -r)
  tool_times+=("$t") cli_times+=("$c") pair_ratios+=("$(echo "$t / $c" | bc -l)")
done
[ ! -e "$work/out" ] || { echo "the wrong password unlocked the vault" >&2; exit 1; }
printf 'whole process, wrong password (median of %d alternating runs)\n' "$whole_runs"
printf '  kova-decrypt      %.3f s\n' "$(printf '%s\n' "${tool_times[@]}" | median)"
printf '  argon2 (process)  %.3f s\n' "$(printf '%s\n' "${cli_times[@]}" | median)"
printf '  process ratio     %.3f (median of the pairs)\n' "$(printf '%s\n' "${pair_ratios[@]}" | median)"

# One 64 MiB value (allocation, two passes from memory) and 16 KiB values (in cache),
# against OpenSSL's own AEAD on 16 KiB blocks.
printf 'aead_open_ctx, one 64 MiB value:  %s MB/s\n' "$("$bench" aead 65536 5)"
printf 'aead_open_ctx, 16 KiB values:     %s MB/s\n' "$("$bench" aead 16 20000)"
openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 2 2>/dev/null |
  awk '/^[Cc]ha[Cc]ha20-[Pp]oly1305/ { v = $NF; sub(/k$/, "", v);
       printf "openssl speed chacha20-poly1305, 16 KiB blocks: %.0f MB/s\n", v / 1000 }'
