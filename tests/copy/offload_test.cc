#include "src/copy/offload.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/copy/offload_testing.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

struct release_case {
  const char *release;
  bool usable;
};

const release_case release_cases[] = {
    {"4.19.0", false}, {"5.2.1", false}, {"5.3.0", true}, {"5.10.1", true},
    {"6.1", true},     {"10.0", true},   {"3.10.0-1160.el7.x86_64", false},
    {"5.0.21", false}, {"5.4.0-150-generic", true}, {"2.6.32", false},
    // Texts shorter than the characters looked at are read up to their end
    // only (the sanitizer build sees a read past it).
    {"", true}, {"5", true}, {"4.", false}, {"5.", true}, {"5.2.", false}, {"5.3.", true},
};

TEST(KernelRelease, CopiesAreTrustedFromFiveThreeOn) {
  for (const auto &c : release_cases)
    EXPECT_EQ(kernel_release_allows_offload(c.release), c.usable) << c.release;
}

class OffloadTest : public ::testing::Test {
protected:
  void TearDown() override { testing::set_kernel_release(nullptr); }
};

// Whether the system call is reached shows in the error for descriptors
// that are not open: EBADF from the kernel, ENOSYS when it was never asked.
TEST_F(OffloadTest, OldKernelsNeverReachTheSystemCall) {
  for (const auto &c : release_cases) {
    testing::set_kernel_release(c.release);
    errno = 0;
    EXPECT_EQ(offload_copy_range(-1, nullptr, -1, nullptr, 10, 0), -1) << c.release;
    EXPECT_EQ(errno, c.usable ? EBADF : ENOSYS) << c.release;
  }
}

// The verdict is kept: a later change of the release text is not seen until
// the verdict is reset.
TEST_F(OffloadTest, VerdictIsTakenOnce) {
  static char release[] = "6.1";
  testing::set_kernel_release(release);
  offload_copy_range(-1, nullptr, -1, nullptr, 10, 0);
  release[0] = '4';
  release[1] = '.';
  errno = 0;
  offload_copy_range(-1, nullptr, -1, nullptr, 10, 0);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(OffloadTest, CopiesBetweenFilesOnThisKernel) {
  testing::temp_dir dir;
  std::string data(200000, 'x');
  testing::write_file(dir / "from", data);
  int in = open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir / "to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  size_t done = 0;
  for (;;) {
    ssize_t n = offload_copy_range(in, nullptr, out, nullptr, data.size(), 0);
    if (n <= 0) {
      if (n < 0 && done == 0)
        GTEST_SKIP() << "this kernel refuses the in-kernel copy here: " << strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(in);
  close(out);
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(testing::read_file(dir / "to"), data);
}

}
}
