# Sourced by the packaging tests: counting checks and skipping by the
# build's configuration.

passed=0 failed=0

# check WHY COMMAND...: COMMAND succeeds; else WHY is reported as failed.
check() {
  local why=$1
  shift
  if "$@"; then
    ((passed++))
  else
    ((failed++))
    echo "FAIL: $why"
  fi
}

# finish: the counts, and the test's status.
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}

# skip_if_configured CACHE PATTERN REASON: skips the test (status 77), saying
# REASON, when a line of the build's CMakeCache.txt matches PATTERN (an
# extended regular expression over whole lines).
skip_if_configured() {
  if grep -qxE -- "$2" "$1"; then
    echo "skipped: $3"
    exit 77
  fi
}
