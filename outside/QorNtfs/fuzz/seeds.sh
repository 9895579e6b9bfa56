#!/usr/bin/env bash
# Writes the seed inputs of the NTFS fuzz target into a corpus folder (scripts/fuzz calls it when the
# build's corpus is new).
#   outside/QorNtfs/fuzz/seeds.sh BUILD-FOLDER CORPUS-FOLDER
set -euo pipefail
build=$(cd "${1:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
out=$(cd "${2:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
work=$(mktemp -d "$build/fuzz-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Seeds: small volumes (512-byte clusters; 4 KiB sectors) with a pagefile and a hibernation file, as the
# sectors that hold something, less the contents of $LogFile and $UpCase, which the reader never reads.
for opts in "-c 512" "-s 4096 -c 4096"; do
    seed=$out/seed${opts// /}
    img=$work/seed.img
    rm -f "$img"
    truncate -s 4M "$img"
    mkntfs -F -q -f $opts -L FUZZ "$img" >/dev/null 2>&1
    head -c 40000 /dev/zero >"$work/payload"
    ntfscp -f "$img" "$work/payload" pagefile.sys >/dev/null 2>&1
    head -c 9000 /dev/zero >"$work/payload"
    ntfscp -f "$img" "$work/payload" hiberfil.sys >/dev/null 2>&1
    skip=$(for f in '$LogFile' '$UpCase'; do ntfsinfo -f -v -F "$f" "$img" 2>/dev/null; done |
        awk '/Runlist:/ {on = 1; next} on && $1 ~ /^0x/ {print $2, $3; next} {on = 0}')
    python3 - "$img" "$seed" "$skip" <<'PY'
import struct, sys
image, seed, skip = sys.argv[1], sys.argv[2], sys.argv[3].split()
data = open(image, 'rb').read()
sectors = len(data) // 512
boot = data[:512]
cluster = struct.unpack_from('<H', boot, 11)[0] * boot[13]
left_out = set()
for lcn, count in zip(skip[0::2], skip[1::2]):
    first = int(lcn, 16) * cluster // 512
    left_out.update(range(first, first + int(count, 16) * cluster // 512))
out = bytearray(struct.pack('<I', sectors - 1))
for s in range(sectors):
    chunk = data[s * 512:(s + 1) * 512]
    if s not in left_out and any(chunk):
        out += struct.pack('<I', s) + chunk
open(seed, 'wb').write(bytes(out))
PY
    rm -f "$img" "$work/payload"
done
