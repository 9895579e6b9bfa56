#!/usr/bin/env bash
# Writes the seed inputs of the FAT fuzz target into a corpus folder (scripts/fuzz calls it when the
# build's corpus is new).
#   outside/QorFat/fuzz/seeds.sh BUILD-FOLDER CORPUS-FOLDER
set -euo pipefail
build=$(cd "${1:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
out=$(cd "${2:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
work=$(mktemp -d "$build/fuzz-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Seeds: small FAT16 and FAT32 volumes with folders, a long name and a pagefile, cut after their data.
export MTOOLS_SKIP_CHECK=1
for sizes in "16 20" "32 34"; do
    set -- $sizes
    seed=$out/seed-fat$1
    img=$work/seed.img
    rm -f "$img"
    truncate -s "${2}M" "$img"
    mkfs.fat -F "$1" -f 1 "$img" >/dev/null
    head -c 3000 /dev/urandom >"$work/payload"
    mmd -i "$img" ::/a ::/a/b
    mcopy -i "$img" "$work/payload" ::/pagefile.sys
    mcopy -i "$img" "$work/payload" ::/a/b/c.txt
    mcopy -i "$img" "$work/payload" "::/a long name here.txt"
    python3 - "$img" "$seed" "$2" <<'PY'
import sys
image, seed, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
units = mib * 16
data = open(image, 'rb').read()[:800 * 1024].rstrip(b'\0')
open(seed, 'wb').write(bytes([units & 255, units >> 8]) + data)
PY
    rm -f "$img" "$work/payload"
done
