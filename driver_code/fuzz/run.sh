#!/usr/bin/env bash
# Builds the image-reader fuzz target with clang's libFuzzer and runs it for a while.
#   driver_code/fuzz/run.sh BUILD-FOLDER [SECONDS]   (the folder of a finished build; default 20 seconds)
# The reader's sources are compiled here with coverage; the rest comes from the build's libraries. The
# seeds are written by the test volume builder.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
out=$build/fuzz/image
mkdir -p "$out/corpus"
includes=(-I"$top/driver_code" -I"$top/imgformat" -I"$top/disk" -I"$top/core" -I"$top/platform/include")
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined "${includes[@]}" \
    "$top/driver_code/fuzz/image_fuzz.cpp" "$top/driver_code/image.cpp" "$top/driver_code/image_init.cpp" \
    "$top/driver_code/image_misc.cpp" "$top/imgformat/vyx_codec.cpp" \
    -L"$build/bin" -l:QorDisk.dll -l:QorPub.dll -l:QorPlatform.dll -lz -ldeflate -Wl,-rpath,"$build/bin" \
    -o "$out/image_fuzz"
if [ ! -e "$out/corpus/seed-baseline" ]; then
    clang++ -std=c++20 -O1 "${includes[@]}" "$top/driver_code/fuzz/seeds.cpp" -lz -o "$out/seeds"
    "$out/seeds" "$out/seed-work" "$out/corpus"
fi
rm -rf "$out/work" # the volume folders of earlier runs
TOLVAN_MACHINE=/nonexistent "$out/image_fuzz" -max_total_time="$seconds" -max_len=300000 -rss_limit_mb=2048 \
    -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
