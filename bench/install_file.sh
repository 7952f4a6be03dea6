#!/usr/bin/env bash
# Installing files: BUILD/bin/install against floor programs doing the least
# each job needs (bench/install_floor.c: open, create exclusively, copy in
# the kernel, fchmod; linked with libacl and libattr like the installer),
# interleaved, medians of the per-round time ratios. Cases and targets:
#   a. one 4 KiB file with -m 0644, one invocation per file (the makefile
#      case), in LC_ALL=C and LC_ALL=C.UTF-8: at most 1.10; also reported:
#      the installer with libacl and libattr linked statically, and the floor
#      without either library
#   b. 3000 files of 1-8 KiB into one directory in one invocation: 1.30
#   c. one 1 GiB file: 1.05
#   d. install -d of paths 250, 500 and 1000 components deep: the time of
#      1000 at most 5 times that of 250, and the system calls per component
#      the same from 250 to 500 as from 500 to 1000 (strace -f -c)
#   bench/install_file.sh BUILD   BENCH_RUNS (rounds of a, default 1000),
#                                 BENCH_CASES (default "a b c d"),
#                                 BENCH_DIR (scratch; c needs 3 GiB)
set -uo pipefail
. "$(dirname "$0")/copy_binary.sh"
build=$1

targets=(kestrel_install bench_install_floor bench_install_floor_plain bench_install_measure)
if cmake --build "$build" --target help 2>/dev/null | grep -q '^bench_install_static_acl:'; then
  targets+=(bench_install_static_acl)
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null || exit 2
bench=$(cd "$build/bench" && pwd) || exit 2
program_built=$(cd "$build/bin" && pwd)/install
measure=$bench/bench_install_measure

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kestrel-install-bench.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
# The same kind of copy for every binary timed.
copy_binary "$program_built" install || exit 2
copy_binary "$bench/bench_install_floor" floor
copy_binary "$bench/bench_install_floor_plain" floor-plain
static=
if [[ -x $bench/bench_install_static_acl ]]; then
  copy_binary "$bench/bench_install_static_acl" install-static-acl
  static=$work/install-static-acl
fi
program=$work/install
floor=$work/floor

echo "install: $(ldd "$program" | awk '{ print $1 }' | tr '\n' ' ')"
echo "floor:   $(ldd "$floor" | awk '{ print $1 }' | tr '\n' ' ')"

status=0
note() { (($1 > status)) && status=$1; }
want() { [[ " ${BENCH_CASES:-a b c d} " == *" $1 "* ]]; }

if want a; then
  head -c 4096 /dev/urandom >one
  others=()
  [[ -n $static ]] && others+=(-- "$static" -m 0644 one out/f)
  others+=(-- "$work/floor-plain" one one out/f)
  for locale in C C.UTF-8; do
    echo "(a) one 4 KiB file, -m 0644, ${BENCH_RUNS:-1000} rounds, LC_ALL=$locale"
    rc=0
    LC_ALL=$locale "$measure" -max 1.10 "${BENCH_RUNS:-1000}" out/ -- "$floor" one one out/f \
      -- "$program" -m 0644 one out/f "${others[@]}" || rc=$?
    note $rc
  done
fi

if want b; then
  echo "(b) 3000 files of 1-8 KiB into one directory, 30 rounds"
  mkdir -p many
  for i in $(seq 1 3000); do
    head -c $(( (i * 7919) % 7169 + 1024 )) /dev/urandom >many/f$i
  done
  sources=(many/f*)
  rc=0
  "$measure" -max 1.30 30 out/ -- "$floor" many out "${sources[@]}" \
    -- "$program" -m 0644 -t out "${sources[@]}" || rc=$?
  note $rc
  rm -rf many
fi

if want c; then
  echo "(c) one 1 GiB file, 11 rounds"
  head -c $((1 << 30)) /dev/urandom >big
  rc=0
  "$measure" -max 1.05 11 out/ -- "$floor" one big out/big \
    -- "$program" -m 0644 big out/big || rc=$?
  note $rc
  rm -f big
fi

if want d; then
  echo "(d) install -d, depth 250, 500, 1000"
  deep() { local p=d; for ((i = 1; i < $1; i++)); do p+=/d; done; echo "$p"; }
  declare -A seconds calls
  for depth in 250 500 1000; do
    path=$(deep "$depth")
    # Only reported: the ratio to a floor that makes the same directories.
    "$measure" -max 1000 21 d/ -- "$floor" mkdirs "$path" -- "$program" -d "$path" >d.out ||
      note 2
    grep -v "target" d.out | sed "s/^/  depth $depth: /"
    seconds[$depth]=$(awk '$1 == "install" { print $3 }' d.out)
    rm -rf d
    if command -v strace >/dev/null; then
      strace -f -c -o d.calls "$program" -d "$path" || note 2
      calls[$depth]=$(awk '$NF == "total" { print $(NF - 2) }' d.calls)
      rm -rf d
      echo "  depth $depth: ${calls[$depth]} system calls"
    fi
  done
  awk -v a="${seconds[250]}" -v b="${seconds[1000]}" 'BEGIN {
    r = b / a; printf "  time(1000) / time(250) = %.2f (target: at most 5)\n", r; exit !(r <= 5) }' ||
    note 1
  if [[ -n ${calls[250]:-} ]]; then
    awk -v a="${calls[250]}" -v m="${calls[500]}" -v b="${calls[1000]}" 'BEGIN {
      x = (m - a) / 250; y = (b - m) / 500
      printf "  system calls per component: %.2f (250 to 500), %.2f (500 to 1000)\n", x, y
      exit !(y <= x * 1.05 + 0.05) }' || note 1
  fi
fi
exit $status
