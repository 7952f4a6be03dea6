#!/usr/bin/env bash
# Start-up: the per-run cost and peak memory of BUILD/bin/test -f FILE
# against the static no-op, in the C locale and in C.UTF-8. Targets, in both:
# the median of the per-round time ratios at most 1.05, the median peak
# resident set at most 5% above the no-op's. Also reported: a program that
# sets the locale up at start-up and stats the file, and test linked
# dynamically.
#   bench/startup.sh BUILD       BENCH_RUNS (default 1000) rounds per locale
set -euo pipefail
. "$(dirname "$0")/copy_binary.sh"
build=$1
runs=${BENCH_RUNS:-1000}

targets=(kestrel_test bench_noop bench_locale_floor bench_measure)
if cmake --build "$build" --target help 2>/dev/null | grep -q '^bench_test_dynamic:'; then
  targets+=(bench_test_dynamic)
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null
bench=$(cd "$build/bench" && pwd)

work=$(mktemp -d /tmp/kestrel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo data >"$work/file"
# The same kind of copy for every binary timed.
copy_binary "$bench/bench_noop" "$work/noop"
copy_binary "$build/bin/test" "$work/test"
copy_binary "$bench/bench_locale_floor" "$work/locale-floor"
programs=("$work/noop" "$work/test" "$work/locale-floor")
if [[ -x $bench/bench_test_dynamic ]]; then
  copy_binary "$bench/bench_test_dynamic" "$work/test-dynamic"
  programs+=("$work/test-dynamic")
fi
program=$work/test

# What the program does before main: no constructors beyond the toolchain's
# own, and no iostream initialisation.
init_size=$(readelf -W -S "$program" |
  awk '{ for (i = 1; i <= NF; i++) if ($i == ".init_array") print $(i + 4) }')
init_entries=$(( 16#${init_size:-0} / 8 ))
echo "start-up work in bin/test: ${init_entries} .init_array entr$( (( init_entries == 1 )) && echo y || echo ies)"
if nm -C "$program" 2>/dev/null | grep -q 'std::ios_base::Init'; then
  echo "iostream initialisation is linked in"
else
  echo "iostream initialisation: not linked in"
fi
if readelf -l "$program" | grep -q INTERP; then
  echo "bin/test is linked dynamically: $(ldd "$program" 2>/dev/null | awk '{ print $1 }' | tr '\n' ' ')"
else
  echo "bin/test is linked statically"
fi

status=0
for locale in C C.UTF-8; do
  echo "-- $runs interleaved rounds, LC_ALL=$locale"
  rc=0
  LC_ALL=$locale "$bench/bench_measure" "$runs" "$work/file" "${programs[@]}" || rc=$?
  ((rc > status)) && status=$rc
done
exit $status
