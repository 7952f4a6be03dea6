#!/usr/bin/env bash
# The manual pages format without a single warning: groff with every
# warning enabled (-ww) and no output (-z) prints nothing for each page.
#   man_lint_test.sh PAGE...
set -u
if ! command -v groff >/dev/null 2>&1; then
  echo "skipped: groff is missing (package groff-base)"
  exit 77
fi
failed=0
for page in "$@"; do
  if [[ ! -s $page ]]; then
    echo "FAIL: $page is missing or empty"
    failed=1
    continue
  fi
  report=$(timeout 20 groff -man -ww -z "$page" 2>&1)
  status=$?
  if [[ $status != 0 || -n $report ]]; then
    echo "FAIL: groff -man -ww -z $page (status $status):"
    printf '%s\n' "$report"
    failed=1
  else
    echo "ok: $page"
  fi
done
exit $failed
