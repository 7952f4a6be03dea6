#!/usr/bin/env bash
# Installing files: BUILD/bin/install against floor programs doing the least
# each job needs (bench/install_floor.c; linked as the installer is),
# interleaved, medians of the per-round time ratios. A new file's floor
# places it as install does: made unnamed in the destination's directory,
# copied in the kernel, fchmod, linked into place (or renamed over an
# existing destination). Every figure is also given against the plain floor,
# which creates the destination exclusively by name instead. Cases and
# targets (the ratio of install to the floor):
#   a. one 4 KiB file with -m 0644, one invocation per file (the makefile
#      case), in LC_ALL=C and LC_ALL=C.UTF-8: at most 1.05; also reported:
#      the installer with libacl and libattr linked statically, the floor
#      with both loaded as shared libraries, and in a shorter run of their
#      own (LC_ALL=C) what a user would run instead: Python's
#      shutil.copyfile and os.chmod, cmake -E copy and chmod (from sh -c, as
#      a makefile runs them)
#   b. 3000 files of 1-8 KiB into one directory in one invocation: 1.10;
#      also reported: the same in one Python process, cmake -E copy and
#      chmod, and tar | tar
#   c. one 1 GiB file: 1.05
#   d. install -d of paths 250, 500 and 1000 components deep: the time of
#      1000 at most 5 times that of 250, and the system calls per component
#      the same from 250 to 500 as from 500 to 1000 (strace -f -c)
#   e. 30 000 files as in b: 1.10, and the cost per file flat from 3000 to
#      30 000: install's time per file grows at most 5% more than the
#      floor's (needs b in the same run)
#   f. install -C over 3000 identical files against a floor that opens,
#      compares and leaves each alone: 1.15
#   g. install -d of 1000 sibling directories d/x1 ... d/x1000 (d there)
#      against a floor that makes each with one mkdir: 1.10; also reported:
#      mkdir -p
#   h. install -b, numbered and existing, of BENCH_BACKUP_FILES files
#      (default 1000, which the default run can afford while each backup
#      reads the whole directory; the full case is 8000) into a directory
#      holding their earlier versions: at most 2 times the same run
#      without -b
#   p. 3000 and 30 000 files as in b and e with the copying threads on,
#      everything run on 4 CPUs (taskset -c 0-3): at most 0.60 of the
#      single-threaded floor
# Every case but p runs install with one thread (KESTREL_INSTALL_THREADS=1),
# so that its figures stay those of the single-threaded code.
#   bench/install_file.sh BUILD   BENCH_RUNS (rounds of a, default 1000),
#                                 BENCH_CASES (default "a b c d e f g h p"),
#                                 BENCH_DIR (scratch; c needs 3 GiB),
#                                 BENCH_OTHER_RUNS (rounds of a against
#                                 the other programs, default 50),
#                                 BENCH_BACKUP_FILES, BENCH_BACKUP_ROUNDS
#                                 (rounds of h, default 3)
set -uo pipefail
. "$(dirname "$0")/copy_binary.sh"
build=$1

targets=(kestrel_install bench_install_floor bench_install_floor_shared_acl
  bench_install_measure bench_make_files)
if cmake --build "$build" --target help 2>/dev/null | grep -q '^bench_install_static_acl:'; then
  targets+=(bench_install_static_acl)
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null || exit 2
bench=$(cd "$build/bench" && pwd) || exit 2
program_built=$(cd "$build/bin" && pwd)/install
measure=$bench/bench_install_measure
make_files=$bench/bench_make_files

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/kestrel-install-bench.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
# The same kind of copy for every binary timed.
copy_binary "$program_built" install || exit 2
copy_binary "$bench/bench_install_floor" floor || exit 2
copy_binary "$bench/bench_install_floor_shared_acl" floor-shared-acl || exit 2
static=
if [[ -x $bench/bench_install_static_acl ]]; then
  copy_binary "$bench/bench_install_static_acl" install-static-acl || exit 2
  static=$work/install-static-acl
fi
program=$work/install
floor=$work/floor

