#!/usr/bin/env bash
# install --record: what the digests of the record cost. Interleaved runs,
# medians of the per-round time ratios (bench/install_measure.c). Cases and
# targets:
#   a. the speed of each SHA-256 compression function, the portable code and
#      the CPU's SHA instructions, over 64 MiB in memory (reported only)
#   b. one 1 GiB file with --record against the same install without it
#      followed by openssl dgst -sha256 of the installed file (both from
#      sh -c): at most 1.20; also reported: the install alone
#   c. 3000 files of 1-8 KiB into one directory with --record against the
#      same run without it, both on one thread: at most 1.25; and both on
#      their copying threads, run on 4 CPUs (taskset -c 0-3) as in
#      install_file.sh's case p: at most 1.25
#   bench/install_record.sh BUILD   BENCH_CASES (default "a b c"),
#                                   BENCH_DIR (scratch; b needs 3 GiB),
#                                   BENCH_BIG_ROUNDS (default 7),
#                                   BENCH_MANY_ROUNDS (default 31)
set -uo pipefail
. "$(dirname "$0")/copy_binary.sh"
build=$1

cmake --build "$build" --target kestrel_install bench_install_measure bench_make_files \
  bench_sha256_speed >/dev/null || exit 2
bench=$(cd "$build/bench" && pwd) || exit 2
program_built=$(cd "$build/bin" && pwd)/install
measure=$bench/bench_install_measure

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kestrel-record-bench.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
copy_binary "$program_built" install || exit 2
program=$work/install
record=(--record=out/METALOG --record-root=out)

status=0
note() { (($1 > status)) && status=$1; }
want() { [[ " ${BENCH_CASES:-a b c} " == *" $1 "* ]]; }

if want a; then
  echo "(a) SHA-256 over 64 MiB in memory, 9 rounds"
  "$bench/bench_sha256_speed" 9 64 || note 2
fi

if want b; then
  rounds=${BENCH_BIG_ROUNDS:-7}
  if ! command -v openssl >/dev/null; then
    echo "(b) skipped: no openssl to compare with"
  else
    echo "(b) one 1 GiB file with --record, $rounds rounds"
    head -c $((1 << 30)) /dev/urandom >big || note 2
    rc=0
    "$measure" -max 1.20 "$rounds" out/ \
      -- @install+openssl-dgst /bin/sh -c \
      '"$1" -m 0644 big out/big && exec openssl dgst -sha256 out/big >/dev/null' sh "$program" \
      -- @with-record /bin/sh -c '"$1" "$2" "$3" -m 0644 big out/big' sh "$program" "${record[@]}" \
      -- @without-record "$program" -m 0644 big out/big || rc=$?
    note $rc
    rm -f big
  fi
fi

if want c; then
  rounds=${BENCH_MANY_ROUNDS:-31}
  echo "(c) 3000 files of 1-8 KiB into one directory with --record, $rounds rounds"
  mkdir many && "$bench/bench_make_files" many 3000 || note 2
  sources=(many/f*)
  rc=0
  echo "  on one thread"
  KESTREL_INSTALL_THREADS=1 "$measure" -max 1.25 "$rounds" out/ \
    -- @without-record "$program" -m 0644 -t out "${sources[@]}" \
    -- @with-record "$program" "${record[@]}" -m 0644 -t out "${sources[@]}" || rc=$?
  note $rc
  if ! command -v taskset >/dev/null || ! taskset -c 0-3 true 2>/dev/null; then
    echo "  on copying threads: skipped, cannot run on CPUs 0-3 (taskset)"
  else
    echo "  on copying threads, 4 CPUs"
    rc=0
    KESTREL_INSTALL_THREADS=8 taskset -c 0-3 "$measure" -max 1.25 "$rounds" out/ \
      -- @without-record "$program" -m 0644 -t out "${sources[@]}" \
      -- @with-record "$program" "${record[@]}" -m 0644 -t out "${sources[@]}" || rc=$?
    note $rc
  fi
  rm -rf many
fi
exit $status
