#include "src/copy/io_retry.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/io_retry_testing.h"

namespace kestrel {
namespace {

// Replaces the system calls for one test with a scripted sequence of
// results; each entry is a result, with errno for -1.
struct scripted_call {
  ssize_t result;
  int error;
};

std::vector<scripted_call> script;
std::vector<size_t> requested;

ssize_t scripted(size_t length) {
  requested.push_back(length);
  if (script.empty())
    return static_cast<ssize_t>(length);
  scripted_call next = script.front();
  script.erase(script.begin());
  if (next.result < 0)
    errno = next.error;
  return next.result;
}
ssize_t scripted_read(int, void *, size_t length) { return scripted(length); }
ssize_t scripted_write(int, const void *, size_t length) { return scripted(length); }

class IoRetryTest : public ::testing::Test {
protected:
  void SetUp() override {
    script.clear();
    requested.clear();
    testing::io_read_call = scripted_read;
    testing::io_write_call = scripted_write;
  }
  void TearDown() override {
    testing::io_read_call = ::read;
    testing::io_write_call = ::write;
  }
};

// A large request refused with EINVAL is made again with exactly the largest
// size every file system takes; a small one refused so is not retried.
TEST_F(IoRetryTest, EinvalAboveTheLimitRetriesAtTheLimit) {
  char byte;
  const size_t huge = size_t{3} << 30;
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    script = {{-1, EINVAL}, {100, 0}};
    requested.clear();
    ssize_t n = reading ? read_retrying(5, &byte, huge) : write_retrying(5, &byte, huge);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(requested, (std::vector<size_t>{huge, largest_io_request}));

    script = {{-1, EINVAL}};
    requested.clear();
    n = reading ? read_retrying(5, &byte, largest_io_request)
                : write_retrying(5, &byte, largest_io_request);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(requested.size(), 1u);
  }
  EXPECT_EQ(largest_io_request, 2146435072u);
}

TEST_F(IoRetryTest, InterruptedCallsAreRepeatedOtherErrorsReturned) {
  char buffer[10];
  script = {{-1, EINTR}, {-1, EINTR}, {7, 0}};
  EXPECT_EQ(read_retrying(5, buffer, 10), 7);
  EXPECT_EQ(requested.size(), 3u);
  script = {{-1, EIO}};
  EXPECT_EQ(write_retrying(5, buffer, 10), -1);
  EXPECT_EQ(errno, EIO);
}

// The whole-length loops stop on -1 with the call's errno, and on 0 with
// errno 0 (end of input) or ENOSPC (a write that took nothing).
TEST_F(IoRetryTest, WholeLengthLoopsCountWhatWasDone) {
  char buffer[100];
  script = {{30, 0}, {-1, EINTR}, {50, 0}, {20, 0}};
  EXPECT_EQ(read_all(5, buffer, 100), 100u);
  EXPECT_EQ(requested, (std::vector<size_t>{100, 70, 70, 20}));

  script = {{30, 0}, {0, 0}};
  errno = EBADF;
  EXPECT_EQ(read_all(5, buffer, 100), 30u);
  EXPECT_EQ(errno, 0);

  script = {{30, 0}, {0, 0}};
  EXPECT_EQ(write_all(5, buffer, 100), 30u);
  EXPECT_EQ(errno, ENOSPC);

  script = {{40, 0}, {-1, EIO}};
  EXPECT_EQ(write_all(5, buffer, 100), 40u);
  EXPECT_EQ(errno, EIO);
}

TEST(IoRetryKernel, FullDeviceAndPipeBehaveAsTheLoopsSay) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  char data[4096] = {1};
  EXPECT_EQ(write_all(full, data, sizeof data), 0u);
  EXPECT_EQ(errno, ENOSPC);
  close(full);

  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(write_all(pipe_fds[1], "abcdef", 6), 6u);
  close(pipe_fds[1]);
  char in[10] = {};
  EXPECT_EQ(read_all(pipe_fds[0], in, sizeof in), 6u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(in), "abcdef");
  close(pipe_fds[0]);
}

}
}
