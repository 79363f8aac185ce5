#!/usr/bin/env bash
# Argon2id through argon2id_derive against the reference argon2 program with
# the same parameters, and aead_open_ctx throughput against OpenSSL's
# ChaCha20-Poly1305. Usage: bench/unlock.sh [build-dir]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
memory_kib=262144   # 256 MiB
iterations=3
parallelism=4
password="bench password"
salt="kova-bench-salt!"  # 16 bytes
runs=${RUNS:-3}

if ! command -v argon2 >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing the argon2 command-line program" >&2
  $sudo apt-get install -y -qq --no-install-recommends argon2 >/dev/null
fi

cmake --build "$build" -j2 --target kova_bench >/dev/null
bench=$build/bench/kova_bench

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

# One 64 MiB value (allocation, two passes from memory) and 16 KiB values (in cache),
# against OpenSSL's own AEAD on 16 KiB blocks.
printf 'aead_open_ctx, one 64 MiB value:  %s MB/s\n' "$("$bench" aead 65536 5)"
printf 'aead_open_ctx, 16 KiB values:     %s MB/s\n' "$("$bench" aead 16 20000)"
openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 2 2>/dev/null |
  awk '/^[Cc]ha[Cc]ha20-[Pp]oly1305/ { v = $NF; sub(/k$/, "", v);
       printf "openssl speed chacha20-poly1305, 16 KiB blocks: %.0f MB/s\n", v / 1000 }'
