#!/usr/bin/env bash
# Builds the log-reader fuzz target with clang's libFuzzer and runs it for a while.
#   appsvc/fuzz/run.sh BUILD-FOLDER [SECONDS]   (the folder of a finished build; default 20 seconds)
# The library's sources are compiled here with coverage (its internals are not exported); the libraries
# below it come from the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD-FOLDER [SECONDS]}" && pwd)
seconds=${2:-20}
out=$build/fuzz/appsvc
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/appsvc" -I"$top/core" -I"$top/platform/include" -I"$top/driver_code" -I"$top/disk" \
    -I"$top/disk/records" -I"$top/backup" -I"$top/filebak" -I"$top/outside/QorFat" -I"$top/outside/QorNtfs" \
    "$top/appsvc/fuzz/log_reader_fuzz.cpp" $(ls "$top"/appsvc/*.cpp | grep -v '_test\.cpp$') \
    -L"$build/bin" -l:QorImg.dll -l:QorDisk.dll -l:QorPub.dll -l:QorPlatform.dll -lz -Wl,-rpath,"$build/bin" \
    -o "$out/log_reader_fuzz"
# Seed: a log of two lines and a last line without its end.
[ -e "$out/corpus/seed-log" ] ||
    printf '\xff\xfe1\x00|\x00a\x00|\x00\r\x00\n\x002\x00|\x00\r\x00x\x00' >"$out/corpus/seed-log"
TOLVAN_MACHINE=/nonexistent "$out/log_reader_fuzz" -max_total_time="$seconds" -max_len=4096 \
    -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 15
