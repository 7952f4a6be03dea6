#include "src/copy/extent_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/holes.h"
#include "src/copy/transfer_report.h"

namespace kestrel {

namespace {

bool report_lseek_failure(const char *source_name) {
  report_error(0, errno, _("cannot lseek %s"), quote_name(source_name));
  return false;
}

// The running values of one extent walk.
struct extent_walk {
  off_t last_start = 0;
  off_t last_length = 0;
  off_t dest_position = 0;
  bool ended_in_hole = true;
  off_t source_size;
};

// The end of the extent that starts at start: where the next hole begins.
// With no hole after it the source size is the end, measured again when the
// file has grown past what its status said. Returns false when the walk is
// to stop: *failed says whether that is an error (already printed).
bool extent_end(int source_fd, const char *source_name, off_t start, extent_walk *walk,
                off_t *end, bool *failed) {
  *failed = false;
  *end = lseek(source_fd, start, SEEK_HOLE);
  if (*end >= 0)
    return true;
  if (errno != ENXIO) {
    *failed = !report_lseek_failure(source_name);
    return false;
  }
  *end = walk->source_size;
  if (walk->source_size <= start) {
    off_t size = lseek(source_fd, 0, SEEK_END);
    if (size < 0) {
      *failed = !report_lseek_failure(source_name);
      return false;
    }
    walk->source_size = size;
    if (size <= start)
      return false;
    *end = size;
  }
  return true;
}

// The space between the last extent and this one: a hole, or zeros written
// when holes are not wanted.
bool fill_gap(int dest_fd, off_t gap, sparse_mode hole_policy, const char *dest_name,
              extent_walk *walk) {
  if (gap == 0)
    return true;
  if (hole_policy != SPARSE_NEVER) {
    if (!skip_hole(dest_fd, dest_name, hole_policy == SPARSE_ALWAYS, gap))
      return false;
    walk->ended_in_hole = true;
    return true;
  }
  if (write_zero_bytes(dest_fd, gap) != 0) {
    report_error(0, errno, _("%s: write failed"),
                 quote_with_style_colon(0, shell_escape_quoting_style, dest_name));
    return false;
  }
  return true;
}

// After the last extent: the destination gets the source's whole size, by
// zeros or by extending it over a final hole, and with SPARSE_ALWAYS the
// space past the data is deallocated.
bool finish_size(int dest_fd, sparse_mode hole_policy, const char *dest_name,
                 const extent_walk &walk) {
  if (walk.dest_position < walk.source_size || walk.ended_in_hole) {
    bool ok = hole_policy == SPARSE_NEVER
                  ? write_zero_bytes(dest_fd, walk.source_size - walk.dest_position) == 0
                  : ftruncate(dest_fd, walk.source_size) == 0;
    if (!ok) {
      report_error(0, errno, _("failed to extend %s"), quote_name(dest_name));
      return false;
    }
  }
  if (hole_policy == SPARSE_ALWAYS && walk.dest_position < walk.source_size
      && fallocate(dest_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, walk.dest_position,
                   walk.source_size - walk.dest_position) < 0
      && errno != EOPNOTSUPP && errno != ENOSYS) {
    report_error(0, errno, _("error deallocating %s"), quote_name(dest_name));
    return false;
  }
  return true;
}

}

bool copy_extents(int source_fd, int dest_fd, copy_buffer *buffer, size_t hole_granularity,
                  off_t first_data, off_t source_size, sparse_mode hole_policy,
                  bool allow_offload, const char *source_name, const char *dest_name,
                  transfer_report_record &report) {
  report.sparse_scan_state = REPORT_EXTERNAL;
  extent_walk walk;
  walk.source_size = source_size;
  for (off_t start = first_data; start >= 0;) {
    off_t end;
    bool failed;
    if (!extent_end(source_fd, source_name, start, &walk, &end, &failed)) {
      if (failed)
        return false;
      break;
    }
    if (end > walk.source_size)
      walk.source_size = end;
    if (lseek(source_fd, start, SEEK_SET) < 0)
      return report_lseek_failure(source_name);

    walk.ended_in_hole = false;
    if (!fill_gap(dest_fd, start - walk.last_start - walk.last_length, hole_policy, dest_name,
                  &walk))
      return false;

    walk.last_start = start;
    walk.last_length = end - start;
    stream_result copied;
    if (!copy_stream(source_fd, dest_fd, buffer,
                     hole_policy == SPARSE_ALWAYS ? hole_granularity : 0, true, allow_offload,
                     source_name, dest_name, static_cast<uintmax_t>(walk.last_length), &copied,
                     report))
      return false;

    walk.dest_position = start + copied.bytes_read;
    if (copied.bytes_read != 0)
      walk.ended_in_hole = copied.ended_in_hole;
    if (copied.bytes_read < walk.last_length) {
      // The file shrank while it was copied: it ends here.
      walk.source_size = walk.dest_position;
      break;
    }

    start = lseek(source_fd, walk.dest_position, SEEK_DATA);
    if (start < 0) {
      if (errno != ENXIO)
        return report_lseek_failure(source_name);
      break;
    }
  }
  return finish_size(dest_fd, hole_policy, dest_name, walk);
}

}
