#!/usr/bin/env bash
# The Makefile as a packager drives it.
#   make_targets_test.sh dist SOURCE_DIR
#       make dist twice gives the same bytes, named by the version, unpacking
#       into one directory of that name (skips, status 77, outside a git
#       checkout)
#   make_targets_test.sh deps SOURCE_DIR
#       make INSTALL_DEPS=no where help2man and makeinfo are missing names
#       their packages and the switch that builds without the manuals, and
#       with that switch needs neither
#   make_targets_test.sh make SOURCE_DIR
#       one build without tests of a tree of its own (the unpacked make dist
#       tarball in a clean git checkout, else a copy of the sources), then: the
#       choices of the first make hold for make install; the packager's
#       flags come after the project's; under umask 077 the installed
#       directories are 0755; make uninstall removes one install of several,
#       chosen by DESTDIR and prefix, and refuses where nothing was installed
# Everything is installed under a scratch directory, also the "live" prefix.
set -uo pipefail
mode=$1 source_dir=$2

. "$(dirname "$0")/checks.sh"

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# run_make LOG MAKE-ARGUMENT...: make in the tree built here, its output in
# LOG; with none of the settings of the environment this test runs in (an
# outer make's MAKEFLAGS would pass on its command line), so that only the
# arguments are given. At most 8 jobs, beside the rest of the suite.
run_make() {
  local log=$1
  shift
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u CC -u CXX -u CPPFLAGS -u CFLAGS -u CXXFLAGS \
    -u LDFLAGS -u CMAKE_FLAGS -u BUILD_TESTING -u INSTALL_DEPS -u DESTDIR -u PREFIX -u prefix \
    -u exec_prefix -u bindir -u datarootdir -u datadir -u mandir -u infodir -u localedir \
    CMAKE_BUILD_PARALLEL_LEVEL=8 make -C "$tree" --no-print-directory "$@" >"$log" 2>&1
}

# show WHAT FILE: FILE indented under the heading WHAT.
show() { echo "  $1:"; sed 's/^/    /' "$2"; }

