#!/usr/bin/env bash
# Lists each test that the last ctest run in BUILD skipped, with the reason
# it gave, read from ctest's log. ctest runs it after the tests
# (CTEST_CUSTOM_POST_TEST, tests/CMakeLists.txt), so the summary says why a
# test did not run, not only that it did not; at that point the log of the
# run is still Testing/Temporary/LastTest.log.tmp, renamed to LastTest.log
# when ctest ends.
# A gtest case gives its reason after the "...: Skipped" line; the script
# tests say "skipped: REASON" before exiting with 77. Always exits 0: the
# run's status stays ctest's own.
log=${1:?build directory}/Testing/Temporary/LastTest.log
[[ -r $log.tmp ]] && log=$log.tmp
[[ -r $log ]] || exit 0
skips=$(awk '
  function flush() {
    if (name != "" && skipped)
      printf "\t%s: %s\n", name, reason == "" ? "(no reason given)" : reason
    name = ""; skipped = 0; reason = ""; in_reason = 0
  }
  /^[0-9]+\/[0-9]+ Testing: / { flush(); name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
  name == "" { next }
  /: Skipped$/ { skipped = 1; in_reason = 1; next }
  in_reason && (/^\[  SKIPPED \]/ || /^$/) { in_reason = 0; next }
  in_reason { gsub(/^ +| +$/, ""); reason = reason (reason == "" ? "" : " ") $0; next }
  /^skipped: / { skipped = 1; reason = substr($0, 10); next }
  /^Skip regular expression found in output/ { skipped = 1; next }
  END { flush() }
' "$log" | sort)
if [[ -n $skips ]]; then
  echo "Skipped tests and their reasons:"
  printf '%s\n' "$skips"
fi
exit 0
