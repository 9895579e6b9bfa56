#!/usr/bin/env bash
# Writes the seed inputs of the image-reader fuzz target into a corpus folder (scripts/fuzz calls it when the
# build's corpus is new).
#   driver_code/fuzz/seeds.sh BUILD-FOLDER CORPUS-FOLDER
set -euo pipefail
build=$(cd "${1:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
out=$(cd "${2:?usage: seeds.sh BUILD-FOLDER CORPUS-FOLDER}" && pwd)
# Seeds written by the test volume builder: a baseline, older versions, logical partitions, and a
# snapshot over two volumes.
work=$(mktemp -d "$build/fuzz-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/tests/fuzz/image_fuzz_seeds" "$work/volumes" "$out"
