// Copying a sparse file extent by extent, as the kernel lists its data with
// SEEK_DATA and SEEK_HOLE.
//
// copy_extents prints its diagnostic and returns false after printing.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "src/copy/copy_options.h"
#include "src/copy/stream_copy.h"

namespace kestrel {

// Copies source_fd to dest_fd (both at offset 0) one data extent at a time,
// starting from first_data (the first data offset; -1 when the source has no
// data), and gives the destination source_size bytes, or the source's new
// end when it grew during the copy, or where it ended when it shrank.
// Between extents hole_policy applies: SPARSE_NEVER writes zeros,
// SPARSE_AUTO leaves holes, SPARSE_ALWAYS also deallocates them and looks
// for zero blocks of hole_granularity inside the extents. Extents are
// copied with copy_stream (the in-kernel copy allowed when allow_offload).
// Sets the report's sparse-scan state to SEEK_HOLE.
// Returns true, or false after printing "cannot lseek %s" (source),
// "%s: write failed", "failed to extend %s", "error deallocating %s"
// (destination), or a message of copy_stream or skip_hole.
bool copy_extents(int source_fd, int dest_fd, copy_buffer *buffer, size_t hole_granularity,
                  off_t first_data, off_t source_size, sparse_mode hole_policy,
                  bool allow_offload, const char *source_name, const char *dest_name,
                  transfer_report_record &report);

}
