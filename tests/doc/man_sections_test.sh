#!/usr/bin/env bash
# The generated pages have their titles, names and the sections of the
# include files, leave out the help footer's line for translators, and keep
# what the help's layout means where help2man would break it.
#   man_sections_test.sh DOC_BUILD_DIRECTORY
set -u
dir=$1
failed=0

# expect PAGE WHAT EXTENDED-REGEX: a line of PAGE matches.
expect() {
  if grep -qE -- "$3" "$dir/$1"; then
    echo "ok: $1: $2"
  else
    echo "FAIL: $1: $2 (no line matches $3)"
    failed=1
  fi
}
reject() {
  if grep -qE -- "$3" "$dir/$1"; then
    echo "FAIL: $1: $2 (a line matches $3)"
    failed=1
  else
    echo "ok: $1: $2"
  fi
}

# expect_pair PAGE WHAT RE1 RE2: a line matching RE1 is followed by one
# matching RE2; reject_pair: no such two lines.
pair_found() {
  awk -v first="$3" -v second="$4" 'previous ~ first && $0 ~ second { found = 1 }
                                    { previous = $0 } END { exit !found }' "$dir/$1"
}
expect_pair() {
  if pair_found "$@"; then
    echo "ok: $1: $2"
  else
    echo "FAIL: $1: $2 (no line matching $3 followed by one matching $4)"
    failed=1
  fi
}
reject_pair() {
  if pair_found "$@"; then
    echo "FAIL: $1: $2 (a line matching $3 is followed by one matching $4)"
    failed=1
  else
    echo "ok: $1: $2"
  fi
}

expect install.1 "title" '^\.TH INSTALL "1" ".*" "Ferrum kestrel 9\.4" "User Commands"$'
expect install.1 "name line" '^install \\- copy files into place'
expect install.1 "options from --help" '^\\fB\\-\\-strip\\-program\\fR=\\fI\\,PROGRAM\\/\\fR$'
for section in BACKUPS '"COMPARE MODE"' DIRECTORIES '"EXIT STATUS"' ENVIRONMENT EXAMPLES \
  '"SEE ALSO"'; do
  expect install.1 "section $section" "^\\.SH $section\$"
done
expect install.1 "environment variables" '^\.B (VERSION_CONTROL|SIMPLE_BACKUP_SUFFIX|POSIXLY_CORRECT)$'
expect install.1 "Info node" "^\\.B info \\\\\\(aq\\(kestrel\\) install invocation\\\\\\(aq\$"

expect test.1 "title" '^\.TH TEST "1" ".*" "Ferrum kestrel 9\.4" "User Commands"$'
expect test.1 "name line" '^test, \[ \\- evaluate a conditional expression$'
expect test.1 "operators from the help of [" '\\fB\\-nt\\fR'
for section in GRAMMAR '"COUNT RULES"' '"EXIT STATUS"' ENVIRONMENT EXAMPLES '"SEE ALSO"'; do
  expect test.1 "section $section" "^\\.SH $section\$"
done
expect test.1 "Info node" "^\\.B info \\\\\\(aq\\(kestrel\\) test invocation\\\\\\(aq\$"

expect install.1 "the ordinary user's form of the packaging example" \
  '^install \\-\\-unprivileged \\-\\-record=pkg\.mtree \\-\\-record\\-root=pkg'
# The continued descriptions of -nt and -ot stay in their items, and the
# exit-status list stays one list.
reject_pair test.1 "descriptions go on in their items" '^\.IP$' '^[a-z]'
expect test.1 "continued description of -nt" '^or FILE1 exists and FILE2 does not$'
expect_pair test.1 "exit-status list kept together" '^\.SS "Exit status:"$' '^\.PD 0$'

for page in install.1 test.1; do
  reject "$page" "no line for translators" 'Report translation errors'
  expect "$page" "LANGUAGE among the environment variables" '^\.B LANGUAGE$'
  # The footer's three lines are not run into one sentence.
  expect_pair "$page" "footer: documentation on its own line" '^\.br$' '^Full documentation <'
  expect_pair "$page" "footer: info command on its own line" '^\.br$' '^or available locally via: '
done
if [[ $(cat "$dir/[.1") == ".so man1/test.1" ]]; then
  echo "ok: [.1 sources test.1"
else
  echo "FAIL: [.1 is not the stub '.so man1/test.1'"
  failed=1
fi
exit $failed
