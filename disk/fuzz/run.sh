#!/usr/bin/env bash
# Builds the partition-table fuzz target with clang's libFuzzer and runs it for a while.
#   disk/fuzz/run.sh BUILD-FOLDER [SECONDS]   (the folder of a finished build; default 20 seconds)
# The disk model's sources are compiled here with coverage (its internals are not exported); the
# libraries below it come from the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
out=$build/fuzz/table
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/disk" -I"$top/disk/records" -I"$top/core" -I"$top/platform/include" -I"$top/outside/QorFat" \
    -I"$top/outside/QorNtfs" \
    "$top/disk/fuzz/table_fuzz.cpp" $(ls "$top"/disk/*.cpp | grep -v '_test\.cpp$') \
    -L"$build/bin" -l:QorFat.dll -l:QorNtfs.dll -l:QorPub.dll -l:QorPlatform.dll -Wl,-rpath,"$build/bin" \
    -o "$out/table_fuzz"
# Seeds: an MBR with a primary and an extended partition whose chain has two logicals.
seed() {
    python3 - "$1" <<'PY'
import struct, sys
def entry(boot, typ, rel, cnt): return struct.pack('<B3sB3sII', boot, b'\xfe\xff\xff', typ, b'\xfe\xff\xff', rel, cnt)
def table(entries):
    s = bytearray(512)
    for i, e in enumerate(entries): s[446 + 16 * i:462 + 16 * i] = e
    s[510:512] = b'\x55\xaa'
    return bytes(s)
mbr = table([entry(0x80, 0x0c, 2048, 81920), entry(0, 6, 83968, 16384), entry(0, 0x0f, 100352, 36864)])
ebr1 = table([entry(0, 7, 2048, 16384), entry(0, 5, 18432, 18432)])
ebr2 = table([entry(0, 7, 2048, 16384)])
data = bytes([0]) + struct.pack('<I', 147456)
for s, b in ((0, mbr), (100352, ebr1), (118784, ebr2)): data += struct.pack('<I', s) + b
open(sys.argv[1], 'wb').write(data)
PY
}
[ -e "$out/corpus/seed-mbr" ] || seed "$out/corpus/seed-mbr"
TOLVAN_MACHINE=/nonexistent "$out/table_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$out/corpus" 2>&1 | tail -n 15
