#!/usr/bin/env bash
# Every benchmark in one table: exports of generated vaults side by side with
# the floor (the same output tree written without decryption: exclusive creates,
# one file-system sync before the publishing rename, the parent synced after it)
# and, for reference, the per-file floor (a file sync and a directory sync per
# file), peak memory, and the primitives against their reference tools.
#
#   bench/run.sh                 everything (about 20 minutes on 2 shared cores)
#   QUICK=1 bench/run.sh         small vaults and fewer rounds, to check the script
#   SKIP_MICRO=1 bench/run.sh    exports only
#   KOVA_DECRYPT=path/to/kova-decrypt bench/run.sh   measure another build of the tool
#   ONLY='same|distinct' bench/run.sh                 export cases whose name matches; the
#                                  primitives are left out then (SKIP_MICRO=0 keeps them)
#   ONLY=one-change BIG_RUNS=1 bench/run.sh  one row: the one-change vault against its floor
#                                  and restic (ONLY=typed: the typed vault against its floor
#                                  and the reader on both cores)
#   POOL_DIR=/tmp/pools bench/run.sh   keep the note pools there and reuse them next time
#   PER_FILE=0 bench/run.sh            leave out the per-file floor (minutes on a busy disk)
#
# Vaults and exports go to ${BENCH_DIR:-/tmp} and are deleted afterwards.
# Heavy steps run one at a time; the 1-minute load average is shown per row.
# Vaults of CRDT notes draw their documents from pools that bench/note_pool.mjs
# writes once per run with the Automerge implementation of the differential test
# (node; those rows are left out without it); restic is installed on first use.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-3}
big_runs=${BIG_RUNS:-3}
quick=${QUICK:-0}
if [ -n "${ONLY:-}" ]; then skip_micro=${SKIP_MICRO:-1}; else skip_micro=${SKIP_MICRO:-0}; fi
selected() { [[ -z ${ONLY:-} || $1 =~ $ONLY ]]; }
optional_packages="time argon2 bc restic"  # installed on first use when missing

for package in $optional_packages; do
  case $package in time) present=/usr/bin/time ;; *) present=$(command -v "$package" || true) ;; esac
  if [ -z "$present" ] || [ ! -x "$present" ]; then
    if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=""; fi
    echo "installing $package" >&2
    $sudo apt-get install -y -qq --no-install-recommends "$package" >/dev/null
  fi
done

cmake --build "$build" -j2 --target kova-decrypt kova_make_bench_vault kova_export_floor \
  kova_bench kova_container_bench kova_automerge_pool_bench >/dev/null
tool=${KOVA_DECRYPT:-$build/decrypt/kova-decrypt}  # another build of the tool, e.g. for a before/after
gen=$build/tools/kova_make_bench_vault
floor=$build/bench/kova_export_floor

base=${BENCH_DIR:-/tmp}
avail_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$quick" = 0 ] && [ "$avail_kib" -lt $((8 * 1024 * 1024)) ]; then
  echo "need 8 GiB free in $base (df -h: $(df -h "$base" | awk 'NR == 2 { print $4 }'))" >&2
  exit 1
fi
work=$(mktemp -d "$base/kova-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
password=bench
printf '%s\n' "$password" >"$work/password"
kdf_kib=8192

load() { awk '{ print $1 }' /proc/loadavg; }

# "<wall s> <cpu s> <peak KiB>" of one run; the command's own exit status is ignored
# (an export with undecodable items exits 1), its output is checked by the caller.
measure() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/stderr" <"$work/password" || true
  awk -F': ' -f "$root/bench/time_summary.awk" "$work/time"
}

