# Sourced by the benchmark scripts. copy_binary FROM... DIR-OR-FILE writes
# each program anew with a plain read and write (cat) and makes it
# executable: every binary that is timed is written the same way, since how
# a file was written changes how the kernel caches it, and with it start-up
# times.
copy_binary() {
  local last=${!#} from
  if [[ -d $last ]]; then
    for from in "${@:1:$#-1}"; do
      cat "$from" >"$last/$(basename "$from")" && chmod 0755 "$last/$(basename "$from")" || return 1
    done
  else
    cat "$1" >"$last" && chmod 0755 "$last"
  fi
}
