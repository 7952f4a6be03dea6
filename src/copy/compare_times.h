// Ordering a destination's modification time against its source's, as the
// destination's file system can represent them.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace kestrel {

// Below, equal to or above 0 as the destination's modification time
// (dst->st_mtim) is below, equal to or above the source's (src->st_mtim).
// With truncate_source the source time is first cut down to the timestamp
// resolution of the file system holding dest_rel_name (relative to
// dest_dir_fd), as a copy that kept the source's times would have stored
// it. Prints nothing.
int compare_times_for_update(const struct stat *dst, const struct stat *src, int dest_dir_fd,
                             const char *dest_rel_name, bool truncate_source);

// The timestamp resolution in nanoseconds (1 up to 2000000000) of the file
// system with statfs type fs_type, or 0 when the type does not tell; then
// the resolution is judged from the nanoseconds of a file's own timestamps
// by timestamp_resolution_from.
long known_timestamp_resolution(long fs_type);
long timestamp_resolution_from(const struct stat *st);

// t cut down to a multiple of resolution nanoseconds.
struct timespec truncate_time(struct timespec t, long resolution);

}