min() { printf '%s\n' "$@" | sort -g | head -1; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

rows=()
declare -A wall_of floor_of largest_of peak_of crdt_of
add_row() { rows+=("$(printf '%-34s|%7s|%9s|%8s|%6s|%9s|%8s|%8s|%8s|%s' "$@")"); }

# export_case <name> <rounds> <export flags> -- <generator options...>
export_case() {
  local name=$1 rounds=$2 flags=$3
  shift 4
  selected "$name" || return 0
  local dir=$work/$name
  mkdir -p "$dir"
  local start_load
  start_load=$(load)
  echo "== $name: generating ($*)" >&2
  local summary
  summary=$("$gen" "$dir/vault" --kdf "$kdf_kib:1:1" --password "$password" "$@")
  largest_of[$name]=$(awk '{ print $10 }' <<<"$summary")
  crdt_of[$name]=$(awk '{ print $12, $14, $16, $18 }' <<<"$summary")  # documents bytes changes chars
  sync
  local ew=() ec=() ek=() fw=() fc=() pw=() files
  for ((r = 1; r <= rounds; r++)); do
    # Each program starts right after the other's tree is deleted: on this kind of
    # virtual machine, writing into just-freed memory is much cheaper than into
    # memory long free, so deleting before only one of them skews the ratio.
    rm -rf "$dir/out" "$dir/floor"
    sync
    # shellcheck disable=SC2086
    read -r w c k <<<"$(measure "$tool" $flags "$dir/vault" "$dir/out")"
    [ -d "$dir/out" ] || { cat "$work/stderr" >&2; echo "export of $name failed" >&2; exit 1; }
    ew+=("$w") ec+=("$c") ek+=("$k")
    [ -d "$dir/template" ] || mv "$dir/out" "$dir/template"
    rm -rf "$dir/out" "$dir/floor"
    sync
    read -r w c k <<<"$(measure "$floor" "$dir/vault" "$dir/template" "$dir/floor")"
    [ -d "$dir/floor" ] || { cat "$work/stderr" >&2; echo "floor of $name failed" >&2; exit 1; }
    fw+=("$w") fc+=("$c")
    rm -rf "$dir/floor"
    sync
    if [ "${PER_FILE:-1}" = 0 ]; then
      w=-
    else
      read -r w c k <<<"$(measure "$floor" --per-file "$dir/vault" "$dir/template" "$dir/floor")"
      [ -d "$dir/floor" ] || { cat "$work/stderr" >&2; echo "per-file floor of $name failed" >&2; exit 1; }
    fi
    pw+=("$w")
    echo "   run $r: export ${ew[-1]} s (cpu ${ec[-1]} s, ${ek[-1]} KiB), floor ${fw[-1]} s," \
      "per-file floor $w s, load $(load)" >&2
  done
  files=$(find "$dir/template" -type f | wc -l)
  local bw bf
  bw=$(min "${ew[@]}")
  bf=$(min "${fw[@]}")
  wall_of[$name]=$bw
  floor_of[$name]=$bf
  peak_of[$name]=$(max "${ek[@]}")
  add_row "$name" "$files" "$bw" "$bf" "$(ratio "$bw" "$bf")" "$(min "${pw[@]}")" "$(min "${ec[@]}")" \
    "$(min "${fc[@]}")" "$((peak_of[$name] / 1024))" "$start_load"
  [[ -z ${after_case:-} ]] || "$after_case"
  rm -rf "$dir"
}

# Run by export_case on its vault and exported tree (dynamic scope: name, dir,
# rounds, flags): the tree backed up into a local restic repository, then, in
# turns, our export of the vault against restic restoring the tree, both ending
# on a synced file system (restic itself does not sync).
restic_rows=()
restic_rounds() {
  local repo=$dir/repo ow=() rw=() rwn=() w c k
  export RESTIC_PASSWORD=$password
  restic -r "$repo" init -q >/dev/null
  (cd "$dir/template" && restic -r "$repo" backup -q . >/dev/null)
  for ((r = 1; r <= rounds; r++)); do
    rm -rf "$dir/out" "$dir/restore"
    sync
    # shellcheck disable=SC2086
    read -r w c k <<<"$(measure "$tool" $flags "$dir/vault" "$dir/out")"
    ow+=("$w")
    rm -rf "$dir/out"
    sync
    read -r w c k <<<"$(measure sh -c 'restic -r "$1" restore latest -q --target "$2" && sync -f "$2"' \
      sh "$repo" "$dir/restore")"
    [ -d "$dir/restore" ] || { cat "$work/stderr" >&2; echo "restic restore failed" >&2; exit 1; }
    rw+=("$w")
    rm -rf "$dir/restore"
    sync
    read -r w c k <<<"$(measure restic -r "$repo" restore latest -q --target "$dir/restore")"
    rwn+=("$w")
    echo "   restic run $r: export ${ow[-1]} s, restic restore + syncfs ${rw[-1]} s," \
      "restore alone $w s, load $(load)" >&2
  done
  restic_rows+=("$name" "$(min "${ow[@]}")" "$(min "${rw[@]}")" "$(min "${rwn[@]}")")
  unset RESTIC_PASSWORD
}

# "user+sys" seconds of the last measured run.
user_sys() { awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u "+" s }' "$work/time"; }

# container_case <name> <rounds> -- <generator options...>: one vault exported from its
# directory and from its .kova-backup (read in place, TMPDIR pointed at an empty directory
# that must stay empty), beside openssl dgst -sha256 of the container, the three interleaved
# and the best of the rounds kept. Each program's input is read once just before it runs, so
# every measurement starts from the page cache: this kind of virtual machine pages out what
# has been idle for a minute, which would otherwise charge disk reads to whichever program
# happens to come first after the input was written or last read. The target is checked on
# the best of the rounds and on their medians: the kernel time of writing the same 2 GiB varies
# 3x between identical rounds here, and a best-of can catch one lucky round on one side only.
container_case() {
  local name=$1 rounds=$2
  shift 3
  selected "$name" || return 0
  local dir=$work/$name
  mkdir -p "$dir/tmp"
  local start_load
  start_load=$(load)
  echo "== $name: generating ($*)" >&2
  "$gen" "$dir/vault" --kdf "$kdf_kib:1:1" --password "$password" --backup "$dir/vault.kova-backup" \
    "$@" >/dev/null
  sync
  local dw=() dc=() cw=() cc=() ck=() hw=()
  local dt ct
  for ((r = 1; r <= rounds; r++)); do
    rm -rf "$dir/out"
    sync
    find "$dir/vault" -type f -exec cat {} + >/dev/null
    read -r w c k <<<"$(measure "$tool" "$dir/vault" "$dir/out")"
    [ -d "$dir/out" ] || { cat "$work/stderr" >&2; echo "export of $name failed" >&2; exit 1; }
    dw+=("$w") dc+=("$c") dt=$(user_sys)
    rm -rf "$dir/out"
    sync
    cat "$dir/vault.kova-backup" >/dev/null
    read -r w c k <<<"$(TMPDIR=$dir/tmp measure "$tool" "$dir/vault.kova-backup" "$dir/out")"
    [ -d "$dir/out" ] || { cat "$work/stderr" >&2; echo "container export of $name failed" >&2; exit 1; }
    [ -z "$(ls -A "$dir/tmp")" ] || { echo "the container export wrote under TMPDIR" >&2; exit 1; }
    cw+=("$w") cc+=("$c") ck+=("$k") ct=$(user_sys)
    cat "$dir/vault.kova-backup" >/dev/null
    read -r w c k <<<"$(measure openssl dgst -sha256 "$dir/vault.kova-backup")"
    hw+=("$w")
    echo "   run $r: container ${cw[-1]} s (cpu $ct s), directory ${dw[-1]} s (cpu $dt s)," \
      "openssl dgst $w s (cpu $(user_sys) s), load $(load)" >&2
  done
  local bc bd bh
  bc=$(min "${cw[@]}")
  bd=$(min "${dw[@]}")
  bh=$(min "${hw[@]}")
  container_of=("$name" "$bc" "$bd" "$bh" "$(median "${cw[@]}")" "$(median "${dw[@]}")" \
    "$(median "${hw[@]}")")
  add_row "$name (floor: its directory)" "$(find "$dir/out" -type f | wc -l)" "$bc" "$bd" \
    "$(ratio "$bc" "$bd")" "$(min "${cc[@]}")" "$(min "${dc[@]}")" "$(($(max "${ck[@]}") / 1024))" \
    "$start_load"
  rm -rf "$dir"
}

if [ "$quick" = 1 ]; then
  n1=100 n20=2000 natt=50 att_total=64M att_large=0 n10=1000 nmem=40 mem_total=256M mem_large=2
  nctr=200 ctr_total=200M ctr_large=0
  runs=1 big_runs=1
else
  n1=1000 n20=20000 natt=2000 att_total=2G att_large=8 n10=10000 nmem=1000 mem_total=1G mem_large=4
  nctr=2000 ctr_total=2G ctr_large=8
fi
container_of=()

# Pools of note documents for the CRDT vaults and the reader rows: those that
# the selected rows use.
one_change_case="one-change-30%-$n20+snap --history"
typed_case="typed-60%-$n20+snap --history"
pools=${POOL_DIR:-$work/pools}
if [ "$quick" = 1 ]; then typed_pool=20 one_change_pool=40; else typed_pool=200 one_change_pool=300; fi
wanted_pools=()
if [ "$skip_micro" = 0 ] || selected "$one_change_case"; then wanted_pools+=("one-change $one_change_pool"); fi
if [ "$skip_micro" = 0 ] || selected "$typed_case"; then wanted_pools+=("typed $typed_pool"); fi
have_pools=0
if [ ${#wanted_pools[@]} = 0 ]; then
  :
elif command -v node >/dev/null; then
  [ -d "$root/automerge/tests/fixtures/gen/node_modules" ] ||
    "$root/automerge/tests/fixtures/gen/setup.sh" >/dev/null
  echo "== note pools: ${wanted_pools[*]}" >&2
  for kind in "${wanted_pools[@]}"; do
    read -r pool count <<<"$kind"
    if [ ! -f "$pools/$pool/manifest.tsv" ] ||
      [ "$(($(wc -l <"$pools/$pool/manifest.tsv") / 2))" != "$count" ]; then
      rm -rf "${pools:?}/$pool"
      node "$root/bench/note_pool.mjs" write "$pools/$pool" "$pool" "$count" 1
    fi
  done
  have_pools=1
else
  echo "no node: the CRDT rows are left out" >&2
fi

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
export_case "notes-$n1+snap-$n1 --history" "$runs" --history -- \
  --notes "$n1" --snapshots "$n1" --undecodable 4 --titles $((n1 / 4))
export_case "notes-$n20+snap-$n20 --history" "$big_runs" --history -- \
  --notes "$n20" --snapshots "$n20" --undecodable 4 --titles $((n20 / 4))
if [ "$have_pools" = 1 ]; then
  after_case=restic_rounds export_case "$one_change_case" "$big_runs" --history -- \
    --notes "$n20" --snapshots "$n20" --undecodable 4 --titles $((n20 / 4)) \
    --crdt 30 --crdt-pool "$pools/one-change"
  export_case "$typed_case" "$big_runs" --history -- \
    --notes "$n20" --snapshots "$n20" --undecodable 4 --titles $((n20 / 4)) \
    --crdt 60 --crdt-pool "$pools/typed"
fi
export_case "attachments-$natt-$att_total" "$big_runs" "" -- \
  --notes "$natt" --attachments "$natt" --attachment-total "$att_total" --large "$att_large" --note-bytes 200:800
export_case "same-title-$n10-one-folder" "$runs" "" -- \
  --notes "$n10" --folders 1 --titles 1 --trashed 0 --note-bytes 200:800
export_case "distinct-titles-$n10-one-folder" "$runs" "" -- \
  --notes "$n10" --folders 1 --titles 0 --trashed 0 --note-bytes 200:800
container_case "container-$ctr_total" "$big_runs" -- \
  --notes "$nctr" --attachments "$nctr" --attachment-total "$ctr_total" --large "$ctr_large" \
  --note-bytes 200:800
mem_case="memory-$nmem-attachments-$mem_total"
export_case "$mem_case" 1 "" -- \
  --notes "$nmem" --attachments "$nmem" --attachment-total "$mem_total" --large "$mem_large" --note-bytes 200:800

header=$(printf '%-34s|%7s|%9s|%8s|%6s|%9s|%8s|%8s|%8s|%s' case "files" "export s" "floor s" "ratio" \
  "per-file" "cpu s" "floor cpu" "RSS MiB" "load")

# Targets derived from the rows (a target whose rows were not run is left out).
checks=()
check() {
  [[ -n $2 && $2 != - ]] || return 0
  if le "$2" "$3"; then checks+=("met    $1: $2 (<= $3)"); else checks+=("MISSED $1: $2 (<= $3)"); fi
}
wall() { echo "${wall_of[$1]:-0}"; }
n1_case="notes-$n1+snap-$n1 --history"
n20_case="notes-$n20+snap-$n20 --history"
att_case="attachments-$natt-$att_total"
for target in "$n20_case|1.5" "$one_change_case|1.5" "$att_case|1.25"; do
  c=${target%|*}
  for row in "${rows[@]}"; do
    if [[ $row == "$(printf '%-34s' "$c")|"* ]]; then
      check "export / floor wall, $c" "$(cut -d'|' -f5 <<<"$row" | tr -d ' ')" "${target##*|}"
    fi
  done
done
check "scaling $n20_case / $n1_case" "$(ratio "$(wall "$n20_case")" "$(wall "$n1_case")")" 22
check "same title / distinct titles" \
  "$(ratio "$(wall "same-title-$n10-one-folder")" "$(wall "distinct-titles-$n10-one-folder")")" 1.5
if [ ${#restic_rows[@]} -gt 0 ]; then
  check "export / restic restore + syncfs, ${restic_rows[0]}" \
    "$(ratio "${restic_rows[1]}" "${restic_rows[2]}")" 1
fi
if [ ${#container_of[@]} -gt 0 ]; then
  check "container export s, ${container_of[0]} (<= directory + 1.2 x openssl dgst ${container_of[3]} s)" \
    "${container_of[1]}" "$(awk -v d="${container_of[2]}" -v h="${container_of[3]}" 'BEGIN { print d + 1.2 * h }')"
  check "container export s, ${container_of[0]}, medians (<= directory + 1.2 x openssl dgst ${container_of[6]} s)" \
    "${container_of[4]}" "$(awk -v d="${container_of[5]}" -v h="${container_of[6]}" 'BEGIN { print d + 1.2 * h }')"
fi
if [[ -n ${peak_of[$mem_case]:-} ]]; then
  mem_limit=$((64 + 2 * largest_of[$mem_case] / 1048576 + kdf_kib / 1024))
  check "peak RSS MiB, $mem_case (largest $((largest_of[$mem_case] / 1048576)) MiB)" \
    "$((peak_of[$mem_case] / 1024))" "$mem_limit"
fi

micro=()
# The reader on one core over a whole pool, in CPU time (best of 10 passes):
# "documents N changes N chars N bytes N us N chars/us X bytes/us X changes/us X".
# Measured once per pool, into pool_line[pool] (not in a subshell, which would forget it).
declare -A pool_line
pool_reader() {
  [[ -n ${pool_line[$1]:-} ]] || pool_line[$1]=$("$build/bench/kova_automerge_pool_bench" "$pools/$1" 10)
}
# A CRDT vault's export against its floor and against reading its documents on
# both cores: the reader's CPU time for the vault's document bytes at the pool's
# rate, over 2.
crdt_rows=()
crdt_row() {
  local name=$1 pool=$2 f docs bytes reading
  [[ -n ${wall_of[$name]:-} ]] || return 0
  pool_reader "$pool"
  read -r -a f <<<"${pool_line[$pool]}"
  read -r docs bytes _ _ <<<"${crdt_of[$name]}"
  reading=$(awk -v b="$bytes" -v r="${f[13]}" 'BEGIN { printf "%.2f", b / r / 1e6 / 2 }')
  crdt_rows+=("$(printf '%-34s export %s s, floor %s s (%sx), reading %s documents (%s MB) on 2 cores %s s (%sx); export / (floor + reading) %s' \
    "$name" "${wall_of[$name]}" "${floor_of[$name]}" "$(ratio "${wall_of[$name]}" "${floor_of[$name]}")" \
    "$docs" "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')" "$reading" \
    "$(ratio "${wall_of[$name]}" "$reading")" \
    "$(ratio "${wall_of[$name]}" "$(awk -v a="${floor_of[$name]}" -v b="$reading" 'BEGIN { print a + b }')")")")
}
if [ "$have_pools" = 1 ]; then
  crdt_row "$one_change_case" one-change
  crdt_row "$typed_case" typed
fi

if [ "$skip_micro" = 0 ]; then
  echo "== unlock (Argon2id) against the argon2 program" >&2
  unlock_out=$(RUNS=$runs "$root/bench/unlock.sh" "$build")
  echo "$unlock_out" >&2
  ours=$(awk '/argon2id_derive/ { print $2 }' <<<"$unlock_out")
  ref=$(awk '/argon2 \(CLI\)/ { print $3 }' <<<"$unlock_out")
  micro+=("$(printf '%-34s %10s s %10s s  ratio %s  (load %s)' "Argon2id in process vs argon2" \
    "$ours" "$ref" "$(ratio "$ours" "$ref")" "$(load)")")
  ours=$(awk '/^  kova-decrypt/ { print $2 }' <<<"$unlock_out")
  ref=$(awk '/argon2 \(process\)/ { print $3 }' <<<"$unlock_out")
  pairs=$(awk '/process ratio/ { print $3 }' <<<"$unlock_out")
  micro+=("$(printf '%-34s %10s s %10s s  ratio %s, median of pairs %s  (load %s)' \
    "unlock vs argon2 (256 MiB, t=3, p=4)" "$ours" "$ref" "$(ratio "$ours" "$ref")" "$pairs" "$(load)")")
  check "unlock (whole process, wrong password) / argon2 (whole process)" "$pairs" 1.05

  echo "== attachment decryption in memory against openssl speed" >&2
  # The whole blob opened in place in memory, as the export does after reading
  # it, against OpenSSL's own AEAD on blocks of the same size.
  ossl() {
    openssl speed -evp chacha20-poly1305 -bytes "$1" -seconds 2 2>/dev/null |
      awk '/^[Cc]ha[Cc]ha20-[Pp]oly1305/ { v = $NF; sub(/k$/, "", v); printf "%.0f", v / 1000 }'
  }
  for size in "16 20000" "1024 300" "65536 8"; do
    read -r kib rounds <<<"$size"
    att_mbs=$("$build/bench/kova_bench" attachment "$kib" "$rounds")
    ossl_mbs=$(ossl $((kib * 1024)))
    share=$(ratio "$att_mbs" "$ossl_mbs")
    micro+=("$(printf '%-34s %10s MB/s %7s MB/s  share %s  (load %s)' \
      "attachment decrypt, $kib KiB blobs" "$att_mbs" "$ossl_mbs" "$share" "$(load)")")
    if awk -v s="$share" 'BEGIN { exit !(s >= 0.70) }'; then mark="met   "; else mark=MISSED; fi
    checks+=("$mark attachment decrypt / openssl chacha20-poly1305, $kib KiB: $share (>= 0.70)")
  done

  echo "== container verification against openssl dgst -sha256" >&2
  cv_mib=2048
  [ "$quick" = 1 ] && cv_mib=256
  cv_out=$("$root/bench/container_verify.sh" "$cv_mib" "$runs")
  echo "$cv_out" >&2
  cv_ratio=$(awk '/kova \/ openssl:/ { r = $5; sub(/x,$/, "", r); print r }' <<<"$cv_out")
  micro+=("$(printf '%-34s %s  (load %s)' "container verify ($cv_mib MiB) vs openssl" \
    "$(grep 'kova / openssl' <<<"$cv_out" | sed 's/  */ /g')" "$(load)")")
  check "container verify / openssl dgst" "$cv_ratio" 1.2

  if [ -x "$root/bench/automerge.sh" ]; then
    echo "== Automerge reader" >&2
    cmake --build "$build" -j2 --target kova_automerge_text >/dev/null
    [ -d "$root/automerge/tests/fixtures/gen/node_modules" ] ||
      "$root/automerge/tests/fixtures/gen/setup.sh" >/dev/null
    am_out=$("$root/bench/automerge.sh" "$build" 2>&1)
    echo "$am_out" >&2
    # Rows: chars bytes kova_ms reference_ms speedup ...
    while read -r chars bytes kova_ms ref_ms speedup _; do
      micro+=("$(printf '%-34s %10s ms %10s ms  speedup %s  (load %s)' \
        "Automerge load+text, $chars chars" "$kova_ms" "$ref_ms" "$speedup" "$(load)")")
      x=${speedup%x}
      if awk -v s="$x" 'BEGIN { exit !(s >= 5) }'; then mark="met   "; else mark=MISSED; fi
      checks+=("$mark Automerge reader speedup over the reference, $chars chars: $speedup (>= 5x)")
    done < <(awk '$1 ~ /^[0-9]+$/ && NF >= 5' <<<"$am_out")
  fi

  if [ -x "$root/bench/note_memory.sh" ]; then
    echo "== Bounded work per note" >&2
    nm_out=$("$root/bench/note_memory.sh" "$build" 2>&1)
    echo "$nm_out" >&2
    while read -r line; do checks+=("$line"); done < <(grep -E '^(PASS|FAIL|MISS) ' <<<"$nm_out")
  fi

  if [ "$have_pools" = 1 ]; then
    echo "== Automerge reader on the note pools" >&2
    # One core, CPU time; the reader's figures before it was made faster, on this machine,
    # set the targets: 11.8 characters per microsecond on the one-change notes, 0.72 changes
    # per microsecond on the typed histories.
    for pool in one-change typed; do
      pool_reader "$pool"
      read -r -a f <<<"${pool_line[$pool]}"
      # documents N changes N chars N bytes N us N chars/us X bytes/us X changes/us X
      ref_ms=$(node "$root/bench/note_pool.mjs" time "$pools/$pool" 3 | sed -E 's/.*: ([0-9.]+) ms.*/\1/')
      ours_ms=$(awk -v us="${f[9]}" 'BEGIN { printf "%.1f", us / 1000 }')
      micro+=("$(printf '%-34s %10s ms %10s ms  speedup %s; %s chars/us, %s bytes/us, %s changes/us  (load %s)' \
        "Automerge pool $pool (${f[1]} docs)" "$ours_ms" "$ref_ms" "$(ratio "$ref_ms" "$ours_ms")x" \
        "${f[11]}" "${f[13]}" "${f[15]}" "$(load)")")
      case $pool in
        one-change) want=$(awk 'BEGIN { print 4 * 11.8 }') got=${f[11]} what="chars/us" ;;
        typed) want=$(awk 'BEGIN { print 3 * 0.72 }') got=${f[15]} what="changes/us" ;;
      esac
      if awk -v g="$got" -v w="$want" 'BEGIN { exit !(g >= w) }'; then mark="met   "; else mark=MISSED; fi
      checks+=("$mark Automerge reader, $pool pool: $got $what (>= $want)")
    done
  fi
fi
if [ ${#restic_rows[@]} -gt 0 ]; then
  micro+=("$(printf '%-34s export %s s, restic restore + syncfs %s s (restore alone %s s), ratio %s' \
    "restic, ${restic_rows[0]}" "${restic_rows[1]}" "${restic_rows[2]}" "${restic_rows[3]}" \
    "$(ratio "${restic_rows[1]}" "${restic_rows[2]}")")")
fi

echo
echo "Exports (best wall time of the runs; floor = same tree, exclusive creates, one syncfs before"
echo "the rename, no decryption; per-file = the floor with a file and a directory sync per file;"
echo "Argon2id $kdf_kib KiB, t=1, p=1; load = 1-minute load average at the start of the row)"
echo "$header"
printf '%s\n' "${rows[@]}"
if [ ${#crdt_rows[@]} -gt 0 ]; then
  echo
  echo "Vaults of CRDT notes against reading their documents"
  printf '%s\n' "${crdt_rows[@]}"
fi
if [ ${#micro[@]} -gt 0 ]; then
  echo
  echo "Primitives"
  printf '%s\n' "${micro[@]}"
fi
echo
echo "Targets"
printf '%s\n' "${checks[@]}"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
