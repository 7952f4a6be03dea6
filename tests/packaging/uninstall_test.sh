#!/usr/bin/env bash
# make uninstall removes exactly what make install put in place: the build is
# installed into a scratch DESTDIR that already holds a file of someone
# else's beside the programs, the list is kept as make install keeps it, and
# after the removal only that file and empty directories are left.
#   uninstall_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stage=$scratch/stage
bindir=$(sed -n 's/^CMAKE_INSTALL_BINDIR:PATH=//p' "$build/CMakeCache.txt")
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[[ $bindir == /* ]] || bindir=$prefix/$bindir
mkdir -p "$stage$bindir"
echo "someone else's" >"$stage$bindir/other"

DESTDIR=$stage cmake --install "$build" >"$scratch/log" || { cat "$scratch/log"; exit 1; }
lists=$scratch/installed
"$source_dir/scripts/installed-files" record "$lists" "$stage" "$prefix" "$build/install_manifest.txt"
for program in test '[' install; do
  if [[ ! -x $stage$bindir/$program ]]; then
    echo "the install put no $bindir/$program in place" >&2
    exit 1
  fi
done
"$source_dir/scripts/installed-files" remove "$lists" "$stage" "$prefix" >/dev/null

left=$(cd "$stage" && find . ! -type d | LC_ALL=C sort)
if [[ $left != "./${bindir#/}/other" ]]; then
  echo "after uninstall the tree should hold only .$bindir/other and directories; it holds:" >&2
  echo "$left" >&2
  exit 1
fi
echo "1 passed, 0 failed"
