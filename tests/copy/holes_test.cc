/*
 * Exercises hole skipping, hole punching, zero writing and hole probing on real files, a pipe and
 * /dev/full. The fixture's open_new supplies files in a scratch directory, and status_of reads
 * back the block counts that tell a hole from written data. Tests that check printed text run
 * their body in a child through run_function and compare its exit status and output. The others
 * call the functions in the test process and look at the file or errno afterwards.
 */
#include "src/copy/holes.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/holes_testing.h"
#include "src/copy/io_retry_testing.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::diagnostic_line;

// Starts zeroed and only records a failure, so after a failed fstat the caller goes on with zeros.
struct stat status_of(int fd) {
  struct stat status{};
  EXPECT_EQ(fstat(fd, &status), 0);
  return status;
}

class HolesTest : public ::testing::Test {
protected:
  // The caller closes the descriptor. A failed open is recorded but still returned as -1.
  int open_new(const char *name) {
    int fd = open((dir / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << strerror(errno);
    return fd;
  }
  testing::temp_dir dir;
};

// Skipping leaves unallocated space: only the byte written after it takes a
// block.
TEST_F(HolesTest, SkipLeavesAHoleAndPunchFreesWrittenBlocks) {
  int fd = open_new("f");
  ASSERT_TRUE(skip_hole(fd, "f", false, 1 << 20));
  ASSERT_EQ(write(fd, "x", 1), 1);
  struct stat status = status_of(fd);
  EXPECT_EQ(status.st_size, (1 << 20) + 1);
  // st_blocks counts units of 512 bytes: a fully written MiB would need 2048 of them, while 64 KiB
  // allows 128, room for one large file system block.
  EXPECT_LE(status.st_blocks * 512, 64 * 1024);

  std::vector<char> data(1 << 20, 'y');
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  // Forces delayed allocation to happen, so that the block count read next is the full one.
  ASSERT_EQ(fsync(fd), 0);
  blkcnt_t full = status_of(fd).st_blocks;
  // pwrite left the offset behind the last byte, and skip_hole works from the offset, so it must
  // go back to 0.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_TRUE(skip_hole(fd, "f", true, 1 << 20));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1 << 20);
  EXPECT_LT(status_of(fd).st_blocks, full / 2);
  char byte = 1;
  ASSERT_EQ(pread(fd, &byte, 1, 4096), 1);
  EXPECT_EQ(byte, 0);
  close(fd);
}

TEST_F(HolesTest, SkipOnAPipeReportsTheSeek) {
  testing::run_result r = testing::run_function([] {
    int fds[2];
    if (pipe(fds) != 0)
      return testing::child_failure("pipe: %s", strerror(errno));
    return skip_hole(fds[1], "a pipe", false, 10) ? 0 : 1;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic_line("cannot lseek 'a pipe': Illegal seek"));
}

// Filled in the child only; the test process's copy stays empty, so each round counts from zero.
std::vector<size_t> write_lengths;
ssize_t recording_write(int fd, const void *bytes, size_t length) {
  write_lengths.push_back(length);
  return ::write(fd, bytes, length);
}

// Zeros go out in pieces of the zero buffer: 128 KiB normally, 1 KiB once
// the buffer could not be allocated.
TEST_F(HolesTest, ZerosAreWrittenFromTheZeroBuffer) {
  for (bool fail_allocation : {false, true}) {
    std::string name = fail_allocation ? "small" : "large";
    testing::run_result r = testing::run_function([&] {
      testing::reset_zero_buffer(fail_allocation);
      testing::io_write_call = recording_write;
      int fd = open_new(name.c_str());
      bool ok = write_zero_bytes(fd, 300000) == 0;
      testing::io_write_call = ::write;
      size_t largest = *std::max_element(write_lengths.begin(), write_lengths.end());
      printf("%d %zu %zu %zu", ok, testing::zero_buffer_length(), largest, write_lengths.size());
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    // 300000 / 1024 is 292.97, hence 293 writes; with 131072 it is two full pieces and one of
    // 37856, hence 3.
    EXPECT_EQ(r.out, fail_allocation ? "1 1024 1024 293" : "1 131072 131072 3");
    EXPECT_EQ(testing::read_file(dir / name), std::string(300000, '\0'));
  }
}

TEST_F(HolesTest, ZerosOnAFullDeviceFailWithTheError) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_zero_bytes(fd, 10), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Nothing is written for a length of 0, so even this device gives success.
  EXPECT_EQ(write_zero_bytes(fd, 0), 0);
  close(fd);
}

TEST_F(HolesTest, ScanKindFollowsTheBlocksAndTheFirstData) {
  // Dense: as many blocks as the size needs.
  int dense = open_new("dense");
  std::vector<char> data(65536, 'd');
  ASSERT_EQ(write(dense, data.data(), data.size()), 65536);
  ASSERT_EQ(fsync(dense), 0);
  struct stat status = status_of(dense);
  hole_scan scan = guess_hole_scan(dense, &status);
  EXPECT_EQ(scan.kind, SCAN_PLAIN);
  EXPECT_EQ(scan.first_data, -1);

  // Sparse with data after a hole: SEEK_DATA finds it.
  int sparse = open_new("sparse");
  ASSERT_EQ(pwrite(sparse, data.data(), 4096, 1 << 20), 4096);
  ASSERT_EQ(fsync(sparse), 0);
  status = status_of(sparse);
  scan = guess_hole_scan(sparse, &status);
  EXPECT_EQ(scan.kind, SCAN_SEEK);
  EXPECT_EQ(scan.first_data, 1 << 20);

  // Nothing but a hole: SEEK_DATA says there is no data.
  int empty = open_new("hole");
  ASSERT_EQ(ftruncate(empty, 1 << 20), 0);
  status = status_of(empty);
  scan = guess_hole_scan(empty, &status);
  EXPECT_EQ(scan.kind, SCAN_SEEK);
  EXPECT_EQ(scan.first_data, -1);

  // Not a regular file: never probed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  status = status_of(fds[0]);
  EXPECT_EQ(guess_hole_scan(fds[0], &status).kind, SCAN_PLAIN);
  // A probe that fails for another reason than missing support is an error.
  status.st_mode = S_IFREG | 0600;
  status.st_size = 1 << 20;
  // The forged status describes a sparse regular file while the descriptor is a pipe, so the probe
  // is made and its seek fails with ESPIPE.
  status.st_blocks = 0;
  errno = 0;
  EXPECT_EQ(guess_hole_scan(fds[0], &status).kind, SCAN_ERROR);
  EXPECT_EQ(errno, ESPIPE);
  for (int fd : {dense, sparse, empty, fds[0], fds[1]})
    close(fd);
}

}
}
