#!/usr/bin/env bash
# Builds the NTFS parsers' fuzz target with clang's libFuzzer and runs it for a while.
#   outside/QorNtfs/fuzz/run.sh BUILD-FOLDER [SECONDS]   (the folder of a finished build; default 20 seconds)
# QorNtfs's reader is compiled here with coverage; the run lists and the platform come from the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
out=$build/fuzz/ntfs
mkdir -p "$out/corpus"
src=$top/outside/QorNtfs
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/disk" -I"$top/disk/records" -I"$top/core" -I"$top/platform/include" -I"$src" \
    "$src/fuzz/ntfs_fuzz.cpp" "$src/QorNtfs.cpp" "$src/ntfs_volume.cpp" \
    -L"$build/bin" -l:QorPub.dll -l:QorPlatform.dll -Wl,-rpath,"$build/bin" \
    -o "$out/ntfs_fuzz"
# Seeds: small volumes (512-byte clusters; 4 KiB sectors) with a pagefile and a hibernation file, as the
# sectors that hold something, less the contents of $LogFile and $UpCase, which the reader never reads.
for opts in "-c 512" "-s 4096 -c 4096"; do
    seed=$out/corpus/seed${opts// /}
    [ -e "$seed" ] && continue
    img=$out/seed.img
    rm -f "$img"
    truncate -s 4M "$img"
    mkntfs -F -q -f $opts -L FUZZ "$img" >/dev/null 2>&1
    head -c 40000 /dev/zero >"$out/payload"
    ntfscp -f "$img" "$out/payload" pagefile.sys >/dev/null 2>&1
    head -c 9000 /dev/zero >"$out/payload"
    ntfscp -f "$img" "$out/payload" hiberfil.sys >/dev/null 2>&1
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
    rm -f "$img" "$out/payload"
done
TOLVAN_MACHINE=/nonexistent "$out/ntfs_fuzz" -max_total_time="$seconds" -max_len=524288 -rss_limit_mb=4096 \
    -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
