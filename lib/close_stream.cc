#include "lib/close_stream.h"

#include <errno.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "lib/gettext.h"
#include "lib/report_error.h"

namespace kestrel {

int close_stream_with_status(FILE *stream) {
  bool some_pending = __fpending(stream) != 0;
  // The programs are single-threaded: the library's inline test of the
  // stream's error flag, without the lock (or a function call).
  bool prev_fail = ferror_unlocked(stream) != 0;
  bool fclose_fail = fclose(stream) != 0;

  if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
    if (!fclose_fail)
      errno = 0;
    return -1;
  }
  return 0;
}

namespace {

// At exit, for a standard stream: close_stream_with_status. A standard
// stream the process never read or wrote has no buffer yet (the library
// sets one up at the first transfer, even for an unbuffered stream), so
// nothing is pending and there is nothing to seek back to; if its error flag
// is clear too, closing it is closing its descriptor, which is all fclose
// would do there, with fclose's result, and spares every run that prints
// nothing the library's closing path.
// The descriptor is given, not asked of the stream: a standard stream keeps
// the number it started with, and asking would cost install's loader one
// more symbol to bind on every run.
int close_standard_stream(FILE *stream, int fd) {
  // A buffer, even the one byte of an unbuffered stream, has a size.
  if (__fbufsize(stream) != 0 || ferror_unlocked(stream))
    return close_stream_with_status(stream);
  // Nothing pending: a descriptor that was never open closes cleanly.
  return close(fd) == 0 || errno == EBADF ? 0 : -1;
}

}

void close_stdout_at_exit() {
  if (close_standard_stream(stdout, STDOUT_FILENO) != 0) {
    report_error(0, errno, "%s", _("write error"));
    _exit(failure_status);
  }
  if (close_standard_stream(stderr, STDERR_FILENO) != 0)
    _exit(failure_status);
}

size_t stream_read_ahead(FILE *stream) {
  // The one place that reads the library's FILE internals: glibc documents
  // no count of bytes read ahead. Its read buffer, plus the putback area
  // while it is in use (the library's internal flag _IO_IN_BACKUP, which its
  // headers do not export). The test of this function holds the count
  // against what ftello and the descriptor's offset say.
  constexpr int in_backup = 0x100;
  size_t n = stream->_IO_read_end - stream->_IO_read_ptr;
  if (stream->_flags & in_backup)
    n += stream->_IO_save_end - stream->_IO_save_base;
  return n;
}

void close_stdin_at_exit() {
  bool fail = false;
  int error = 0;
  if (stream_read_ahead(stdin) != 0 && fseeko(stdin, 0, SEEK_CUR) == 0 &&
      fflush(stdin) != 0) {
    fail = true;
    error = errno;
  }
  // The stream is closed even after a failed flush; the flush's error is the
  // one reported.
  if (close_standard_stream(stdin, STDIN_FILENO) != 0 && !fail) {
    fail = true;
    error = errno;
  }

  if (!fail) {
    close_stdout_at_exit();
    return;
  }
  report_error(0, error, "%s", _("error closing file"));
  close_stdout_at_exit();
  _exit(failure_status);
}

}
