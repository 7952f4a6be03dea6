#!/usr/bin/env bash
# The build as a Debian binary package, checked by lintian: installed
# stripped into a scratch DESTDIR, moved under /usr, the manuals compressed
# as dh_compress would, packed by dpkg-deb with a minimal DEBIAN/control.
# Any tag about the project's own files (programs, manuals, Info manual,
# catalogue, completion) fails the test; the tags only a hand-made package
# gets are listed below with the reason each is not the project's. Skips
# (status 77) where dpkg-deb or lintian is missing.
#   lintian_test.sh BUILD_DIR
set -uo pipefail
build=$1

for tool in dpkg-deb lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (Debian packages dpkg, lintian)"
    exit 77
  fi
done
cache=$build/CMakeCache.txt
. "$(dirname "$0")/checks.sh"
skip_if_configured "$cache" 'KESTREL_(SANITIZE|FUZZ):BOOL=ON' "a sanitizer build is not one to package"
skip_if_configured "$cache" 'KESTREL_MANUALS:BOOL=OFF' \
  "built without the manuals (-DKESTREL_MANUALS=OFF), which the package needs"

# Tags of a package made by hand rather than by debhelper, and why they are
# no fault of the project's files:
ignored=(
  # The copyright file cites COPYING; writing it is the packaging's work.
  no-copyright-file
  # A Debian changelog belongs to the Debian packaging, not to the sources.
  no-changelog
  # Not a hand-made package's, but a choice of the build's, made by
  # measurement (cmake/hardening.cmake): install binds lazily unless the
  # packager links with -z now.
  hardening-no-bindnow
)

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
stage=$scratch/stage
# Where debhelper keeps a package's tree, so that dpkg-shlibdeps finds it.
mkdir -p "$scratch/source/debian" || exit 1
package=$scratch/source/debian/ferrum-kestrel

if ! DESTDIR=$stage cmake --install "$build" --strip >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"
  exit 1
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$cache")
# Whatever the build's prefix, the package puts it at /usr; the directories
# under the prefix keep their places, and any configured outside it (an
# absolute bindir elsewhere) stay where they are. One cp for the prefix, so
# that [ stays a hard link to test.
mkdir -p "$package/usr" && cp -a "$stage$prefix/." "$package/usr/" && rm -rf "${stage:?}$prefix" &&
  cp -a "$stage/." "$package/" || exit 1
# dh_compress: manual pages and Info manuals compressed, without a name or
# a time of their own.
find "$package" -type f \( -path '*/share/man/*' -o -path '*/share/info/*' \) ! -name '*.gz' \
  -exec gzip -9n {} +

# test and [ are static PIEs: position-independent (ET_DYN) and without an
# interpreter, which lintian takes for a shared library that names none of
# the libraries it needs. It needs none; the override names the two files
# only, so that the tag still fails the test for any other file.
overrides=$package/usr/share/lintian/overrides
mkdir -p "$overrides" || exit 1
{
  echo "# Static PIEs, which need no libraries."
  echo "ferrum-kestrel: shared-library-lacks-prerequisites [usr/bin/test]"
  echo "ferrum-kestrel: shared-library-lacks-prerequisites [usr/bin/\[]"
} >"$overrides/ferrum-kestrel"

# dh_shlibdeps: Depends from the libraries the programs link; without
# dpkg-shlibdeps (package dpkg-dev) the tags of a missing Depends are no
# fault of the programs.
depends=
if command -v dpkg-shlibdeps >/dev/null 2>&1; then
  printf 'Source: ferrum-kestrel\n\nPackage: ferrum-kestrel\nArchitecture: any\n' \
    >"$scratch/source/debian/control"
  depends=$(cd "$scratch/source" && dpkg-shlibdeps -O "-e$package/usr/bin/install" 2>"$scratch/shlibdeps.log" |
    sed -n 's/^shlibs:Depends=//p')
  if [[ -z $depends ]]; then
    echo "dpkg-shlibdeps found no dependencies of install:" >&2
    cat "$scratch/shlibdeps.log" >&2
    exit 1
  fi
else
  ignored+=(missing-dependency-on-libc undeclared-elf-prerequisites)
fi

# dh_md5sums.
mkdir "$package/DEBIAN"
(cd "$package" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$package/DEBIAN/md5sums" || exit 1
installed_size=$(du -sk --exclude=DEBIAN "$package" | cut -f1)
{
  echo "Package: ferrum-kestrel"
  echo "Version: $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")"
  echo "Architecture: $(dpkg --print-architecture)"
  echo "Maintainer: Ferrum kestrel developers <developers@ferrum-kestrel.example>"
  echo "Installed-Size: $installed_size"
  [[ -n $depends ]] && echo "Depends: $depends"
  cat <<EOF
Section: utils
Priority: optional
Description: conditional expressions and file installation for scripts
 test evaluates conditional expressions and answers with its exit
 status; install copies files into place with a mode, an owner, a group,
 backups and timestamps, and creates directory trees.
EOF
} >"$package/DEBIAN/control"
if ! dpkg-deb --root-owner-group --build "$package" "$scratch/ferrum-kestrel.deb" \
    >"$scratch/deb.log" 2>&1; then
  cat "$scratch/deb.log"
  exit 1
fi

lintian --no-cfg --display-level '>=pedantic' --suppress-tags "$(IFS=,; echo "${ignored[*]}")" \
  "$scratch/ferrum-kestrel.deb" >"$scratch/tags" 2>&1
# Lines of the form "L: package: tag [details]".
if grep -E '^[EWIPX]: ' "$scratch/tags" >"$scratch/faults"; then
  echo "FAIL: lintian reports tags about the package's files:"
  sed 's/^/  /' "$scratch/faults"
  exit 1
fi
# Anything else but lintian's remark on running as root means it did not
# get to check the package.
if grep -v -e '^running with root privileges is not recommended!$' "$scratch/tags" | grep -q .; then
  echo "FAIL: lintian did not check the package:"
  sed 's/^/  /' "$scratch/tags"
  exit 1
fi
echo "lintian: no tags on $(dpkg-deb -c "$scratch/ferrum-kestrel.deb" | grep -vc '/$') files"
