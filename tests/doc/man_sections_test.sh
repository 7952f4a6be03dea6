#!/usr/bin/env bash
# The generated pages have their titles, names and the sections of the
# include files, and leave out the help footer's line for translators.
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

for page in install.1 test.1; do
  reject "$page" "no line for translators" 'Report translation errors'
done
if [[ $(cat "$dir/[.1") == ".so man1/test.1" ]]; then
  echo "ok: [.1 sources test.1"
else
  echo "FAIL: [.1 is not the stub '.so man1/test.1'"
  failed=1
fi
exit $failed
