// Copying a stretch of a file by the in-kernel copy or by read and write,
// optionally turning blocks of zeros into holes.
//
// copy_stream prints its diagnostic and returns false after printing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "src/copy/transfer_report.h"

namespace kestrel {

// The data buffer of one file's copy: allocated (page-aligned, size bytes)
// by the first copy_stream that reads, shared by the later calls for the same
// file, released by release_copy_buffer when the file is done.
struct copy_buffer {
  char *bytes = nullptr;
  size_t size = 0;
};

// Frees buffer->bytes (if any) and forgets it.
void release_copy_buffer(copy_buffer *buffer);

// What copy_stream did.
struct stream_result {
  off_t bytes_read = 0;      // bytes taken from the source
  bool ended_in_hole = false;  // the last thing done was to leave a hole
};

// Copies up to max_bytes (UINTMAX_MAX: to end of file) from source_fd's
// offset to dest_fd's offset. hole_granularity 0: write every byte, and
// first try the in-kernel copy when allow_offload is set; otherwise chunks of
// hole_granularity zero bytes become holes (by seeking; with punch_holes the
// space is also deallocated), and consecutive chunks of a kind cost one write
// or one seek. The report's offload and sparse-scan states are updated.
// buffer->size is the read size; the buffer is allocated here on the first
// read (allocation failure ends the program as memory exhausted).
// expected_size, when not 0, is the size the source's status gives: once
// the in-kernel copy has moved that many bytes it is not asked again only to
// find the end of the file (reads always go on to the end).
// Returns true, or false after printing one of "error copying %s to %s"
// (source, destination), "error reading %s" (source), "error writing %s"
// (destination), "overflow reading %s" (source, no system error), or the
// messages of skip_hole (destination).
bool copy_stream(int source_fd, int dest_fd, copy_buffer *buffer, size_t hole_granularity,
                 bool punch_holes, bool allow_offload, const char *source_name,
                 const char *dest_name, uintmax_t max_bytes, stream_result *result,
                 transfer_report_record &report, uintmax_t expected_size = 0);

}
