#!/usr/bin/env bash
# Verifies a large container side by side with sha256sum and openssl dgst on the same
# file, interleaved, and prints the best wall time and peak memory of each.
#   bench/container_verify.sh [MiB (default 2048)] [runs (default 3)]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mib=${1:-2048}
runs=${2:-3}

cmake --build "$build" -j2 --target kova_container_bench >/dev/null
bench=$build/bench/kova_container_bench

file=$(mktemp "${TMPDIR:-/tmp}/kova-bench-XXXXXX.kova-backup")
trap 'rm -f "$file" "$file.time"' EXIT
"$bench" generate "$file" "$mib"
echo "container: $(stat -c %s "$file") bytes"
cat "$file" >/dev/null  # every tool then reads from the page cache

# Prints "<wall s> <cpu s> <peak KiB>" for one run of the command; cpu is user + system,
# which other load on a shared machine disturbs far less than wall time.
measure() {
  /usr/bin/time -v -o "$file.time" "$@" >/dev/null
  awk -F': ' -f "$root/bench/time_summary.awk" "$file.time"
}

less_than() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

declare -A best_wall best_cpu peak_kib
tools=(kova sha256sum openssl)
for ((r = 1; r <= runs; r++)); do
  for t in "${tools[@]}"; do
    case $t in
      kova) out=$(measure "$bench" verify "$file") ;;
      sha256sum) out=$(measure sha256sum "$file") ;;
      openssl) out=$(measure openssl dgst -sha256 "$file") ;;
    esac
    read -r wall cpu kib <<<"$out"
    echo "run $r $t: wall ${wall} s, cpu ${cpu} s, peak ${kib} KiB"
    if [[ -z ${best_wall[$t]:-} ]] || less_than "$wall" "${best_wall[$t]}"; then best_wall[$t]=$wall; fi
    if [[ -z ${best_cpu[$t]:-} ]] || less_than "$cpu" "${best_cpu[$t]}"; then best_cpu[$t]=$cpu; fi
    if [[ -z ${peak_kib[$t]:-} ]] || ((kib > peak_kib[$t])); then peak_kib[$t]=$kib; fi
  done
done

size=$(stat -c %s "$file")
echo
printf '%-10s %12s %12s %12s %14s\n' tool "best wall s" "best cpu s" "MB/s (wall)" "peak RSS KiB"
for t in "${tools[@]}"; do
  mbs=$(awk -v b="$size" -v s="${best_wall[$t]}" 'BEGIN { printf "%.0f", b / 1e6 / s }')
  printf '%-10s %12s %12s %12s %14s\n' "$t" "${best_wall[$t]}" "${best_cpu[$t]}" "$mbs" "${peak_kib[$t]}"
done
awk -v kw="${best_wall[kova]}" -v sw="${best_wall[sha256sum]}" -v ow="${best_wall[openssl]}" \
    -v kc="${best_cpu[kova]}" -v sc="${best_cpu[sha256sum]}" -v oc="${best_cpu[openssl]}" 'BEGIN {
  printf "\nsha256sum / kova: wall %.2fx, cpu %.2fx (target >= 3)\n", sw / kw, sc / kc
  printf "kova / openssl:   wall %.2fx, cpu %.2fx (target <= 1.2)\n", kw / ow, kc / oc }'
echo "kova peak memory: $((peak_kib[kova] / 1024)) MiB (target < 64)"
