#!/bin/sh
# Runs a test program with a program folder of its own: a fresh temporary folder holding links to the
# built files of the program folder (its folders become folders of links, so a test may remove or add
# files there), named by a machine description that TOLVAN_MACHINE points at (and by
# QOR_TEST_PROGRAM_FOLDER, which the test kit's virtual PCs keep). The folder goes when the test ends.
#   program-folder.sh BUILT-PROGRAM-FOLDER TEST-PROGRAM [ARGUMENTS...]
set -u
bin=$(cd "$1" && pwd) || exit 1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qorprog-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir "$work/programs"
for f in "$bin"/*; do
    case ${f##*/} in
    Trace | Dump | log | Settings.ini | machine.ini | registry.ini) ;; # what a run writes, never shared
    *) if [ -d "$f" ]; then cp -rs "$f" "$work/programs/"; else ln -s "$f" "$work/programs/"; fi ;;
    esac
done
printf '[Machine]\nProgramFolder=%s\n' "$work/programs" >"$work/machine.ini"
TOLVAN_MACHINE=$work/machine.ini QOR_TEST_PROGRAM_FOLDER=$work/programs "$@"