echo "install: $(ldd "$program" | awk '{ print $1 }' | tr '\n' ' ')"
echo "floor:   $(ldd "$floor" | awk '{ print $1 }' | tr '\n' ' ')"

# What a user would run instead, by absolute path where it is spawned
# directly: the interpreter itself, not a wrapper script in front of it.
python=
if command -v python3 >/dev/null; then
  python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)
  [[ -x $python ]] || python=
fi
have_cmake=$(command -v cmake >/dev/null && echo yes)
have_tar=$(command -v tar >/dev/null && echo yes)
copy_py='import os, shutil, sys
for source in sys.argv[2:]:
    dest = os.path.join(sys.argv[1], os.path.basename(source))
    shutil.copyfile(source, dest)
    os.chmod(dest, 0o644)'
# The alternatives for copying SOURCE... into DIR: measure's command words.
alternatives() {
  local dir=$1
  shift
  [[ -n $python ]] && printf '%s\0' -- @python-shutil "$python" -c "$copy_py" "$dir" "$@"
  [[ -n $have_cmake ]] && printf '%s\0' -- @cmake-E-copy+chmod /bin/sh -c \
    'd=$1; shift; cmake -E copy "$@" "$d/" && exec chmod 0644 "$d"/*' sh "$dir" "$@"
}

status=0
note() { (($1 > status)) && status=$1; }
want() { [[ " ${BENCH_CASES:-a b c d e f g h p} " == *" $1 "* ]]; }
export KESTREL_INSTALL_THREADS=1

