#!/usr/bin/env bash
# krvtool against the archivers a user would reach for, on the same files:
#   extract: `krvtool extract-all` of a KRV archive (4 KiB zlib sectors)
#            against `bsdtar -xf` of a zip made with `zip -6`;
#   create:  `krvtool create --compression 02` against
#            `7z a -tzip -mx=5 -mmt=on`.
# The 256 MiB of mixed files come from the benchmarks' data generator. Inputs
# and outputs live in one tmpfs folder; the peers alternate in each of three
# rounds, so that a load on the machine hits both alike; the figures are the
# medians. Every output is compared with the inputs byte for byte.
#
#   Benchmarks/cli-vs-peers.sh [BIN_FOLDER]   (default build-bench/bin)
#
# Goals: extract-all at most 0.5 times bsdtar's time, create at most 0.6
# times 7z's. Exit status 1 when a tool fails or an output differs.
set -euo pipefail

bin=$(cd "${1:-build-bench/bin}" && pwd)
rounds=${CLI_VS_PEERS_ROUNDS:-3}
# KRVTOOL runs another build of krvtool against the same peers.
krvtool=${KRVTOOL:-$bin/krvtool}
for tool in "$krvtool" "$bin/bench_data_files"; do
  [ -x "$tool" ] || { echo "cli-vs-peers: $tool is missing (build with VARNHOLT_BENCH=ON)" >&2; exit 1; }
done
for tool in bsdtar zip 7z; do
  command -v "$tool" >/dev/null || { echo "cli-vs-peers: $tool is missing (scripts/install-deps bench)" >&2; exit 1; }
done

# tmpfs, so that neither side waits for a disk.
base=/dev/shm
[ "$(stat -f -c %T "$base" 2>/dev/null)" = tmpfs ] || base=${XDG_RUNTIME_DIR:-/tmp}
work=$(mktemp -d "$base/cli-vs-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "cli-vs-peers: load before: $(uptime)"
count=$("$bin/bench_data_files" in)
members=()
for f in in/data/*.bin; do
  members+=("$f=data\\${f##*/}")
done
(cd in && zip -q -6 -r ../peer.zip data)
echo "cli-vs-peers: $count files, $(du -sb in | cut -f1) bytes, in $work"

# Runs a command, appending "real user system" seconds to the file named
# first (the shell's own timer: real time and the CPU time of the command).
timed() {
  local out=$1
  shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>/dev/null; } 2>>"$out" || return 1
}

same() {
  diff -r -q in "$1" >/dev/null || { echo "cli-vs-peers: $2 differs from the inputs" >&2; exit 1; }
}

for ((round = 1; round <= rounds; ++round)); do
  rm -f krv.krv 7z.zip
  timed create-krvtool "$krvtool" create krv.krv --sector-shift 3 --compression 02 "${members[@]}" ||
    { echo "cli-vs-peers: krvtool create failed" >&2; exit 1; }
  (cd in && timed ../create-7z 7z a -tzip -mx=5 -mmt=on ../7z.zip data) ||
    { echo "cli-vs-peers: 7z failed" >&2; exit 1; }

  rm -rf out-krvtool out-bsdtar
  mkdir out-bsdtar
  timed extract-krvtool "$krvtool" extract-all krv.krv out-krvtool ||
    { echo "cli-vs-peers: krvtool extract-all failed" >&2; exit 1; }
  timed extract-bsdtar bsdtar -xf peer.zip -C out-bsdtar ||
    { echo "cli-vs-peers: bsdtar failed" >&2; exit 1; }
  same out-krvtool "krvtool extract-all's output"
  same out-bsdtar "bsdtar's output"
done
# 7z's archive holds the same files.
rm -rf out-7z && mkdir out-7z && bsdtar -xf 7z.zip -C out-7z && same out-7z "7z's archive"

# The median of a column (1 real, 2+3 cpu) over the rounds.
median_real() { sort -n -k1,1 "$1" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
median_cores() { awk '{ print ($2 + $3) / ($1 > 0 ? $1 : 1) }' "$1" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] }'; }

report() {
  local what=$1 ours=$2 peer=$3 peername=$4 goal=$5
  awk -v what="$what" -v a="$(median_real "$ours")" -v b="$(median_real "$peer")" -v peer="$peername" \
    -v ca="$(median_cores "$ours")" -v cb="$(median_cores "$peer")" -v goal="$goal" 'BEGIN {
      ratio = a / b
      printf "cli-vs-peers: %-11s krvtool %.3f s (%s cores)  %s %.3f s (%s cores)  ratio %.2f  goal <= %s %s\n",
        what, a, ca, peer, b, cb, ratio, goal, ratio <= goal ? "met" : "NOT met"
    }'
}
echo "cli-vs-peers: medians of $rounds rounds, $(nproc) processors; archive $(stat -c %s krv.krv) bytes, zip -6 $(stat -c %s peer.zip) bytes, 7z $(stat -c %s 7z.zip) bytes"
report extract-all extract-krvtool extract-bsdtar bsdtar 0.5
report create create-krvtool create-7z 7z 0.6
echo "cli-vs-peers: load after: $(uptime)"
