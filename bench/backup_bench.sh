#!/usr/bin/env bash
# Backup benchmark: our baseline backup, an incremental after changing 1% of the files, the read-back of
# the snapshot, its restore onto a partition and its validation, side by side with partclone.ntfs | pigz
# and ntfsclone | pigz and with the unit codec alone on four threads, in one run on one 2 GiB NTFS disk
# image with a realistic mix of data. See bench/README.md.
#
# Usage: bench/backup_bench.sh [--build DIR] [--work DIR] [--level N] [--keep] [--reuse] [--cold]
#                              [--peers-only] [--no-verify]
# The steps are functions run through step(); shellcheck cannot see those calls.
# shellcheck disable=SC2317
set -euo pipefail
export LC_ALL=C
export PATH="$PATH:/usr/sbin:/sbin"

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
work=/tmp/qor-backup-bench
level=1        # our compression level: 1 deflates at zlib level 2, as the peers' -2
keep=0         # keep the work folder (image and outputs)
reuse=0        # reuse the image of an earlier --keep run
cold=0         # drop the page cache before every timed step
ours=1         # run our part (the test driver)
verify=1       # check our read-back against the source's files
disk_mib=2048  # the disk image
part_start=2048 # the partition's first sector

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; }
die() { echo "backup_bench: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$(cd "${2:?}" && pwd); shift 2 ;;
        --work) work=${2:?}; shift 2 ;;
        --level) level=${2:?}; shift 2 ;;
        --keep) keep=1; shift ;;
        --reuse) reuse=1; keep=1; shift ;;
        --cold) cold=1; shift ;;
        --peers-only) ours=0; shift ;;
        --no-verify) verify=0; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done

[ "$(id -u)" -eq 0 ] || die "run as root: the image is built through a loop device and an ntfs-3g (FUSE) mount"

# ---- the peers and tools ----

need=()
for p in partclone:partclone.ntfs pigz:pigz ntfs-3g:mkntfs ntfs-3g:ntfsclone ntfs-3g:ntfs-3g fdisk:sfdisk \
         util-linux:losetup gzip:gzip; do
    command -v "${p#*:}" >/dev/null 2>&1 || need+=("${p%%:*}")
