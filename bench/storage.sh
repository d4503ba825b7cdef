#!/bin/sh
# Writing and reading back a file through the firmware's file protocol, on a
# FAT32 volume in a disk image and on a host directory, against dd on the
# host doing the same, in one run.
#   bench/storage.sh [build directory] [MiB] [chunk KiB]
# Needs mkfs.fat. Every write includes its final flush (dd: conv=fsync);
# the reads find the data in the page cache, for all of them alike.
set -eu
build="${1:-$(dirname "$0")/../build}"
mib="${2:-256}"
chunk="${3:-1024}"
bench="$build/bench/bench-storage"
[ -x "$bench" ] || { echo "storage.sh: $bench is missing (build the bench-storage target)" >&2; exit 1; }
command -v mkfs.fat >/dev/null || { echo "storage.sh: mkfs.fat is missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/storage-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A volume with room for the file and some to spare: FAT32, 4 KiB clusters.
mkfs.fat -C -F 32 -s 8 "$work/fat.img" $(( (mib + mib / 4 + 64) * 1024 )) >/dev/null
mkdir "$work/dir"

field() { sed -n "s/^$1 = //p"; }
now() { date +%s%N; }
rate() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / 1048576 / (ns / 1e9) }'; }

fat=$("$bench" --image "$work/fat.img" --mib "$mib" --chunk-kib "$chunk")
host=$("$bench" --dir "$work/dir" --mib "$mib" --chunk-kib "$chunk")
t0=$(now)
dd if=/dev/zero of="$work/dd.bin" bs="${chunk}K" count=$(( mib * 1024 / chunk )) conv=fsync status=none
t1=$(now)
dd if="$work/dd.bin" of=/dev/null bs="${chunk}K" status=none
t2=$(now)
bytes=$(( mib * 1048576 ))
dd_write=$(( t1 - t0 ))
dd_read=$(( t2 - t1 ))

row() {
  printf "%-22s %7s MiB/s write %7s MiB/s read" "$1" "$(rate "$bytes" "$2")" "$(rate "$bytes" "$3")"
  [ -z "${4:-}" ] || awk -v w="$2" -v r="$3" -v dw="$dd_write" -v dr="$dd_read" \
    'BEGIN { printf "   time against dd: %.2fx write, %.2fx read", w / dw, r / dr }'
  printf "\n"
}
echo "$mib MiB in $chunk KiB pieces"
row "dd on the host" "$dd_write" "$dd_read"
row "firmware, FAT32 image" "$(echo "$fat" | field write_ns)" "$(echo "$fat" | field read_ns)" ratio
row "firmware, host dir" "$(echo "$host" | field write_ns)" "$(echo "$host" | field read_ns)" ratio