if want a; then
  head -c 4096 /dev/urandom >one
  others=()
  [[ -n $static ]] && others+=(-- "$static" -m 0644 one out/f)
  others+=(-- "$work/floor-shared-acl" one one out/f)
  for locale in C C.UTF-8; do
    echo "(a) one 4 KiB file, -m 0644, ${BENCH_RUNS:-1000} rounds, LC_ALL=$locale"
    rc=0
    LC_ALL=$locale "$measure" -max 1.05 -refs 2 "${BENCH_RUNS:-1000}" out/ \
      -- "$floor" one one out/f -- @plain-floor "$floor" plain-one one out/f \
      -- "$program" -m 0644 one out/f "${others[@]}" || rc=$?
    note $rc
  done
  # Each of these starts in tens of milliseconds: fewer rounds of their own.
  extra=()
  [[ -n $python ]] && extra+=(-- @python-shutil "$python" -c \
    'import os, shutil, sys; shutil.copyfile(sys.argv[1], sys.argv[2]); os.chmod(sys.argv[2], 0o644)' \
    one out/f)
  [[ -n $have_cmake ]] && extra+=(-- @cmake-E-copy+chmod /bin/sh -c \
    'cmake -E copy "$1" "$2" && exec chmod 0644 "$2"' sh one out/f)
  if ((${#extra[@]})); then
    echo "(a) the same against what a user would run instead, ${BENCH_OTHER_RUNS:-50} rounds, LC_ALL=C"
    rc=0
    LC_ALL=C "$measure" -judge 0 -refs 2 "${BENCH_OTHER_RUNS:-50}" out/ \
      -- "$floor" one one out/f -- @plain-floor "$floor" plain-one one out/f \
      -- "$program" -m 0644 one out/f "${extra[@]}" || rc=$?
    note $rc
  fi
fi

# many COUNT ROUNDS MAX [others]: COUNT files of 1-8 KiB into one
# directory; with "others", also what a user would run instead.
many() {
  local count=$1 rounds=$2 max=$3 with=${4:-}
  rm -rf many && mkdir many && "$make_files" many "$count" || return 2
  local sources=(many/f*) extra=()
  if [[ $with == others ]]; then
    mapfile -d '' extra < <(alternatives out "${sources[@]}")
    [[ -n $have_tar ]] &&
      extra+=(-- @tar-pipe /bin/sh -c 'cd many && tar -cf - f* | tar -C ../out -xf -')
  fi
  if [[ $with == others ]]; then
    # The packaging options, reported beside: the record in the cleaned tree.
    extra+=(-- @with-record "$program" --record=out/METALOG --record-root=out -m 0644 -t out
            "${sources[@]}")
  fi
  "$measure" -max "$max" -refs 2 "$rounds" out/ -- "$floor" many out "${sources[@]}" \
    -- @plain-floor "$floor" plain-many out "${sources[@]}" \
    -- "$program" -m 0644 -t out "${sources[@]}" "${extra[@]}"
}

declare -A per_file
if want b; then
  echo "(b) 3000 files of 1-8 KiB into one directory, 31 rounds"
  rc=0
  many 3000 31 1.10 others >b.out || rc=$?
  cat b.out
  note $rc
  per_file[install3000]=$(awk '$1 == "install" { print $3 / 3000 }' b.out)
  per_file[floor3000]=$(awk '$1 == "floor" { print $3 / 3000 }' b.out)
fi

if want b; then
  # --sync waits for the disk at every file: fewer files, fewer rounds.
  echo "(b') 300 files of 1-8 KiB into one directory with --sync (reported only), 5 rounds"
  rm -rf many && mkdir many && "$make_files" many 300 || note 2
  sources=(many/f*)
  "$measure" -max 1000 -refs 2 5 out/ -- "$floor" many out "${sources[@]}" \
    -- @plain-floor "$floor" plain-many out "${sources[@]}" \
    -- "$program" -m 0644 -t out "${sources[@]}" \
    -- @with-sync "$program" --sync -m 0644 -t out "${sources[@]}" || note 2
fi

if want c; then
  echo "(c) one 1 GiB file, 11 rounds"
  head -c $((1 << 30)) /dev/urandom >big
  rc=0
  "$measure" -max 1.05 -refs 2 11 out/ -- "$floor" one big out/big \
    -- @plain-floor "$floor" plain-one big out/big \
    -- "$program" -m 0644 big out/big || rc=$?
  note $rc
  rm -f big
fi

if want d; then
  echo "(d) install -d, depth 250, 500, 1000"
  deep() { local p=d; for ((i = 1; i < $1; i++)); do p+=/d; done; echo "$p"; }
  declare -A seconds calls
  for depth in 250 500 1000; do
    path=$(deep "$depth")
    # Only reported: the ratio to a floor that makes the same directories.
    "$measure" -max 1000 21 d/ -- "$floor" mkdirs "$path" -- "$program" -d "$path" >d.out ||
      note 2
    grep -v "target" d.out | sed "s/^/  depth $depth: /"
    seconds[$depth]=$(awk '$1 == "install" { print $3 }' d.out)
    rm -rf d
    if command -v strace >/dev/null; then
      strace -f -c -o d.calls "$program" -d "$path" || note 2
      calls[$depth]=$(awk '$NF == "total" { print $(NF - 2) }' d.calls)
      rm -rf d
      echo "  depth $depth: ${calls[$depth]} system calls"
    fi
  done
  awk -v a="${seconds[250]}" -v b="${seconds[1000]}" 'BEGIN {
    r = b / a; printf "  time(1000) / time(250) = %.2f (target: at most 5)\n", r; exit !(r <= 5) }' ||
    note 1
  if [[ -n ${calls[250]:-} ]]; then
    awk -v a="${calls[250]}" -v m="${calls[500]}" -v b="${calls[1000]}" 'BEGIN {
      x = (m - a) / 250; y = (b - m) / 500
      printf "  system calls per component: %.2f (250 to 500), %.2f (500 to 1000)\n", x, y
      exit !(y <= x * 1.05 + 0.05) }' || note 1
  fi
fi

if want e; then
  echo "(e) 30 000 files of 1-8 KiB into one directory, 5 rounds"
  rc=0
  many 30000 5 1.10 >e.out || rc=$?
  cat e.out
  note $rc
  if [[ -n ${per_file[install3000]:-} ]]; then
    awk -v i3="${per_file[install3000]}" -v f3="${per_file[floor3000]}" \
      -v i30="$(awk '$1 == "install" { print $3 / 30000 }' e.out)" \
      -v f30="$(awk '$1 == "floor" { print $3 / 30000 }' e.out)" 'BEGIN {
      gi = i30 / i3; gf = f30 / f3
      printf "  per file, 3000 to 30 000: install %.1f to %.1f us (x%.3f), floor %.1f to %.1f us (x%.3f)\n",
        i3 * 1e3, i30 * 1e3, gi, f3 * 1e3, f30 * 1e3, gf
      printf "  growth of install per file against the floor'\''s: %.3f (target: at most 1.05)\n", gi / gf
      exit !(gi / gf <= 1.05) }' || note 1
  else
    echo "  (the cost per file from 3000 to 30 000 needs case b in the same run)"
  fi
