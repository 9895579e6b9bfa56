#!/usr/bin/env bash
# Builds the FAT parsers' fuzz target with clang's libFuzzer and runs it for a while.
#   outside/QorFat/fuzz/run.sh BUILD-FOLDER [SECONDS]   (the folder of a finished build; default 20 seconds)
# QorFat's sources are compiled here with coverage; the run lists and the platform come from the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
out=$build/fuzz/fat
mkdir -p "$out/corpus"
src=$top/outside/QorFat
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/disk" -I"$top/disk/records" -I"$top/core" -I"$top/platform/include" -I"$src" \
    "$src/fuzz/fat_fuzz.cpp" "$src/QorFat.cpp" "$src/fat_volume.cpp" "$src/fat_format.cpp" "$src/fat_copy.cpp" \
    -L"$build/bin" -l:QorPub.dll -l:QorPlatform.dll -Wl,-rpath,"$build/bin" \
    -o "$out/fat_fuzz"
# Seeds: small FAT16 and FAT32 volumes with folders, a long name and a pagefile, cut after their data.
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
TOLVAN_MACHINE=/nonexistent "$out/fat_fuzz" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=4096 \
    -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
