#!/usr/bin/env bash
# The bash completion of install, called as bash calls it: COMP_WORDS,
# COMP_CWORD, COMP_LINE and COMP_POINT prepared for a command line with the
# cursor at its end, then the replies compared with what must be offered.
#   install_completion_test.sh COMPLETION INSTALL plain|bash-completion
# "plain" sources the completion alone; "bash-completion" loads
# bash-completion's helpers first (and skips, status 77, without them).
# The options expected are read from INSTALL --help, so an option the
# program has and the completion lacks is found.
set -u

completion=$1 install_program=$2 mode=$3
bash_completion_script=${KESTREL_BASH_COMPLETION:-/usr/share/bash-completion/bash_completion}

if [[ $mode == bash-completion ]]; then
  if [[ ! -r $bash_completion_script ]]; then
    echo "skipped: bash-completion is not installed ($bash_completion_script; package bash-completion)"
    exit 77
  fi
  # bash_completion reads the settings of an interactive shell it may not
  # find; its own defaults are what is wanted.
  BASH_COMPLETION_USER_DIR=/nonexistent
  # shellcheck disable=SC1090
  source "$bash_completion_script" || { echo "FAIL: cannot load $bash_completion_script"; exit 1; }
  declare -F _init_completion >/dev/null || { echo "FAIL: no _init_completion"; exit 1; }
fi
# shellcheck disable=SC1090
source "$completion" || { echo "FAIL: cannot source $completion"; exit 1; }

help_text=$(timeout 10 "$install_program" --help) || { echo "FAIL: $install_program --help"; exit 1; }

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/work" "$scratch/work/dA" "$scratch/work/dB" "$scratch/bin"
: >"$scratch/work/dfile"
: >"$scratch/work/-dash"
printf '#!/bin/sh\n' >"$scratch/bin/kstrip-a"
printf '#!/bin/sh\n' >"$scratch/bin/kstrip-b"
printf 'not a program\n' >"$scratch/bin/kstrip-data"
chmod 755 "$scratch/bin/kstrip-a" "$scratch/bin/kstrip-b"
chmod 644 "$scratch/bin/kstrip-data"
cd "$scratch/work" || exit 1

passed=0 failed=0

