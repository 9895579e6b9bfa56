#!/usr/bin/env bash
# Writing a tree onto a FAT32 image through qorfatfs against mcopy of the same tree onto a twin image,
# in one run. Needs /dev/fuse (run as root or with fusermount3).
# Usage: bench/qorfatfs_bench.sh [--build DIR] [--work DIR] [--files N] [--big MIB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
work=/tmp/qor-fatfs-bench
files=2000
big=64
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --big) big=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
server=$build/bin/qorfatfs
[ -x "$server" ] || { echo "no $server: build first" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/tree/Some Long Folder Name" "$work/mnt"
# The tree: many small files with long names, 100 to a folder, a few medium ones, one big one.
for i in $(seq 1 "$files"); do
    dir="$work/tree/small folder $((i / 100))"
    mkdir -p "$dir"
    head -c $((i % 7000 + 1)) /dev/urandom >"$dir/a small file $i.txt"
done
for i in $(seq 1 20); do head -c $((i * 200000)) /dev/urandom >"$work/tree/Some Long Folder Name/medium $i.bin"; done
head -c $((big << 20)) /dev/urandom >"$work/tree/big.bin"
bytes=$(du -sb "$work/tree" | cut -f1)
for img in ours peer; do mkfs.fat -F 32 -C "$work/$img.img" $(((bytes / 1024) * 2 + 200000)) >/dev/null; done
sync

now() { date +%s.%N; }
t0=$(now)
"$server" -f "$work/ours.img" "$work/mnt" &
pid=$!
until mountpoint -q "$work/mnt"; do sleep 0.01; done
cp -r "$work/tree/." "$work/mnt/"
fusermount3 -u "$work/mnt"
wait "$pid"
t1=$(now)
mcopy -s -i "$work/peer.img" "$work/tree/"* ::/
sync -f "$work/peer.img" 2>/dev/null || sync
t2=$(now)
fsck.fat -n "$work/ours.img" >/dev/null
fsck.fat -n "$work/peer.img" >/dev/null
awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$((files + 21))" -v bytes="$bytes" 'BEGIN {
    printf "tree: %d files, %d bytes\n", n, bytes
    printf "qorfatfs (mount, cp -r, unmount): %.2f s\n", b - a
    printf "mcopy -s:                         %.2f s\n", c - b
    printf "ratio qorfatfs / mcopy:           %.2f\n", (b - a) / (c - b) }'
rm -rf "$work"