done
if [ ${#need[@]} -gt 0 ]; then
    mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
    echo "Installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
[ -e /dev/fuse ] || die "/dev/fuse is missing: ntfs-3g cannot mount the image"

mkdir -p "$work"
work=$(cd "$work" && pwd)
img=$work/disk.img
target=$work/target.img # the disk restored onto
mnt=$work/mnt
out=$work/out
log=$work/bench.log
loop=""
target_loop=""
mkdir -p "$mnt"

cleanup() {
    set +e
    mountpoint -q "$mnt" 2>/dev/null && { fusermount -u "$mnt" 2>/dev/null || umount "$mnt"; }
    mountpoint -q "$work/check" 2>/dev/null && { fusermount -u "$work/check" 2>/dev/null || umount "$work/check"; }
    [ -n "$loop" ] && losetup -d "$loop"
    [ -n "$target_loop" ] && losetup -d "$target_loop"
    if [ "$keep" -eq 0 ]; then
        rm -rf "$img" "$target" "$out" "$log" "$work/logs" "$work/partclone.log" "$work"/*.md5 "$work/results.txt" \
            "$work/pc" "$work"/ours-*.out "$work/app" "$work/drive-c" "$work/drive-d" "$work/drive-e" \
            "$work/codec_limit.out"
        rmdir "$mnt" "$work/check" "$work" 2>/dev/null
    fi
}
trap cleanup EXIT

mount_ntfs() { ntfs-3g -o "${3:-rw},silent" "$1" "$2" || die "ntfs-3g cannot mount $1"; }
unmount() { sync; fusermount -u "$1" 2>/dev/null || umount "$1"; }

# Pseudo-random bytes: byte count, seed. Deterministic (AES-CTR of zeros), /dev/urandom without openssl.
random_bytes() {
    if command -v openssl >/dev/null 2>&1; then
        dd if=<(openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:$2" </dev/zero 2>/dev/null) bs=64K \
            count="$1" iflag=fullblock,count_bytes status=none
    else
        dd if=/dev/urandom bs=64K count="$1" iflag=fullblock,count_bytes status=none
    fi
}

# ---- the image ----

part_sectors=$(((disk_mib << 11) - part_start))

# Copies a tree into a folder of the volume (what NTFS cannot hold, such as owners, is dropped): the
# folder, then tar's arguments.
copy_tree() {
    local to=$1
    shift
    tar -cf - "$@" 2>/dev/null | tar -C "$to" -xf - --no-same-owner --no-same-permissions 2>>"$log" || true
}

# Fills the mounted volume: text and source trees, already-compressed files, zeros and random data.
fill() {
    local m=$1 i
    for i in 1 2; do
        mkdir -p "$m/text$i" "$m/packed$i"
        copy_tree "$m/text$i" -C /usr/share doc
        copy_tree "$m/text$i" -C /usr include
        find /usr/share -type f \( -name '*.gz' -o -name '*.png' -o -name '*.xz' -o -name '*.bz2' -o \
            -name '*.jpg' \) -print0 2>/dev/null >"$work/packed.list"
        copy_tree "$m/packed$i" --null -T "$work/packed.list"
    done
    rm -f "$work/packed.list"
    mkdir -p "$m/zeros" "$m/random"
    dd if=/dev/zero of="$m/zeros/preallocated.vhd" bs=1M count=192 status=none
    for i in $(seq 1 64); do dd if=/dev/zero of="$m/zeros/empty$i.dat" bs=64K count=16 status=none; done
    random_bytes $((160 << 20)) "qor-bench-1" >"$m/random/archive.bin"
    for i in $(seq 1 32); do random_bytes $((1 << 20)) "qor-bench-r$i" >"$m/random/key$i.bin"; done
    [ "$(find "$m/text1" -type f | head -1000 | wc -l)" -ge 1000 ] || die "copying the text trees failed (see $log)"
}

# The partition of the disk image as a block device, for mkntfs, the mounts and the peers.
attach_loop() {
    loop=$(losetup --find --show --offset $((part_start * 512)) --sizelimit $((part_sectors * 512)) "$img") ||
        die "no loop device: the peers read the partition as a device"
}

build_image() {
    echo "Building the ${disk_mib} MiB NTFS disk image in $img ..."
    [ -n "$loop" ] && losetup -d "$loop"
    loop=""
    rm -f "$img"
    truncate -s "${disk_mib}M" "$img"
    printf 'label: dos\nlabel-id: 0x5157BE01\nstart=%d, size=%d, type=7, bootable\n' "$part_start" "$part_sectors" |
        sfdisk -q --no-reread --no-tell-kernel "$img" >/dev/null
    attach_loop
    mkntfs -q -Q -F -s 512 -p "$part_start" -H 255 -S 63 -L BENCH "$loop" >>"$log" 2>&1 || die "mkntfs failed"
    mount_ntfs "$loop" "$mnt"
    fill "$mnt"
    unmount "$mnt"
}

: >"$log"
if [ "$reuse" -eq 1 ] && [ -f "$img" ]; then
    attach_loop
    if ntfsinfo -m "$loop" >/dev/null 2>&1; then echo "Reusing $img"; else build_image; fi
else
    build_image
fi
mount_ntfs "$loop" "$mnt" ro
used=$(df -B1 --output=used "$mnt" | tail -1 | tr -d ' ')
files=$(find "$mnt" -type f | wc -l)
unmount "$mnt"
echo "Volume: $((part_sectors / 2048)) MiB, $((used >> 20)) MiB used in $files files"

# ---- timing ----

declare -A secs bytes status
order=()

# Before every timed step: the page cache dropped (--cold), or else the steps' inputs (the disk image,
# our volumes, the peers' images) read into it, so that what other steps wrote has not pushed them out.
drop_caches() {
    sync
    if [ "$cold" -eq 1 ]; then
        echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || die "--cold: cannot drop the page cache"
    else
        cat "$img" "$out"/ours/*.vyx "$out"/*.gz >/dev/null 2>&1 || true
    fi
}

# Runs a step: name, the output file or folder whose size is reported, then the command.
step() {
    local name=$1 result=$2 t0 t1 steplog
    shift 2
    order+=("$name")
    steplog=$work/logs/$(printf '%s' "$name" | tr -cs 'a-z0-9' '-').log
    drop_caches
    echo "  $name ..."
    t0=$(date +%s%N)
    if "$@" >"$steplog" 2>&1; then
        t1=$(date +%s%N)
        secs[$name]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        bytes[$name]=""
        [ -n "$result" ] && bytes[$name]=$(du -sb --apparent-size "$result" 2>/dev/null | cut -f1)
        status[$name]=ok
    else
        status[$name]=failed
        echo "    FAILED (see $steplog)"
        tail -5 "$steplog" | sed 's/^/    | /'
    fi
}

# A step that cannot run because an earlier one failed.
skip() {
    order+=("$1")
    status[$1]="skipped ($2)"
    echo "  $1: skipped ($2)"
}

# ---- the peers ----

peer_partclone() {
    partclone.ntfs -c -q -L "$work/partclone.log" -s "$loop" -o - | pigz -p 4 -2 >"$out/partclone.pcl.gz"
}
peer_ntfsclone() { ntfsclone --save-image -q -o - "$loop" | pigz -p 4 -2 >"$out/ntfsclone.img.gz"; }
restore_partclone() {
    rm -f "$out/partclone.raw"
    : >"$out/partclone.raw" # partclone -O sometimes fails to create it (ENOENT) but overwrites a file
    pigz -dc -p 4 "$out/partclone.pcl.gz" |
        partclone.ntfs -r -q -C -L "$work/partclone.log" -s - -O "$out/partclone.raw"
}
restore_ntfsclone() {
    rm -f "$out/ntfsclone.raw"
    pigz -dc -p 4 "$out/ntfsclone.img.gz" | ntfsclone --restore-image -q -O "$out/ntfsclone.raw" -
}

# The target disk: the source's partition table on an empty disk image of the same size.
make_target() {
    rm -f "$target"
    truncate -s "${disk_mib}M" "$target"
    printf 'label: dos\nlabel-id: 0x5157BE02\nstart=%d, size=%d, type=7\n' "$part_start" "$part_sectors" |
        sfdisk -q --no-reread --no-tell-kernel "$target" >/dev/null
}
restore_partclone_part() {
    target_loop=$(losetup --find --show --offset $((part_start * 512)) --sizelimit $((part_sectors * 512)) \
        "$target") || return 1
    local rc=0
    pigz -dc -p 4 "$out/partclone.pcl.gz" | partclone.ntfs -r -q -L "$work/partclone.log" -s - -o "$target_loop" ||
        rc=1
    sync
    losetup -d "$target_loop"
    target_loop=""
    return "$rc"
}
check_partclone() { pigz -dc -p 4 "$out/partclone.pcl.gz" | partclone.chkimg -B -L "$work/partclone.log" -s -; }

# ---- ours, through the test driver ----

driver=$build/bin/bak_driver.exe

machine=$work/pc/machine.ini # the state files (registry, letters) go beside it
ours_first=""

# The virtual PC the driver sees: disk 0 is the image, D: its partition, C: a plain system folder.
write_machine() {
    # C: holds the system folder, where a restore writes the scripts it gives diskpart.
    mkdir -p "$work/pc" "$work/drive-c/Windows/System32" "$work/drive-d" "$work/drive-e" "$work/app"
    cat >"$machine" <<EOF
; The benchmark's virtual PC (bench/backup_bench.sh).
[Disks]
PhysicalDrive0=$img
PhysicalDrive0.BusType=SATA
PhysicalDrive0.Model=QOR BENCH DISK
PhysicalDrive1=$target
PhysicalDrive1.BusType=SATA
PhysicalDrive1.Model=QOR BENCH TARGET

[Drives]
C=fixed
C.Folder=$work/drive-c
C.System=1
D=fixed
D.Disk=0
D.Partition=1
D.Folder=$work/drive-d
E=fixed
E.Disk=1
E.Partition=1
E.Folder=$work/drive-e
EOF
}

driver_run() {
    if [ ! -x "$driver" ]; then
        echo "our backup: the test driver $driver is not built (tests/tools/bak_driver)" >&2
        return 1
    fi
    TOLVAN_MACHINE=$machine "$driver" "$@" --app "$work/app" --quiet
}

# A snapshot of D: into the storage folder: kind (baseline, incremental), folder.
ours_backup() {
    local answer=$work/ours-$1.out
    mkdir -p "$2"
    local rc=0
    driver_run backup --folder "$2" --select D --type "$1" --level "$level" >"$answer" 2>&1 || rc=$?
    cat "$answer"
    [ "$rc" -eq 0 ] || return 1
    ours_first=$(sed -n 's/^FIRST_VOLUME: //p' "$answer")
    [ -n "$ours_first" ] && ! grep -q '^RESULT: -1' "$answer"
}

# The whole partition of the last snapshot into a raw file: folder, file.
ours_read() {
    rm -f "$2"
    driver_run read --folder "$1" --snapshot "$ours_first" --start "$part_start" --out "$2"
}

# The last snapshot's partition restored by sector onto E: (the target disk's partition).
ours_restore() {
    driver_run restore --folder "$1" --snapshot "$ours_first" --start "$part_start" --to E --by-sector 1 \
        --wait 0
}
# Every stored sector of the last snapshot read and checked.
ours_validate() { driver_run validate --folder "$1" --snapshot "$ours_first"; }

# The unit codec alone on the baseline's units, on four threads: the time it prints.
codec_bin=""
for c in "$build/tests/codec_limit"; do [ -x "$c" ] && codec_bin=$c && break; done
codec_limit() {
    [ -n "$codec_bin" ] || { echo "codec_limit is not built (bench/codec_limit.cpp)" >&2; return 1; }
    local zlevel
    zlevel=$(case $level in 0) echo 0 ;; 2) echo 6 ;; *) echo 2 ;; esac)
    "$codec_bin" "$1" "$2" "$zlevel" 4 | tee "$work/codec_limit.out"
}

# Changes 1% of the files (every 100th in name order): 4 KiB of new bytes in the middle of larger files,
# a line appended to small ones.
change_files() {
    local n=0 i f s all
    mount_ntfs "$loop" "$mnt"
    mapfile -d '' -t all < <(find "$mnt" -type f -print0 | sort -z)
    for ((i = 50; i < ${#all[@]}; i += 100)); do
        f=${all[i]}
        s=$(stat -c %s "$f")
        if [ "$s" -ge 8192 ]; then
            random_bytes 4096 "change-$n" | dd of="$f" bs=4096 seek=$((s / 8192)) conv=notrunc status=none
        else
            echo "changed by the benchmark" >>"$f"
        fi
        n=$((n + 1))
    done
    unmount "$mnt"
    echo "Changed $n of $files files"
}

# Our read-back holds the source's files (name and contents of every file).
verify_readback() {
    local raw=$1
    mkdir -p "$work/check"
    mount_ntfs "$loop" "$mnt" ro
    (cd "$mnt" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$work/source.md5"
    unmount "$mnt"
    mount_ntfs "$raw" "$work/check" ro
    (cd "$work/check" && find . -type f -print0 | sort -z | xargs -0 md5sum) >"$work/readback.md5"
    unmount "$work/check"
    cmp -s "$work/source.md5" "$work/readback.md5"
}

# Our restored partition holds the read-back's sectors (all but the boot sector, which the restore fixes
# for the target): sets restore_check.
restore_ok="Our restored partition holds the read-back's sectors."
restore_check=""
check_restore() {
    target_loop=$(losetup --find --show --read-only --offset $((part_start * 512)) \
        --sizelimit $((part_sectors * 512)) "$target") || target_loop=""
    if [ -n "$target_loop" ] && cmp -s -i 512 "$target_loop" "$1"; then
        restore_check=$restore_ok
    else
        restore_check="MISMATCH: the restored partition differs from the read-back."
    fi
    [ -n "$target_loop" ] && losetup -d "$target_loop"
    target_loop=""
}

# ---- the run ----

rm -rf "$out" "$work/logs" "$work/pc" "$work/app" "$work/drive-c" "$work/drive-d" "$work/drive-e"
mkdir -p "$out" "$work/logs"
make_target
write_machine
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Warming the page cache with the image ..."
cat "$img" >/dev/null
cat "$loop" >/dev/null
[ "$cold" -eq 1 ] && echo "(every step starts with a dropped page cache)"

echo "Baseline:"
if [ "$ours" -eq 1 ]; then
    step "ours baseline" "$out/ours" ours_backup baseline "$out/ours"
    if [ "${status[ours baseline]}" = ok ]; then
        step "codec alone, 4 threads" "" codec_limit "$out/ours" "$ours_first"
        # Its own time: the units are loaded before its clock starts.
        [ "${status[codec alone, 4 threads]}" = ok ] &&
            secs[codec alone, 4 threads]=$(sed -n 's/^SECONDS: //p' "$work/codec_limit.out")
    else
        skip "codec alone, 4 threads" "no baseline"
    fi
fi
step "partclone | pigz -p 4 -2" "$out/partclone.pcl.gz" peer_partclone
step "ntfsclone | pigz -p 4 -2" "$out/ntfsclone.img.gz" peer_ntfsclone

change_files
echo "Incremental and read-back:"
if [ "$ours" -eq 1 ]; then
    before=$(du -sb --apparent-size "$out/ours" 2>/dev/null | cut -f1) || before=0
    k="ours incremental"
    if [ "${status[ours baseline]}" = ok ]; then
        step "$k" "$out/ours" ours_backup incremental "$out/ours"
        [ "${status[$k]}" = ok ] && bytes[$k]=$((${bytes[$k]:-0} - ${before:-0}))
    else
        skip "$k" "no baseline"
    fi
    if [ "${status[$k]}" = ok ]; then
        step "ours read-back" "" ours_read "$out/ours" "$out/ours.raw"
        step "ours restore to partition" "" ours_restore "$out/ours"
        # Checked now: partclone's restore goes onto the same partition later.
        [ "$verify" -eq 1 ] && [ "${status[ours restore to partition]}" = ok ] && check_restore "$out/ours.raw"
        step "ours validation" "" ours_validate "$out/ours"
    else
        skip "ours read-back" "no incremental"
        skip "ours restore to partition" "no incremental"
        skip "ours validation" "no incremental"
    fi
fi
step "partclone restore" "" restore_partclone
step "ntfsclone restore" "" restore_ntfsclone
step "partclone restore to partition" "" restore_partclone_part
step "partclone.chkimg" "" check_partclone

verified=""
k="ours read-back"
if [ "$ours" -eq 1 ] && [ "$verify" -eq 1 ] && [ "${status[$k]}" = ok ]; then
    if verify_readback "$out/ours.raw"; then
        verified="Our read-back holds every file of the source."
    else
        verified="MISMATCH: our read-back differs from the source (see $work/*.md5)."
        status[$k]=wrong
    fi
    [ -n "$restore_check" ] && verified="$verified $restore_check"
    [ "${status[ours restore to partition]}" = ok ] && [ "$restore_check" != "$restore_ok" ] &&
        status["ours restore to partition"]=wrong
fi

# ---- the report ----

mib() { if [ -n "$1" ]; then awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; else echo -; fi; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / 1048576 / s; else print "-" }'; }
ratio() {
    awk -v a="$1" -v b="$2" \
        'BEGIN { if (a > 0 && b > 0) printf (a / b < 0.1 ? "%.4f" : "%.2f"), a / b; else print "-" }'
}

report() {
    local peers=("partclone | pigz -p 4 -2" "ntfsclone | pigz -p 4 -2")
    local restores=("partclone restore" "ntfsclone restore")
    echo
    echo "Image: ${disk_mib} MiB disk, $((used >> 20)) MiB used in $files files; $(nproc) processors;" \
        "page cache $([ "$cold" -eq 1 ] && echo dropped || echo warm); our level $level;" \
        "load average before: $load"
    printf '%-26s %9s %10s %11s %16s %16s\n' step "wall s" "MiB/s" "output MiB" "time vs pc|nc" "size vs pc|nc"
    local name s b vs_t vs_s
    for name in "${order[@]}"; do
        if [ "${status[$name]}" != ok ]; then
            printf '%-26s %9s\n' "$name" "${status[$name]^^}"
            continue
        fi
        s=${secs[$name]}
        b=${bytes[$name]}
        vs_t="" vs_s=""
        case $name in
            "ours baseline" | "ours incremental")
                vs_t="$(ratio "$s" "${secs[${peers[0]}]:-0}") | $(ratio "$s" "${secs[${peers[1]}]:-0}")"
                vs_s="$(ratio "$b" "${bytes[${peers[0]}]:-0}") | $(ratio "$b" "${bytes[${peers[1]}]:-0}")" ;;
            "ours read-back")
                vs_t="$(ratio "$s" "${secs[${restores[0]}]:-0}") | $(ratio "$s" "${secs[${restores[1]}]:-0}")" ;;
            "ours restore to partition")
                vs_t="$(ratio "$s" "${secs[partclone restore to partition]:-0}") | -" ;;
            "ours validation")
                vs_t="$(ratio "$s" "${secs[partclone.chkimg]:-0}") | -" ;;
        esac
        printf '%-26s %9s %10s %11s %16s %16s\n' "$name" "$s" "$(rate "$used" "$s")" "$(mib "$b")" "$vs_t" "$vs_s"
    done
    echo "MiB/s: used MiB of the volume per wall second. Ratios: ours / peer (below 1: ours is faster or smaller);"
    echo "the incremental is set against the peers' full images, the read-back against the peers' restores,"
    echo "the restore to a partition against partclone.ntfs -r onto a partition, the validation against partclone.chkimg."
    [ -n "$verified" ] && echo "$verified"
    echo
    echo "Targets (ratios of this run):"
    local nc="ntfsclone | pigz -p 4 -2" b="ours baseline"
    target_line "baseline time / ntfsclone | pigz time" "$(ratio "${secs[$b]:-0}" "${secs[$nc]:-0}")" "<=" 0.5
    target_line "baseline size / ntfsclone | pigz size" "$(ratio "${bytes[$b]:-0}" "${bytes[$nc]:-0}")" "<=" 1
    target_line "baseline speed / codec alone on 4 threads (same units)" \
        "$(ratio "${secs[codec alone, 4 threads]:-0}" "${secs[$b]:-0}")" ">=" 0.9
    target_line "incremental time / baseline time" "$(ratio "${secs[ours incremental]:-0}" "${secs[$b]:-0}")" \
        "<=" 0.5
    target_line "restore to partition / partclone.ntfs -r to partition" \
        "$(ratio "${secs[ours restore to partition]:-0}" "${secs[partclone restore to partition]:-0}")" "<=" 0.5
    target_line "validation / partclone.chkimg" \
        "$(ratio "${secs[ours validation]:-0}" "${secs[partclone.chkimg]:-0}")" "<=" 0.5
    return 0
}

# One target: text, ratio, comparison, bound.
target_line() {
    local ok
    ok=$(awk -v v="$2" -v b="$4" -v c="$3" 'BEGIN { if (v == "-") print "n/a";
        else if ((c == "<=" && v + 0 <= b + 0) || (c == ">=" && v + 0 >= b + 0)) print "met"; else print "MISSED" }')
    printf '  %-58s %8s  (%s %s)  %s\n' "$1" "$2" "$3" "$4" "$ok"
}
report | tee "$work/results.txt"
[ "$keep" -eq 1 ] && echo "Kept: $work"

failed=0
for name in "${order[@]}"; do [ "${status[$name]}" = ok ] || failed=1; done
exit $failed
