#include "lib/report_error.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/gettext.h"
#include "lib/locale_setup.h"
#include "lib/must_alloc.h"

namespace kestrel {

// The POSIX strerror_r, which fails (EINVAL) for a number the system has no
// text for; the GNU one that <string.h> declares here never fails and makes
// up "Unknown error N" instead.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t size);

int failure_status = 1;

void set_stream_error(FILE *stream) {
  // glibc keeps the error indicator in the stream's flag word.
  stream->_flags |= _IO_ERR_SEEN;
}

// Writes the formatted message to standard error.
[[gnu::format(printf, 1, 0)]]
static void write_message(const char *format, va_list args) {
  char local[2000];
  va_list again;
  va_copy(again, args);
  int len = vsnprintf(local, sizeof local, format, args);
  if (len < 0) {
    // vsnprintf reports EOVERFLOW itself for results beyond INT_MAX.
    set_stream_error(stderr);
  } else if (static_cast<size_t>(len) < sizeof local) {
    fwrite(local, 1, len, stderr);
  } else {
    char *big = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (big && vsnprintf(big, static_cast<size_t>(len) + 1, format, again) == len)
      fwrite(big, 1, len, stderr);
    else
      set_stream_error(stderr);
    free(big);
  }
  va_end(again);
}

static void report(int status, int errnum, const char *format, va_list args) {
  // The system error text, and any conversion in the format, follow the
  // locale.
  ensure_locale();
  if (fcntl(1, F_GETFL) >= 0)
    fflush(stdout);

  fputs(program_invocation_short_name, stderr);
  fputs(": ", stderr);
  write_message(format, args);

  if (errnum) {
    char buf[1024];
    const char *text = buf;
    if (__xpg_strerror_r(errnum, buf, sizeof buf) != 0)
      text = _("Unknown system error");
    fputs(": ", stderr);
    fputs(text, stderr);
  }
  putc('\n', stderr);
  fflush(stderr);

  if (status)
    exit(status);
}

void report_error(int status, int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  report(status, errnum, format, args);
  va_end(args);
}

void report_error_va(int status, int errnum, const char *format, va_list args) {
  char *message = format_message(format, args);
  if (!message) {
    report_error(0, errno, "%s", _("unable to display error message"));
    abort();
  }
  report_error(status, errnum, "%s", message);
  free_keep_errno(message);
}

// Number of "%s" directives when format is made of nothing else, else -1.
static ptrdiff_t count_plain_strings(const char *format) {
  ptrdiff_t n = 0;
  for (const char *p = format; *p; p += 2, n++)
    if (p[0] != '%' || p[1] != 's')
      return -1;
  return n;
}

char *format_message(const char *format, va_list args) {
  ensure_locale();
  ptrdiff_t n = count_plain_strings(format);
  if (n >= 0) {
    va_list scan;
    va_copy(scan, args);
    size_t total = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
      size_t len = strlen(va_arg(scan, const char *));
      if (__builtin_add_overflow(total, len, &total))
        total = SIZE_MAX;
    }
    va_end(scan);
    if (total > INT_MAX) {
      errno = EOVERFLOW;
      return nullptr;
    }
    char *result = static_cast<char *>(must_malloc(total + 1));
    char *end = result;
    for (ptrdiff_t i = 0; i < n; i++) {
      const char *s = va_arg(args, const char *);
      size_t len = strlen(s);
      memcpy(end, s, len);
      end += len;
    }
    *end = '\0';
    return result;
  }

  char *result;
  if (vasprintf(&result, format, args) < 0) {
    if (errno == ENOMEM)
      die_memory_exhausted();
    return nullptr;
  }
  if (strlen(result) > INT_MAX) {
    free(result);
    errno = EOVERFLOW;
    return nullptr;
  }
  return result;
}

}
