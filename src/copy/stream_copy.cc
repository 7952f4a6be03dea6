#include "src/copy/stream_copy.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "lib/must_alloc.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/holes.h"
#include "src/copy/io_retry.h"
#include "src/copy/io_retry_testing.h"
#include "src/copy/offload.h"
#include "src/copy/transfer_report.h"
#include "src/copy/zero_bytes.h"

namespace kestrel {

namespace {

// Errors of the in-kernel copy that only mean it cannot be used for this
// pair of files, as long as nothing has been copied yet.
bool offload_unsupported(int error) {
  switch (error) {
  case ENOSYS: case ENOTTY: case EOPNOTSUPP: case EINVAL: case EBADF:
  case EXDEV: case ETXTBSY: case EPERM: case EACCES: case ENOENT:
    return true;
  default:
    return false;
  }
}

enum class offload_outcome { done, fall_back, failed };

// The in-kernel copy of up to *max_bytes; the bytes it moved are counted in
// result and taken off *max_bytes. Once expected_size bytes (when not 0)
// have come, the end of the file is taken as reached without another call.
offload_outcome copy_by_offload(int source_fd, int dest_fd, const char *source_name,
                                const char *dest_name, uintmax_t *max_bytes,
                                uintmax_t expected_size, stream_result *result,
                                transfer_report_record &report) {
  while (*max_bytes > 0) {
    if (expected_size != 0 && static_cast<uintmax_t>(result->bytes_read) == expected_size)
      return offload_outcome::done;
    size_t request = static_cast<size_t>(
        std::min<uintmax_t>(*max_bytes, largest_offload_request));
    ssize_t n = offload_copy_range(source_fd, nullptr, dest_fd, nullptr, request, 0);
    if (n > 0) {
      result->bytes_read += n;
      *max_bytes -= static_cast<uintmax_t>(n);
      report.offload_state = REPORT_YES;
      continue;
    }
    if (n == 0) {
      // Some kernel-provided files report size 0 yet have data: when nothing
      // came at all, read them instead.
      if (result->bytes_read == 0)
        return offload_outcome::fall_back;
      report.offload_state = REPORT_YES;
      return offload_outcome::done;
    }
    report.offload_state = REPORT_UNSUPPORTED;
    if (result->bytes_read == 0 && offload_unsupported(errno))
      return offload_outcome::fall_back;
    if (errno == EINTR) {
      report.offload_state = REPORT_YES;
      continue;
    }
    report_error(0, errno, _("error copying %s to %s"), quote_name(source_name),
                 quote_name(1, dest_name));
    return offload_outcome::failed;
  }
  return offload_outcome::done;
}

void allocate_copy_buffer(copy_buffer *buffer) {
  long page = sysconf(_SC_PAGESIZE);
  void *p = nullptr;
  if (posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096, buffer->size) != 0)
    die_memory_exhausted();
  buffer->bytes = static_cast<char *>(p);
}

// The state of the walk over the data read: a run of chunks of one kind
// (data or zeros) that is not yet written or skipped.
struct pending_run {
  bool in_hole = false;
  const char *start = nullptr;
  off_t length = 0;
};

// Writes or skips the pending run, whichever kind it is.
bool flush_run(int dest_fd, const char *dest_name, bool punch_holes, bool was_hole,
               const pending_run &run) {
  if (was_hole)
    return skip_hole(dest_fd, dest_name, punch_holes, run.length);
  size_t length = static_cast<size_t>(run.length);
  if (write_all(dest_fd, run.start, length) != length) {
    report_error(0, errno, _("error writing %s"), quote_name(dest_name));
    return false;
  }
  return true;
}

// Walks n bytes just read in chunks of hole_granularity (the whole buffer
// when 0). Runs of data are written by the end of the buffer; a run of zero
// chunks stays pending into the next read, so a long hole costs one seek.
bool walk_chunks(int dest_fd, const copy_buffer &buffer, size_t n, size_t hole_granularity,
                 bool punch_holes, const char *source_name, const char *dest_name,
                 pending_run *run) {
  const char *chunk = buffer.bytes;
  size_t left = n;
  size_t chunk_size = hole_granularity != 0 ? hole_granularity : buffer.size;
  run->start = buffer.bytes;
  while (left > 0 || chunk_size == 0) {
    size_t size = std::min(chunk_size, left);
    bool was_hole = run->in_hole;
    if (hole_granularity != 0 && size != 0)
      run->in_hole = all_zero_bytes(chunk, size);
    bool transition = run->in_hole != was_hole && run->length != 0;
    bool last = (size == left && !run->in_hole) || size == 0;
    if (transition || last) {
      if (!transition)
        run->length += static_cast<off_t>(size);
      if (!flush_run(dest_fd, dest_name, punch_holes, was_hole, *run))
        return false;
      run->start = chunk;
      run->length = static_cast<off_t>(size);
      if (last) {
        if (size == 0)
          break;
        if (transition)
          chunk_size = 0;  // once more, with nothing, to flush this last chunk
        else
          run->length = 0;
      }
    } else if (__builtin_add_overflow(run->length, static_cast<off_t>(size), &run->length)) {
      report_error(0, 0, _("overflow reading %s"), quote_name(source_name));
      return false;
    }
    chunk += size;
    left -= size;
  }
  return true;
}

}

void release_copy_buffer(copy_buffer *buffer) {
  free(buffer->bytes);
  buffer->bytes = nullptr;
}

bool copy_stream(int source_fd, int dest_fd, copy_buffer *buffer, size_t hole_granularity,
                 bool punch_holes, bool allow_offload, const char *source_name,
                 const char *dest_name, uintmax_t max_bytes, stream_result *result,
                 transfer_report_record &report, uintmax_t expected_size) {
  *result = {};
  if (report.sparse_scan_state == REPORT_UNSET)
    report.sparse_scan_state = hole_granularity != 0 ? REPORT_YES : REPORT_NO;
  else if (report.sparse_scan_state == REPORT_EXTERNAL && hole_granularity != 0)
    report.sparse_scan_state = REPORT_EXTERNAL_ZEROS;

  if (hole_granularity == 0 && allow_offload) {
    switch (
        copy_by_offload(source_fd, dest_fd, source_name, dest_name, &max_bytes, expected_size,
                        result, report)) {
    case offload_outcome::done:
      return true;
    case offload_outcome::failed:
      return false;
    case offload_outcome::fall_back:
      break;
    }
  } else {
    report.offload_state = REPORT_AVOIDED;
  }

  pending_run run;
  while (max_bytes > 0) {
    if (!buffer->bytes)
      allocate_copy_buffer(buffer);
    size_t request = static_cast<size_t>(std::min<uintmax_t>(max_bytes, buffer->size));
    ssize_t n = testing::io_read_call(source_fd, buffer->bytes, request);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      report_error(0, errno, _("error reading %s"), quote_name(source_name));
      return false;
    }
    if (n == 0)
      break;
    result->bytes_read += n;
    if (!walk_chunks(dest_fd, *buffer, static_cast<size_t>(n), hole_granularity, punch_holes,
                     source_name, dest_name, &run))
      return false;
    result->ended_in_hole = run.in_hole;
    max_bytes -= static_cast<uintmax_t>(n);
  }
  if (run.in_hole)
    return skip_hole(dest_fd, dest_name, punch_holes, run.length);
  return true;
}

}