fi

if want f; then
  echo "(f) install -C over 3000 identical files, 30 rounds"
  rm -rf many same && mkdir many same && "$make_files" many 3000 || note 2
  sources=(many/f*)
  "$floor" many same "${sources[@]}" || note 2
  # Nothing is cleaned between runs: every run finds the same copies.
  rc=0
  "$measure" -max 1.15 30 nothing-to-clean -- "$floor" compare same "${sources[@]}" \
    -- "$program" -C -m 0644 -t same "${sources[@]}" || rc=$?
  note $rc
  rm -rf many same
fi

if want g; then
  echo "(g) install -d of 1000 sibling directories, 100 rounds"
  siblings=()
  for i in $(seq 1 1000); do siblings+=(d/x$i); done
  rc=0
  "$measure" -max 1.10 100 d/ -- "$floor" dirs "${siblings[@]}" \
    -- "$program" -d "${siblings[@]}" -- /bin/mkdir -p "${siblings[@]}" || rc=$?
  note $rc
fi

if want h; then
  files=${BENCH_BACKUP_FILES:-1000}
  rounds=${BENCH_BACKUP_ROUNDS:-3}
  echo "(h) install -b of $files files over their earlier versions, $rounds rounds"
  rm -rf many old && mkdir many old && "$make_files" many "$files" && "$make_files" old "$files" ||
    note 2
  sources=(many/f*)
  # Before every run: out holds the earlier versions, and no backups.
  rc=0
  "$measure" -max 2 -judge 2 -setup "$floor" plain-many out old/f* ';' "$rounds" out/ \
    -- @without-b "$program" -m 0644 -t out "${sources[@]}" \
    -- @numbered "$program" --backup=numbered -m 0644 -t out "${sources[@]}" \
    -- @existing "$program" --backup=existing -m 0644 -t out "${sources[@]}" || rc=$?
  note $rc
  rm -rf many old
fi

if want p; then
  if ! command -v taskset >/dev/null || ! taskset -c 0-3 true 2>/dev/null; then
    echo "(p) skipped: cannot run on CPUs 0-3 (taskset)"
  else
    for count in 3000 30000; do
      rounds=$((count > 3000 ? 5 : 31))
      echo "(p) $count files of 1-8 KiB into one directory, copying threads on 4 CPUs, $rounds rounds"
      rm -rf many && mkdir many && "$make_files" many "$count" || note 2
      sources=(many/f*)
      # The same with one thread, pinned alike, beside: only for the shorter
      # list (four lists of 30 000 names are past what exec takes).
      extra=()
      ((count <= 3000)) && extra=(-- @one-thread /usr/bin/env KESTREL_INSTALL_THREADS=1
        "$program" -m 0644 -t out "${sources[@]}")
      rc=0
      # The floor ignores the variable; install takes as many threads as
      # the 4 CPUs allow.
      KESTREL_INSTALL_THREADS=8 taskset -c 0-3 "$measure" -max 0.60 -refs 2 "$rounds" out/ \
        -- "$floor" many out "${sources[@]}" \
        -- @plain-floor "$floor" plain-many out "${sources[@]}" \
        -- "$program" -m 0644 -t out "${sources[@]}" "${extra[@]}" || rc=$?
      note $rc
    done
    rm -rf many
  fi
fi
exit $status
