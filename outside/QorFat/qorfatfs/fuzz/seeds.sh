#!/usr/bin/env bash
# Writes the seed inputs of the qorfatfs engine's fuzz target into a corpus folder: the same small FAT16
# and FAT32 volumes as the FAT library's target, in the same input form.
#   outside/QorFat/qorfatfs/fuzz/seeds.sh BUILD-FOLDER CORPUS-FOLDER
exec "$(dirname "$0")/../../fuzz/seeds.sh" "$@"
