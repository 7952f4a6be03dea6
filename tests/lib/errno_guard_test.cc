#include "lib/errno_guard.h"

#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// A clean-up step that fails, as closing a bad descriptor does, inside a
// function whose own result is computed while the guard holds.
int failing_cleanup_returning_errno() {
  errno_guard kept;
  close(-1);
  return errno;
}

TEST(ErrnoGuard, PutsBackWhatTheScopeStartedWith) {
  errno = ENOSPC;
  {
    errno_guard kept;
    errno = 0;
    EXPECT_EQ(errno, 0);  // the guard does not interfere inside its scope
  }
  EXPECT_EQ(errno, ENOSPC);

  errno = EACCES;
  EXPECT_EQ(failing_cleanup_returning_errno(), EBADF);
  EXPECT_EQ(errno, EACCES);

  // Nested guards each put back their own value.
  errno = EIO;
  {
    errno_guard outer;
    errno = EPERM;
    {
      errno_guard inner;
      errno = ENOENT;
    }
    EXPECT_EQ(errno, EPERM);
  }
  EXPECT_EQ(errno, EIO);
}

}
}