version=$(sed -n 's/^project(kestrel VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
name=kestrel-$version
in_git_checkout() { git -C "$source_dir" rev-parse --verify -q HEAD >/dev/null 2>&1; }

make_tarball() {
  make -C "$source_dir" --no-print-directory dist DISTDIR="$1" >"$1.log" 2>&1 ||
    { show "make dist" "$1.log"; return 1; }
}

if [[ $mode == dist ]]; then
  if ! in_git_checkout; then
    echo "skipped: $source_dir is not a git checkout, which make dist needs"
    exit 77
  fi
  check "make dist writes $name.tar.gz" make_tarball "$scratch/first"
  # A second second, so that a time recorded from the clock would differ.
  sleep 1
  check "a second make dist writes it too" make_tarball "$scratch/second"
  check "the two tarballs are the same bytes" \
    cmp "$scratch/first/$name.tar.gz" "$scratch/second/$name.tar.gz"
  check "the tarball is gzip without a name or time of its own" \
    bash -c '[[ $(head -c 8 "$1" | od -An -tx1 | tr -d " \n") == 1f8b080000000000 ]]' _ \
    "$scratch/first/$name.tar.gz"
  listing=$scratch/listing
  tar -tzvf "$scratch/first/$name.tar.gz" >"$listing"
  check "every entry lies in $name/" bash -c '! awk "{ print \$6 }" "$1" | grep -qv "^$2/"' _ \
    "$listing" "$name"
  check "every entry belongs to root, and none is writable but by its owner" \
    bash -c '! awk "\$2 != \"root/root\" || substr(\$1, 6, 1) == \"w\" || substr(\$1, 9, 1) == \"w\"" "$1" |
             grep -q .' _ "$listing"
  check "the tarball holds the build files, the sources and the licence" \
    bash -c 'for f in CMakeLists.txt Makefile COPYING src/test/main.cc scripts/configure; do
               grep -q " $2/$f\$" "$1" || { echo "  missing: $f"; exit 1; }; done' _ "$listing" "$name"
  check "no build directory is in the tarball" bash -c '! grep -q " $2/build" "$1"' _ "$listing" "$name"
  finish
fi

if [[ $mode == deps ]]; then
  # A PATH with every tool the dependency check looks for but the manuals'.
  tools=$scratch/bin
  mkdir "$tools" || exit 1
  for tool in bash grep cmake ninja g++ msgfmt; do
    found=$(command -v "$tool") || { echo "skipped: no $tool here"; exit 77; }
    ln -s "$found" "$tools/$tool"
  done
  deps() {
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u CMAKE_FLAGS -u BUILD_TESTING PATH="$tools" \
      "$(command -v make)" -C "$source_dir" --no-print-directory BUILD="$scratch/build" \
      INSTALL_DEPS=no BUILD_TESTING=OFF deps "$@" >"$scratch/out" 2>"$scratch/err"
  }
  deps
  status=$?
  # The script's two lines, then make's own about the failed recipe.
  want_err=$(printf '%s\n' \
    "missing build dependencies; install these packages: help2man texinfo" \
    "(or build without the manuals: make CMAKE_FLAGS=-DKESTREL_MANUALS=OFF, or cmake -DKESTREL_MANUALS=OFF)")
  check "without help2man and makeinfo the check fails" test "$status" -ne 0
  if [[ $(head -n 2 "$scratch/err") == "$want_err" ]]; then
    ((passed++))
  else
    ((failed++))
    echo "FAIL: the check names the packages of the manuals' tools and the switch"
    show "got" "$scratch/err"
  fi
  deps CMAKE_FLAGS=-DKESTREL_MANUALS=OFF
  status=$?
  check "without the manuals the check needs neither" test "$status" -eq 0 -a ! -s "$scratch/err"
  finish
fi

# The tree to build: the tarball a packager would unpack, when it holds what
# is checked out; else the sources as they are (uncommitted changes, or no
# git at all).
if in_git_checkout && [[ -z $(git -C "$source_dir" status --porcelain --untracked-files=no) ]]; then
  make_tarball "$scratch" || exit 1
  tar -C "$scratch" -xzf "$scratch/$name.tar.gz" || exit 1
  tree=$scratch/$name
  echo "building the unpacked $name.tar.gz"
else
  tree=$scratch/sources
  mkdir "$tree" &&
    tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf - || exit 1
  echo "building a copy of $source_dir (uncommitted changes or no git checkout: not the make dist tarball)"
fi
build=$tree/build
live=$scratch/prefix

# The first make: no tests, no manuals, nothing optimised (the build is
# here to be installed, not run much; with no build type given, the
# packager's -O0 is the level used), an unused definition for CPPFLAGS and
# an option of no effect for LDFLAGS to be found by.
first=(BUILD_TESTING=OFF INSTALL_DEPS=no CMAKE_FLAGS=-DKESTREL_MANUALS=OFF
  "CFLAGS=-O0 -g0" "CXXFLAGS=-O0 -g0" CPPFLAGS=-DKESTREL_PACKAGER_CPPFLAGS LDFLAGS=-Wl,-O0
  prefix="$live")
if ! run_make "$scratch/first.log" "${first[@]}"; then
  show "the first make failed" "$scratch/first.log"
  exit 1
fi
check "the tree builds test and install" test -x "$build/bin/test" -a -x "$build/bin/install"
check "the built test answers" "$build/bin/test" -x "$build/bin/install"
check "the built install names its version" \
  bash -c '[[ $("$1" --version | head -n 1) == "install (Ferrum kestrel) $2" ]]' _ \
  "$build/bin/install" "$version"

# The packager's flags: CPPFLAGS reaches C and C++ compilations, every flag
# of the packager's comes after the project's warnings and hardening, and
# no other optimisation level comes after the packager's.
# every_line PREFIX PATTERN: each line of build.ninja that starts with
# PREFIX matches PATTERN, and there is at least one.
every_line() {
  local lines
  lines=$(grep -E "^  $1 = " "$build/build.ninja")
  [[ -n $lines ]] && ! grep -qvE -- "$2" <<<"$lines"
}
check "the packager's CFLAGS, CXXFLAGS and CPPFLAGS follow the project's flags in every compilation" \
  every_line FLAGS '-Wshadow .*-fstack-protector-strong .*-O0 -g0 -DKESTREL_PACKAGER_CPPFLAGS( |$)'
check "no optimisation level follows the packager's" every_line FLAGS '-O0 -g0 (-[^O]|[^-])*$'
check "the packager's LDFLAGS follow the project's in every link" \
  every_line LINK_FLAGS '-pie -Wl,-z,relro .*-Wl,-O0( |$)'
check "with the packager's -O and no build type, the build type is None" \
  grep -qx 'CMAKE_BUILD_TYPE:STRING=None' "$build/CMakeCache.txt"

# make install with no settings: the first make's hold, so nothing is
# configured again (which would turn the tests on and ask for GoogleTest).
cp "$build/kestrel-configuration" "$scratch/configuration"
if (umask 077 && run_make "$scratch/install1.log" install DESTDIR="$scratch/stage1"); then
  ((passed++))
else
  ((failed++))
  show "FAIL: make install after the first make" "$scratch/install1.log"
fi
check "make install did not configure again" cmp -s "$scratch/configuration" "$build/kestrel-configuration"
check "make install ran no configure step" bash -c '! grep -q "^-- Configuring" "$1"' _ \
  "$scratch/install1.log"
check "the build still has the tests off" grep -qx 'BUILD_TESTING:BOOL=OFF' "$build/CMakeCache.txt"
check "make install installed under the first make's prefix" test -x "$scratch/stage1$live/bin/install"

# Modes under umask 077: new directories 0755, programs 0755, the rest 0644.
modes_wrong() {
  local stage=$1
  find "$stage" -type d ! -perm 0755 -printf '%m %p\n'
  find "$stage$live/bin" -type f ! -perm 0755 -printf '%m %p\n'
  find "$stage" -type f ! -path "$stage$live/bin/*" ! -perm 0644 -printf '%m %p\n'
}
modes_wrong "$scratch/stage1" >"$scratch/modes"
check "under umask 077 every installed directory is 0755 and every file 0755 or 0644" \
  test ! -s "$scratch/modes"
[[ -s $scratch/modes ]] && show "wrong modes" "$scratch/modes"
check "[ is installed as a hard link to test" test "$scratch/stage1$live/bin/[" -ef "$scratch/stage1$live/bin/test"

# Three installs: two staged, one into the live prefix.
check "a second staged install" run_make "$scratch/install2.log" install DESTDIR="$scratch/stage2"
check "an install into the live prefix" run_make "$scratch/install3.log" install
files_in() { (cd "$1" 2>/dev/null && find . ! -type d | LC_ALL=C sort); }
files_in "$scratch/stage2" >"$scratch/stage2.before"
files_in "$live" >"$scratch/live.before"
check "the staged install has the programs" grep -qx "./${live#/}/bin/test" "$scratch/stage2.before"
check "the live install has the programs" grep -qx ./bin/test "$scratch/live.before"

# Every file of every install the test made.
all_installed() {
  local dir
  for dir in "$scratch"/stage? "$live" "$scratch/other"; do
    if [[ -d $dir ]]; then find "$dir" ! -type d; fi
  done | LC_ALL=C sort
}

# refuses WHY DESTDIR PREFIX MAKE-ARGUMENT...: make uninstall fails with the
# message that nothing was installed with DESTDIR and PREFIX, and removes
# nothing anywhere.
refuses() {
  local why=$1 destdir=$2 prefix=$3
  shift 3
  local log=$scratch/refused.log
  all_installed >"$scratch/installed.before"
  if run_make "$log" uninstall "$@"; then
    ((failed++))
    show "FAIL: $why: make uninstall succeeded" "$log"
    return
  fi
  local want="nothing to uninstall: make install has installed nothing with DESTDIR=$destdir prefix=$prefix"
  if grep -qxF -- "$want" "$log" && all_installed | cmp -s - "$scratch/installed.before"; then
    ((passed++))
  else
    ((failed++))
    echo "FAIL: $why"
    echo "  expected: $want"
    show "got" "$log"
  fi
}
refuses "uninstall from a DESTDIR nothing was installed into" "$scratch/elsewhere" "$live" \
  DESTDIR="$scratch/elsewhere"
refuses "uninstall from a prefix nothing was installed into" "$scratch/stage2" "$scratch/other" \
  DESTDIR="$scratch/stage2" prefix="$scratch/other"

# The install into stage1, named with a trailing slash, is removed; the
# others stay as they were.
check "make uninstall of the first staged install" \
  run_make "$scratch/uninstall1.log" uninstall DESTDIR="$scratch/stage1/"
check "it removed every file of the first staged install" test -z "$(files_in "$scratch/stage1")"
check "the second staged install is untouched" \
  bash -c 'cmp -s <(cd "$1" && find . ! -type d | LC_ALL=C sort) "$2"' _ "$scratch/stage2" \
  "$scratch/stage2.before"
check "the live install is untouched" \
  bash -c 'cmp -s <(cd "$1" && find . ! -type d | LC_ALL=C sort) "$2"' _ "$live" "$scratch/live.before"
refuses "a second uninstall of the same install" "$scratch/stage1" "$live" DESTDIR="$scratch/stage1"
check "make uninstall of the live install" run_make "$scratch/uninstall3.log" uninstall
check "it removed every file of the live install" test -z "$(files_in "$live")"
check "the second staged install is still untouched" \
  bash -c 'cmp -s <(cd "$1" && find . ! -type d | LC_ALL=C sort) "$2"' _ "$scratch/stage2" \
  "$scratch/stage2.before"

# A choice given again with another value holds from then on.
other=$scratch/other
check "make with another prefix" run_make "$scratch/other.log" prefix="$other"
check "make install then installs under the new prefix" \
  run_make "$scratch/install4.log" install DESTDIR="$scratch/stage4"
check "the new prefix holds the programs" test -x "$scratch/stage4$other/bin/install"
check "the tests are still off" grep -qx 'BUILD_TESTING:BOOL=OFF' "$build/CMakeCache.txt"
refuses "the earlier staged install is not under the new prefix" "$scratch/stage2" "$other" \
  DESTDIR="$scratch/stage2"
check "the earlier staged install is removed when its prefix is named" \
  run_make "$scratch/uninstall2.log" uninstall DESTDIR="$scratch/stage2" prefix="$live"
check "it removed every file of that install" test -z "$(files_in "$scratch/stage2")"

finish
