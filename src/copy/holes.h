// Holes in destination files: leaving them, writing zeros where holes may not
// be made, and telling whether a source has holes worth looking for.
//
// skip_hole prints its diagnostic and returns false after printing; the
// silent ones leave errno set: write_zero_bytes returns 0 or -1,
// guess_hole_scan answers SCAN_ERROR.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace kestrel {

// How guess_hole_scan says the holes of a source can be found.
enum scan_kind {
  SCAN_ERROR,  // the probe failed (errno set)
  SCAN_PLAIN,  // the file does not look sparse
  SCAN_ZEROS,  // looks sparse, but the file system cannot list holes: look for zero blocks
  SCAN_SEEK,   // holes can be listed with SEEK_DATA and SEEK_HOLE
};

struct hole_scan {
  scan_kind kind;
  off_t first_data;  // offset of the first data byte; -1 when not known or no data
};

// Probes the open source fd whose status is status. Regular files with
// fewer blocks than their size needs are asked for their first data with
// SEEK_DATA (which moves fd's offset to it). SCAN_ERROR leaves errno set.
hole_scan guess_hole_scan(int fd, const struct stat *status);

// Moves fd's offset length bytes forward, leaving a hole; with punch, also
// deallocates the length bytes before the new offset (file systems that
// cannot deallocate are not an error). Returns true, or false after printing
// "cannot lseek %s" or "error deallocating %s" (name, system error).
bool skip_hole(int fd, const char *name, bool punch, off_t length);

// Writes length zero bytes at fd's offset from a process-wide zero buffer
// (131072 bytes, or a static 1024 bytes when that cannot be allocated).
// Returns 0, or -1 with errno after a short write; prints nothing.
int write_zero_bytes(int fd, off_t length);

}
