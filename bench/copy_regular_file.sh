#!/usr/bin/env bash
# Regular-file copy: the copy engine's entry point, copy_item, with install's
# settings (bench_copy_kestrel: mode 0600, the destination removed first,
# holes where the source has them, cloning where possible, umask 0) against
# a floor program that clones, else copies the data extents in the kernel,
# then sets the mode once. Cases and targets:
#   1. a 1 GiB file in the page cache on the scratch file system: the median
#      of the per-round time ratios at most 1.05;
#   2. a 4 GiB file holding 3 MiB of data: ratio at most 1.2, and no more
#      allocated blocks than the source;
#   3. (root, mkfs.btrfs) clones on a loop-mounted btrfs image of a 16 MiB
#      and a 1 GiB file: the 1 GiB clone's median at most twice the 16 MiB
#      one's (clone time does not grow with the size).
#   bench/copy_regular_file.sh BUILD   COPY_BENCH_ROUNDS (default 21: the
#                                      1 GiB case varies by several per cent
#                                      from run to run with fewer),
#                                      COPY_BENCH_DIR (default TMPDIR or /tmp)
set -euo pipefail
. "$(dirname "$0")/copy_binary.sh"
build=$1
rounds=${COPY_BENCH_ROUNDS:-21}

cmake --build "$build" --target bench_copy_floor bench_copy_measure bench_copy_kestrel >/dev/null
bench=$(cd "$build/bench" && pwd)

work=$(mktemp -d "${COPY_BENCH_DIR:-${TMPDIR:-/tmp}}/kestrel-copy-bench.XXXXXX")
mounted=
cleanup() {
  if [[ -n $mounted ]]; then umount "$work/btrfs" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The timed programs are copied the same way into one place, so that both
# are cached alike.
mkdir "$work/bin"
copy_binary "$bench/bench_copy_floor" "$bench/bench_copy_kestrel" "$work/bin"
measure=$bench/bench_copy_measure
floor=$work/bin/bench_copy_floor
kestrel=$work/bin/bench_copy_kestrel
status=0
run() {
  local rc=0
  "$measure" "$rounds" "$@" || rc=$?
  ((rc > 1)) && exit 2
  ((rc == 1)) && status=1
  return 0
}

echo "1 GiB file in the page cache ($(stat -f -c %T "$work")), target ratio <= 1.05"
head -c $((1 << 30)) /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
run "$work/big" "$work/dest" "$floor" "$kestrel" 1.05
rm -f "$work/big"

echo "4 GiB file with 3 MiB of data, target ratio <= 1.2 and no more blocks than the source"
truncate -s 4G "$work/sparse"
for offset in 0 2048 4095; do
  head -c $((1 << 20)) /dev/urandom |
    dd of="$work/sparse" bs=1M seek="$offset" conv=notrunc status=none
done
run "$work/sparse" "$work/dest" "$floor" "$kestrel" 1.2 source
rm -f "$work/sparse"

if [[ $(id -u) != 0 ]] || ! command -v mkfs.btrfs >/dev/null; then
  echo "clone on btrfs: skipped (needs root and mkfs.btrfs)"
  exit $status
fi
truncate -s 3G "$work/btrfs.img"
mkfs.btrfs -q -f "$work/btrfs.img" >/dev/null 2>&1
mkdir "$work/btrfs"
mount -o loop "$work/btrfs.img" "$work/btrfs"
mounted=1
declare -A clone_median
for size in 16 1024; do
  echo "clone of a $size MiB file on btrfs"
  head -c $((size << 20)) /dev/urandom >"$work/btrfs/s$size"
  sync
  out=$("$measure" "$rounds" "$work/btrfs/s$size" "$work/btrfs/dest" "$floor" "$kestrel") || exit 2
  echo "$out"
  clone_median[$size]=$(awk '$1 == "kestrel" { print $2 }' <<<"$out")
done
if awk -v small="${clone_median[16]}" -v big="${clone_median[1024]}" \
     'BEGIN { exit !(big <= 2 * small) }'; then
  echo "  clone time: ${clone_median[1024]} s for 1 GiB, ${clone_median[16]} s for 16 MiB"
else
  echo "  target missed: cloning 1 GiB took ${clone_median[1024]} s, 16 MiB ${clone_median[16]} s"
  status=1
fi
exit $status
