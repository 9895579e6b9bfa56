#!/usr/bin/env bash
# Builds the qorfatfs engine's fuzz target with clang's libFuzzer and runs it for a while.
#   outside/QorFat/qorfatfs/fuzz/run.sh BUILD-FOLDER [SECONDS]   (default 20 seconds)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
out=$build/fuzz/fatfs
mkdir -p "$out/corpus"
src=$top/outside/QorFat/qorfatfs
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "$src/fuzz/fatfs_fuzz.cpp" "$src/fatfs.cpp" -o "$out/fatfs_fuzz"
# Seeds: small FAT16 and FAT32 volumes with folders and long names, cut after their data.
export MTOOLS_SKIP_CHECK=1
for sizes in "16 20" "32 34"; do
    set -- $sizes
    seed=$out/corpus/seed-fat$1
    [ -e "$seed" ] && continue
    img=$out/seed.img
    rm -f "$img"
    truncate -s "${2}M" "$img"
    mkfs.fat -F "$1" -f 1 "$img" >/dev/null
    head -c 3000 /dev/urandom >"$out/payload"
    mmd -i "$img" ::/a ::/a/b
    mcopy -i "$img" "$out/payload" ::/pagefile.sys
    mcopy -i "$img" "$out/payload" ::/a/b/c.txt
    mcopy -i "$img" "$out/payload" "::/a long name here.txt"
    python3 - "$img" "$seed" "$2" <<'PY'
import sys
image, seed, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
units = mib * 16
data = open(image, 'rb').read()[:800 * 1024].rstrip(b'\0')
open(seed, 'wb').write(bytes([units & 255, units >> 8]) + data)
PY
    rm -f "$img" "$out/payload"
done
"$out/fatfs_fuzz" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=4096 -print_final_stats=1 \
    "$out/corpus" 2>&1 | tail -n 15
