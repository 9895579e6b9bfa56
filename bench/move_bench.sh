#!/usr/bin/env bash
# Move and resize benchmark: a 1 GiB NTFS partition 70% full on a 3 GiB disk image, side by side in one
# run: (a) our whole-disk clone onto a second image with the partition moved 1 GiB further (same size, so
# by sector) against dd bs=4M of the same bytes and partclone.ntfs -b; (b) the same from its snapshot
# against partclone's restore of its own image; (c) shrink to 80% and grow to 150% through the
# file-system copy against partclone.ntfs -b then ntfsresize. See bench/README.md.
#
# Usage: bench/move_bench.sh [--build DIR] [--work DIR] [--keep]
# The steps are functions run through step(); shellcheck cannot see those calls.
# shellcheck disable=SC2317
set -euo pipefail
export LC_ALL=C
export PATH="$PATH:/usr/sbin:/sbin"

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
work=/tmp/qor-move-bench
keep=0

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; }
die() { echo "move_bench: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$(cd "${2:?}" && pwd); shift 2 ;;
        --work) work=${2:?}; shift 2 ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done

[ "$(id -u)" -eq 0 ] || die "run as root: the image is filled through a loop device and an ntfs-3g (FUSE) mount"

need=()
for p in partclone:partclone.ntfs pigz:pigz ntfs-3g:mkntfs ntfs-3g:ntfsresize ntfs-3g:ntfs-3g fdisk:sfdisk \
         util-linux:losetup; do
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

mkdir -p "$work" "$work/logs"
work=$(cd "$work" && pwd)
src=$work/source.img
dst=$work/dest.img
mnt=$work/mnt
log=$work/bench.log
loops=()
mkdir -p "$mnt"

# The partition: 131 whole cylinders (about 1 GiB) from sector 2,048, so that the move keeps its size.
cyl=16065
part_start=2048
part_sectors=$((131 * cyl))
moved_start=$((262 * cyl - part_sectors)) # 1 GiB further, on a cylinder boundary
moved_end=$((moved_start + part_sectors - 1))

