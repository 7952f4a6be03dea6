#include "src/copy/offload.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/kernel_release.h"
#include "src/copy/offload_testing.h"

namespace kestrel {

namespace {

enum offload_verdict { UNDECIDED, USABLE, UNUSABLE };

// Process-wide: whether the running kernel's in-kernel copy can be trusted
// is a fact about the system, decided once; release_override is the test
// seam of offload_testing.h.
constinit offload_verdict verdict = UNDECIDED;
constinit const char *release_override = nullptr;

// Character i of text, or '\0' past its end, so that short texts are read
// safely.
char release_char(const char *text, size_t i) {
  for (size_t k = 0; k < i; k++)
    if (text[k] == '\0')
      return '\0';
  return text[i];
}

offload_verdict decide() {
  if (release_override)
    return kernel_release_allows_offload(release_override) ? USABLE : UNUSABLE;
  const char *release = kernel_release();
  return release && kernel_release_allows_offload(release) ? USABLE : UNUSABLE;
}

}

namespace testing {

void set_kernel_release(const char *release) {
  release_override = release;
  verdict = UNDECIDED;
}

// The system call itself: the C library's wrapper may emulate it in user
// space on some versions, which would hide what the kernel does.
ssize_t system_copy_range(int in_fd, off_t *in_offset, int out_fd, off_t *out_offset,
                          size_t length, unsigned flags) {
  return syscall(SYS_copy_file_range, in_fd, in_offset, out_fd, out_offset, length, flags);
}

// The test seam of offload_testing.h: the call the in-kernel copy goes through.
constinit copy_range_call copy_range_syscall = system_copy_range;

}

bool kernel_release_allows_offload(const char *release) {
  char major = release_char(release, 0);
  if (release_char(release, 1) != '.')
    return true;
  if (major > '5')
    return true;
  return major == '5' && (release_char(release, 3) != '.' || release_char(release, 2) > '2');
}

ssize_t offload_copy_range(int in_fd, off_t *in_offset, int out_fd, off_t *out_offset,
                           size_t length, unsigned flags) {
  if (verdict == UNDECIDED)
    verdict = decide();
  if (verdict == UNUSABLE) {
    errno = ENOSYS;
    return -1;
  }
  return testing::copy_range_syscall(in_fd, in_offset, out_fd, out_offset, length, flags);
}

}
