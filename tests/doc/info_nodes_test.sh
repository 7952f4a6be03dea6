#!/usr/bin/env bash
# Each node that a program's help footer names opens in the built Info
# manual. The node is read from the footer itself ("info '(kestrel) NODE'"),
# so a footer and a manual that disagree are found.
#   info_nodes_test.sh MANUAL PROGRAM...
set -u
manual=$1
shift
if ! command -v info >/dev/null 2>&1; then
  echo "skipped: info is missing (package info)"
  exit 77
fi
if [[ ! -s $manual ]]; then
  echo "FAIL: $manual is missing or empty"
  exit 1
fi

failed=0
# Opens NODE of the manual and checks that info shows that node: info shows
# the top node, and says so on standard error, when a node is not found.
check_node() {
  local node=$1 output errors status first
  errors=$(mktemp) || exit 1
  output=$(timeout 20 info --file "$manual" --node "$node" --output - 2>"$errors")
  status=$?
  first=$(head -n 1 <<<"$output")
  if [[ $status == 0 && ! -s $errors && $first == *"Node: $node,"* ]]; then
    echo "ok: node '$node'"
  else
    echo "FAIL: node '$node' (status $status)"
    echo "  first line: $first"
    echo "  stderr: $(cat "$errors")"
    failed=1
  fi
  rm -f "$errors"
}

# The nodes the footers name, as the programs print them.
for program in "$@"; do
  footer=$(LC_ALL=C timeout 10 "$program" --help | tail -n 1)
  if [[ $footer =~ ^or\ available\ locally\ via:\ info\ \'\(kestrel\)\ (.+)\'$ ]]; then
    check_node "${BASH_REMATCH[1]}"
  else
    echo "FAIL: no Info node in the help footer of $program: $footer"
    failed=1
  fi
done
# And both by name, whatever the footers say.
check_node "test invocation"
check_node "install invocation"
# A node that does not exist must not pass for one.
if output=$(timeout 20 info --file "$manual" --node "no such node" --output - 2>&1) &&
  [[ $(head -n 1 <<<"$output") == *"Node: no such node,"* ]]; then
  echo "FAIL: a missing node was reported as found"
  failed=1
fi
exit $failed
