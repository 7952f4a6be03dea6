#!/usr/bin/env bash
# The hardening of the build, read off what was built: both programs are
# position-independent (test a static PIE: no interpreter, no library
# needed), install has RELRO and binds lazily unless built with
# KESTREL_BIND_NOW, the project's own code is compiled with the stack
# protector (its libraries call __stack_chk_fail) and, where it is
# optimised, with _FORTIFY_SOURCE (they call the checked __*_chk forms).
# Skips (status 77) for builds without hardening or with the sanitizers.
#   hardening_test.sh BUILD_DIR
set -uo pipefail
build=$1
cache=$build/CMakeCache.txt
bin=$build/bin

. "$(dirname "$0")/checks.sh"

skip_if_configured "$cache" 'KESTREL_(SANITIZE|FUZZ):BOOL=ON' "the sanitizer builds are not hardened"
skip_if_configured "$cache" 'KESTREL_HARDENING:[A-Z]*=(OFF|NO|FALSE|0)' \
  "built with -DKESTREL_HARDENING=OFF"
for tool in readelf nm; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: no $tool (package binutils)"; exit 77; }
done

elf_type() { readelf -h "$1" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p'; }
has_segment() { readelf -lW "$1" | grep -q "^ *$2 "; }
# The members of the project's own archives that call NAME-PATTERN.
archives=("$build/lib/libkestrel_support.a" "$build/src/libkestrel_copy.a"
  "$build/src/libkestrel_install_core.a" "$build/src/libkestrel_test_core.a")
symbols=$(nm "${archives[@]}" 2>/dev/null)
calls() { grep -qE " U $1\$" <<<"$symbols"; }

check "install is position-independent" test "$(elf_type "$bin/install")" = DYN
check "install has RELRO" has_segment "$bin/install" GNU_RELRO
if grep -qE '^KESTREL_BIND_NOW:[A-Z]*=(ON|YES|TRUE|1)$' "$cache" ||
  grep -qE '^CMAKE_EXE_LINKER_FLAGS:[A-Z]*=.*-z,now' "$cache"; then
  check "install binds at start, as configured" bash -c 'readelf -dW "$1" | grep -q BIND_NOW' _ \
    "$bin/install"
else
  check "install binds lazily" bash -c '! readelf -dW "$1" | grep -qE "BIND_NOW|Flags:.* NOW"' _ \
    "$bin/install"
fi
if grep -qE '^KESTREL_STATIC_TEST:[A-Z]*=(OFF|NO|FALSE|0)$' "$cache" ||
  grep -qE '^KESTREL_STATIC_PIE:[A-Z]*=(OFF|NO|FALSE|0)$' "$cache"; then
  echo "test is not linked as a static PIE here (KESTREL_STATIC_TEST or KESTREL_STATIC_PIE off)"
else
  check "test is position-independent" test "$(elf_type "$bin/test")" = DYN
  check "test has no interpreter" bash -c '! readelf -lW "$1" | grep -q INTERP' _ "$bin/test"
  check "test needs no shared library" bash -c '! readelf -dW "$1" | grep -q NEEDED' _ "$bin/test"
  check "[ is the same program as test" cmp -s "$bin/test" "$bin/["
fi
check "the project's code is compiled with the stack protector" calls __stack_chk_fail
if [[ $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache") == Debug ]]; then
  echo "_FORTIFY_SOURCE is not checked: a Debug build is not optimised"
else
  check "the project's code calls the checked forms of _FORTIFY_SOURCE" calls '__[a-z0-9_]+_chk'
fi

finish