cleanup() {
    set +e
    mountpoint -q "$mnt" 2>/dev/null && { fusermount -u "$mnt" 2>/dev/null || umount "$mnt"; }
    local l
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
    if [ "$keep" -eq 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

loop_of() { # variable, image, start sector, sectors: a loop device over that part of the image
    local dev_
    dev_=$(losetup --find --show --offset $(($3 * 512)) --sizelimit $(($4 * 512)) "$2") || die "no loop device"
    loops+=("$dev_")
    printf -v "$1" '%s' "$dev_"
}
random_bytes() {
    if command -v openssl >/dev/null 2>&1; then
        dd if=<(openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:$2" </dev/zero 2>/dev/null) bs=64K \
            count="$1" iflag=fullblock,count_bytes status=none
    else
        dd if=/dev/urandom bs=64K count="$1" iflag=fullblock,count_bytes status=none
    fi
}
copy_tree() {
    local to=$1
    shift
    tar -cf - "$@" 2>/dev/null | tar -C "$to" -xf - --no-same-owner --no-same-permissions 2>>"$log" || true
}

# The backup benchmark's mix (text and source trees, packed files, zeros, random data) up to 70%.
build_source() {
    echo "Building the 3 GiB disk image with a 1 GiB NTFS partition in $src ..."
    rm -f "$src"
    truncate -s 3G "$src"
    printf 'label: dos\nlabel-id: 0x3ab0be01\nstart=%d, size=%d, type=7\n' "$part_start" "$part_sectors" |
        sfdisk -q --no-reread --no-tell-kernel "$src" >/dev/null
    local l
    loop_of l "$src" "$part_start" "$part_sectors"
    mkntfs -q -Q -F -s 512 -p "$part_start" -H 255 -S 63 -L MOVE "$l" >>"$log" 2>&1 || die "mkntfs failed"
    ntfs-3g -o silent "$l" "$mnt" || die "ntfs-3g cannot mount"
    mkdir -p "$mnt/text" "$mnt/packed" "$mnt/zeros" "$mnt/random"
    copy_tree "$mnt/text" -C /usr/share doc
    copy_tree "$mnt/text" -C /usr include
    find /usr/share -type f \( -name '*.gz' -o -name '*.png' -o -name '*.xz' -o -name '*.jpg' \) -print0 \
        2>/dev/null >"$work/packed.list"
    copy_tree "$mnt/packed" --null -T "$work/packed.list"
    dd if=/dev/zero of="$mnt/zeros/preallocated.vhd" bs=1M count=96 status=none
    local want=$((part_sectors * 512 * 7 / 10)) i=0 have
    while :; do
        have=$(df -B1 --output=used "$mnt" | tail -1 | tr -d ' ')
        [ "$have" -lt "$want" ] || break
        random_bytes $((16 << 20)) "qor-move-$i" >"$mnt/random/part$i.bin" 2>/dev/null || break
        i=$((i + 1))
    done
    sync
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
}

declare -A secs status
order=()
step() {
    local name=$1 t0 t1 steplog
    shift
    order+=("$name")
    steplog=$work/logs/$(printf '%s' "$name" | tr -cs 'a-z0-9' '-').log
    sync
    echo "  $name ..."
    t0=$(date +%s%N)
    if "$@" >"$steplog" 2>&1; then
        t1=$(date +%s%N)
        secs[$name]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        status[$name]=ok
    else
        status[$name]=failed
        echo "    FAILED (see $steplog)"
        tail -5 "$steplog" | sed 's/^/    | /'
    fi
}

# ---- ours, through the test driver ----

driver=$build/bin/bak_driver.exe
machine=$work/pc/machine.ini
write_machine() {
    mkdir -p "$work/pc" "$work/drive-c/Windows/System32" "$work/app"
    cat >"$machine" <<EOF
; The move benchmark's virtual PC (bench/move_bench.sh).
[Disks]
PhysicalDrive0=$src
PhysicalDrive0.BusType=SATA
PhysicalDrive1=$dst
PhysicalDrive1.BusType=SATA

[Drives]
C=fixed
C.Folder=$work/drive-c
C.System=1
EOF
}
driver_run() { TOLVAN_MACHINE=$machine "$driver" "$@" --app "$work/app" --wait 0 --quiet; }
fresh_dest() { rm -f "$dst"; truncate -s 3G "$dst"; }

ours_clone() { driver_run clone --whole-disk 0 --to 1 --place "1=$1"; }
ours_restore() { driver_run restore --folder "$work/backup" --snapshot 0 --whole-disk 1 --place "1=$1"; }

# ---- the peers ----

# Every peer ends with its data on the disk, as our jobs do (they flush the destination).
dd_move() { # the same bytes to the new place
    dd if="$src" of="$dst" bs=4M iflag=skip_bytes,count_bytes oflag=seek_bytes skip=$((part_start * 512)) \
        seek=$((moved_start * 512)) count=$((part_sectors * 512)) conv=notrunc,fsync status=none
}
partclone_move() { # partition file to partition file, used blocks only
    local s d
    loop_of s "$src" "$part_start" "$part_sectors"
    loop_of d "$dst" "$moved_start" "$part_sectors"
    partclone.ntfs -b -q -L "$work/partclone.log" -s "$s" -o "$d"
    sync
}
partclone_image() {
    local s
    loop_of s "$src" "$part_start" "$part_sectors"
    partclone.ntfs -c -q -L "$work/partclone.log" -s "$s" -o - | pigz -p 4 -2 >"$work/partclone.pcl.gz"
}
partclone_restore() {
    local d
    loop_of d "$dst" "$moved_start" "$part_sectors"
    pigz -dc -p 4 "$work/partclone.pcl.gz" | partclone.ntfs -r -q -L "$work/partclone.log" -s - -o "$d"
    sync
}
partclone_resize() { # copy onto a partition of the new size, then ntfsresize there
    local sectors=$1 s d
    loop_of s "$src" "$part_start" "$part_sectors"
    if [ "$sectors" -lt "$part_sectors" ]; then
        # partclone cannot write onto a smaller partition: shrink a copy of the source first.
        loop_of d "$dst" "$moved_start" "$part_sectors"
        partclone.ntfs -b -q -L "$work/partclone.log" -s "$s" -o "$d"
        ntfsresize -f -f --no-progress-bar --size $((sectors * 512)) "$d"
    else
        loop_of d "$dst" "$moved_start" "$sectors"
        partclone.ntfs -b -q -L "$work/partclone.log" -s "$s" -o "$d"
        ntfsresize -f -f --no-progress-bar --size $((sectors * 512)) "$d"
    fi
    sync
}

: >"$log"
build_source
write_machine
loop_of info "$src" "$part_start" "$part_sectors"
used=$(ntfsresize --info -f "$info" 2>/dev/null | sed -n 's/.*Space in use *: *\([0-9]*\) MB.*/\1/p')
echo "Partition: $((part_sectors / 2048)) MiB, ${used:-?} MB in use"
[ -x "$driver" ] || die "the test driver $driver is not built (tests/tools/bak_driver)"

echo "(a) moved by ${moved_start} - ${part_start} sectors, same size"
fresh_dest; step "ours clone (move)" ours_clone "$moved_start-$moved_end"
fresh_dest; step "dd bs=4M" dd_move
fresh_dest; step "partclone -b" partclone_move

echo "(b) from a snapshot"
mkdir -p "$work/backup"
driver_run backup --folder "$work/backup" --select 0/$part_start >>"$log" 2>&1 || die "our backup failed"
step "partclone image | pigz" partclone_image
fresh_dest; step "ours restore (move)" ours_restore "$moved_start-$moved_end"
fresh_dest; step "partclone restore" partclone_restore

echo "(c) resized through the file system"
small=$((part_sectors * 8 / 10))
large=$((part_sectors * 3 / 2))
fresh_dest; step "ours clone shrink 80%" ours_clone "$moved_start-$((moved_start + small - 1))"
fresh_dest; step "partclone+ntfsresize 80%" partclone_resize "$small"
fresh_dest; step "ours clone grow 150%" ours_clone "$moved_start-$((moved_start + large - 1))"
fresh_dest; step "partclone+ntfsresize 150%" partclone_resize "$large"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "-" }'; }
rate() { awk -v s="$1" -v m="${used:-0}" 'BEGIN { if (s > 0 && m > 0) printf "%.1f", m / s; else print "-" }'; }
peer_of() {
    case $1 in
        "ours clone (move)") echo "dd bs=4M|partclone -b" ;;
        "ours restore (move)") echo "partclone restore" ;;
        "ours clone shrink 80%") echo "partclone+ntfsresize 80%" ;;
        "ours clone grow 150%") echo "partclone+ntfsresize 150%" ;;
    esac
}
{
    echo
    echo "$(nproc) processors; partition $((part_sectors / 2048)) MiB, ${used:-?} MB in use"
    printf '%-28s %9s %9s  %s\n' step "wall s" "MiB/s" "ours / peer"
    for name in "${order[@]}"; do
        if [ "${status[$name]}" != ok ]; then
            printf '%-28s %9s\n' "$name" "${status[$name]^^}"
            continue
        fi
        vs=""
        IFS='|' read -r -a peers <<<"$(peer_of "$name")"
        for p in "${peers[@]}"; do
            [ -n "$p" ] && [ "${status[$p]:-}" = ok ] && vs+="$(ratio "${secs[$name]}" "${secs[$p]}") vs $p; "
        done
        printf '%-28s %9s %9s  %s\n' "$name" "${secs[$name]}" "$(rate "${secs[$name]}")" "$vs"
    done
    echo "MiB/s: MB in use per wall second. Ratios below 1: ours is faster."
} | tee "$work/results.txt"

failed=0
for name in "${order[@]}"; do [ "${status[$name]}" = ok ] || failed=1; done
exit $failed