# Splits LINE into words as bash does for these lines: at blanks, with "="
# a word of its own; a trailing blank starts an empty word.
split_line() {
  local line=$1 part
  local -a parts
  words_of_line=()
  read -ra parts <<<"$line"
  for part in "${parts[@]}"; do
    while [[ $part == *=* ]]; do
      [[ ${part%%=*} ]] && words_of_line+=("${part%%=*}")
      words_of_line+=("=")
      part=${part#*=}
    done
    [[ $part ]] && words_of_line+=("$part")
  done
  [[ $line == *' ' ]] && words_of_line+=("")
}

# Prints the sorted replies for LINE, one a line; the completion's standard
# error goes to the file errors.
replies_for() {
  local line=$1
  split_line "$line"
  COMP_WORDS=("${words_of_line[@]}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local previous=
  ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}
  _kestrel_install install "${COMP_WORDS[COMP_CWORD]}" "$previous" 2>"$scratch/errors"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect WHY LINE [REPLY]...: the replies for LINE are exactly the REPLYs.
expect() {
  local why=$1 line=$2
  shift 2
  local want got
  want=$( (($#)) && printf '%s\n' "$@" | LC_ALL=C sort)
  got=$(replies_for "$line")
  if [[ $got == "$want" && ! -s $scratch/errors ]]; then
    ((passed++))
  else
    ((failed++))
    echo "FAIL: $why: '$line'"
    echo "  expected: $(echo $want)"
    echo "  got:      $(echo $got)"
    [[ -s $scratch/errors ]] && echo "  stderr:   $(cat "$scratch/errors")"
  fi
}

# The options as the lines of --help that describe options list them (the
# first long option of such a line): long ones that require an argument
# with "=", short ones as "-X".
mapfile -t long_options < <(grep -E -- '^ +(-[A-Za-z], )?--' <<<"$help_text" |
  sed -E -e 's/^ +(-[A-Za-z], )?(--[a-z-]+(=|\[=)?).*/\2/' -e 's/\[=$//' | LC_ALL=C sort -u)
mapfile -t short_options < <(grep -oE -- '^  -[A-Za-z]' <<<"$help_text" | sed -e 's/^  //' |
  LC_ALL=C sort -u)
if ((${#long_options[@]} < 10 || ${#short_options[@]} < 10)); then
  echo "FAIL: could not read the options from $install_program --help"
  exit 1
fi

# Names from the system's databases as getent lists them; a group name that
# is no user name tells completion of users and of groups apart.
names_with_prefix() { getent "$1" | cut -d: -f1 | grep -E "^$2" | LC_ALL=C sort -u; }
mapfile -t all_users < <(getent passwd | cut -d: -f1)
group_only=
while IFS= read -r name; do
  if ! printf '%s\n' "${all_users[@]}" | grep -qxF -- "$name"; then
    group_only=$name
    break
  fi
done < <(getent group | cut -d: -f1 | grep -E '^[a-z_][a-z0-9_-]*$')

# Options.
expect "every long option" "install --" "${long_options[@]}"
expect "every option" "install -" "${short_options[@]}" "${long_options[@]}"
expect "long options by prefix" "install --str" --strip --strip-program=
expect "one long option" "install --comp" --compare
expect "options after operands" "install dfile -" "${short_options[@]}" "${long_options[@]}"
expect "no options after --" "install -- -d" -dash

# Values of --backup.
expect "every backup type" "install --backup=" none off numbered t existing nil simple never
expect "backup types by prefix" "install --backup=n" none numbered nil never
expect "one backup type" "install --backup=nu" numbered
expect "backup types after an abbreviated option" "install --back=s" simple
expect "a separate word after --backup is an operand" "install --backup d" dA dB dfile

# Users and groups.
mapfile -t users_ro < <(names_with_prefix passwd ro)
expect "users after -o" "install -o ro" "${users_ro[@]}"
expect "users after --owner=" "install --owner=ro" "${users_ro[@]}"
expect "users after an abbreviated --owner" "install --own ro" "${users_ro[@]}"
mapfile -t groups_ro < <(names_with_prefix group ro)
expect "groups after -g" "install -g ro" "${groups_ro[@]}"
expect "groups after --group=" "install --group=ro" "${groups_ro[@]}"
if [[ $group_only ]]; then
  mapfile -t users_g < <(names_with_prefix passwd "$group_only")
  mapfile -t groups_g < <(names_with_prefix group "$group_only")
  expect "groups, not users, after -g" "install -g $group_only" "${groups_g[@]}"
  expect "users, not groups, after -o" "install -m 644 -o $group_only" "${users_g[@]}"
else
  echo "note: every group name is also a user name here: users and groups not told apart"
fi

# Values attached to short options, alone or at the end of a cluster: the
# word keeps its options and gets the value completed.
mapfile -t attached_users < <(names_with_prefix passwd ro | sed 's/^/-o/')
expect "users attached to -o" "install -oro" "${attached_users[@]}"
mapfile -t attached_groups < <(names_with_prefix group ro | sed 's/^/-vg/')
expect "groups attached to -g in a cluster" "install -vgro" "${attached_groups[@]}"
if [[ $group_only ]]; then
  mapfile -t attached_groups < <(names_with_prefix group "$group_only" | sed 's/^/-g/')
  expect "groups, not users, attached to -g" "install -g$group_only" "${attached_groups[@]}"
  mapfile -t attached_users < <(names_with_prefix passwd "$group_only" | sed 's/^/-o/')
  expect "users, not groups, attached to -o" "install -o$group_only" "${attached_users[@]}"
fi
expect "directories attached to -t" "install -td" -tdA/ -tdB/
expect "directories attached to -t in a cluster" "install -Dtd" -DtdA/ -DtdB/
expect "directories attached to -t after an operand" "install dfile -tdA" -tdA/
expect "nothing for a mode attached to -m" "install -m64"
expect "nothing for a suffix attached to -S" "install -S.b"
expect "nothing for a mode attached in a cluster" "install -Dm7"
expect "a short option alone is completed as an option" "install -o" -o

# Strip programs: commands found through PATH, or files for a path.
saved_path=$PATH
PATH=$scratch/bin:$PATH
expect "programs after --strip-program=" "install -s --strip-program=kstrip" kstrip-a kstrip-b
expect "programs after --strip-program" "install -s --strip-program kstrip" kstrip-a kstrip-b
expect "files after --strip-program=./" "install -s --strip-program=./d" ./dA ./dB ./dfile
PATH=$saved_path

# Directories after -t and in directory mode.
expect "directories after -t" "install -t d" dA dB
expect "directories after --target-directory=" "install --target-directory=d" dA dB
expect "directories after --record-root=" "install --record-root=d" dA dB
expect "directories after --accounts-from=" "install --accounts-from=d" dA dB
expect "files after --record=" "install --record=d" dA dB dfile
expect "directories after -t in a cluster" "install -Dt d" dA dB
expect "directories after an abbreviated --target-directory" "install --targ d" dA dB
expect "directories under -d" "install -d d" dA dB
expect "directories under -d in a cluster" "install -vd d" dA dB
expect "directories under --directory" "install --directory -m 755 d" dA dB
expect "directories under an abbreviated --directory" "install --dir dA d" dA dB

# Files otherwise.
expect "files as the first operand" "install d" dA dB dfile
expect "files after an option's argument" "install -m 644 d" dA dB dfile
expect "files after -t's directory" "install -t dA d" dA dB dfile
expect "files when -d is -m's argument" "install -m -d d" dA dB dfile
expect "files after a user" "install -o root dfile d" dA dB dfile
expect "files after a bare --context" "install --context d" dA dB dfile

echo "$passed passed, $failed failed"
((failed == 0))
