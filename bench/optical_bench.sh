#!/usr/bin/env bash
# QorCreateImage (through optical_driver.exe, mkisofs.exe and genisoimage) of a tree against genisoimage
# alone on the same tree, in one run.
# Usage: bench/optical_bench.sh [--build DIR] [--work DIR] [--mib N]   (default: 1024 MiB)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
work=/tmp/qor-optical-bench
mib=1024
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
driver=$build/bin/optical_driver.exe
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/tree/small"
# The tree: one file of a quarter of the size, 24 medium ones and 2,000 small ones.
head -c $(((mib << 20) / 4)) /dev/urandom >"$work/tree/big.bin"
for i in $(seq 1 24); do head -c $(((mib << 20) * 3 / 4 / 24)) /dev/urandom >"$work/tree/medium $i.bin"; done
for i in $(seq 1 2000); do head -c $((i % 4000 + 1)) /dev/urandom >"$work/tree/small/file $i.txt"; done
printf '[Machine]\nProgramFolder=%s\n' "$build/bin" >"$work/machine.ini"
sync

now() { date +%s.%N; }
t0=$(now)
TOLVAN_MACHINE=$work/machine.ini "$driver" create "$work/ours.iso" BENCH joliet "file=tree=Z:$work/tree" ";" \
    >"$work/ours.log"
t1=$(now)
genisoimage -quiet -follow-links -V BENCH -iso-level 2 -r -J -o "$work/peer.iso" -graft-points "tree=$work/tree"
t2=$(now)
grep -q "^create 1" "$work/ours.log" || { echo "QorCreateImage failed:"; cat "$work/ours.log"; exit 1; }
ours=$(echo "$t1 - $t0" | bc -l)
peer=$(echo "$t2 - $t1" | bc -l)
printf 'tree: %d MiB\nQorCreateImage: %.2f s (%s bytes)\ngenisoimage:    %.2f s (%s bytes)\nratio: %.2f\n' \
    "$mib" "$ours" "$(stat -c %s "$work/ours.iso")" "$peer" "$(stat -c %s "$work/peer.iso")" \
    "$(echo "$ours / $peer" | bc -l)"
