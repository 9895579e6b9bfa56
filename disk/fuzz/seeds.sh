#!/usr/bin/env bash
# Writes the seed inputs of the partition-table fuzz target into a corpus folder (scripts/fuzz calls it when the
# build's corpus is new).
#   disk/fuzz/seeds.sh BUILD-FOLDER CORPUS-FOLDER
set -euo pipefail
build=$(cd "${1:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
out=$(cd "${2:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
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
seed "$out/seed-mbr"
