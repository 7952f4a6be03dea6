/*
 * Checks how modification times are compared when deciding on an update, and the helpers that cut
 * a time down to what a file system can store. The plain comparisons use statuses built in memory;
 * the last test mounts real file systems, because there the result depends on the destination's
 * type and format.
 */
#include "src/copy/compare_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mounted_fs.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// Everything but the modification time is zero.
struct stat with_mtime(time_t sec, long nsec) {
  struct stat st = {};
  st.st_mtim = {sec, nsec};
  return st;
}

TEST(CompareTimes, OrdersModificationTimes) {
  testing::temp_dir dir;
  testing::write_file(dir / "d", "");
  std::string base = dir.path();
  int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct times_case {
    struct stat dst, src;
    int sign;
  };
  // Seconds decide before nanoseconds: 9.999999999 is older than 10.0, although its nanosecond
  // part is larger.
  const times_case cases[] = {
      {with_mtime(10, 0), with_mtime(10, 0), 0},
      {with_mtime(10, 1), with_mtime(10, 0), 1},
      {with_mtime(10, 0), with_mtime(10, 1), -1},
      {with_mtime(9, 999999999), with_mtime(10, 0), -1},
      {with_mtime(11, 0), with_mtime(10, 999999999), 1},
      {with_mtime(-5, 0), with_mtime(-4, 0), -1},
  };
  for (const times_case &c : cases) {
    int got = compare_times_for_update(&c.dst, &c.src, fd, "d", false);
    // Only the sign of the result is relied on, so it is reduced to -1, 0 or 1 first.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.dst.st_mtim.tv_sec << " " << c.src.st_mtim.tv_sec;
  }
  close(fd);
}

TEST(CompareTimes, Truncation) {
  struct truncate_case {
    struct timespec t;
    long resolution;
    struct timespec want;
  };
  // Resolutions are in nanoseconds, so 2000000000 also cuts the seconds to an even number.
  // Rounding goes towards the past, not towards zero: -3 becomes -4.
  const truncate_case cases[] = {
      {{10, 123456789}, 1, {10, 123456789}},
      {{10, 123456789}, 1000, {10, 123456000}},
      {{10, 123456789}, 1000000000, {10, 0}},
      {{11, 5}, 2000000000, {10, 0}},
      {{-3, 5}, 2000000000, {-4, 0}},
      {{10, 123456789}, 100, {10, 123456700}},
  };
  for (const truncate_case &c : cases) {
    struct timespec got = truncate_time(c.t, c.resolution);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec) << c.resolution;
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << c.resolution;
  }
}

TEST(CompareTimes, ResolutionFromTimestamps) {
  struct stat st = {};
  st.st_atim = {1, 500000000};
  st.st_mtim = {1, 0};
  st.st_ctim = {1, 250000000};
  // The result is the largest power of ten that divides every nanosecond part: 500000000 would
  // allow 100000000, but 250000000 only 10000000.
  EXPECT_EQ(timestamp_resolution_from(&st), 10000000);
  // One odd nanosecond in a single stamp proves the finest resolution.
  st.st_ctim = {1, 250000001};
  EXPECT_EQ(timestamp_resolution_from(&st), 1);
  // With no fraction in any stamp the answer stops at one second.
  st = {};
  EXPECT_EQ(timestamp_resolution_from(&st), 1000000000);
  EXPECT_EQ(known_timestamp_resolution(0x4d44), 2000000000);
  EXPECT_EQ(known_timestamp_resolution(0x01021994), 1);
  EXPECT_EQ(known_timestamp_resolution(0xef53), 0);
}

// With truncation, a source newer only by what the destination's file system
// cannot store is not newer: on a file system of whole seconds a copy that
// kept the source's times would carry the same stamp. Where nanoseconds are
// kept, the same source is newer.
TEST(CompareTimes, TruncatedToTheDestinationFileSystem) {
  struct fs_case {
    const char *what;
    testing::fs_type type;
    std::vector<std::string> mkfs_options;
    int sign_truncated;
  };
  // Inodes of 128 bytes have no room for the nanosecond part in ext4; those of 256 bytes do.
  const fs_case cases[] = {
      {"ext4 of whole seconds", testing::fs_type::ext4, {"-I", "128"}, 0},
      {"ext4 of nanoseconds", testing::fs_type::ext4, {"-I", "256"}, -1},
      {"tmpfs", testing::fs_type::tmpfs, {}, -1},
  };
  for (const fs_case &c : cases) {
    std::string why;
    auto fs = testing::mounted_fs::make(c.type, 8 << 20, &why, c.mkfs_options);
    if (!fs) {
      // This leaves the whole test, so the cases after it do not run either.
      GTEST_SKIP() << c.what << ": " << why;
    }
    std::string dest = *fs / "d";
    testing::write_file(dest, "");
    // The change time cannot be set this way: it stays the kernel's, and may carry a fraction
    // where these two do not.
    struct timespec times[2] = {{10, 0}, {10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dest.c_str(), times, 0), 0);
    struct stat dst;
    ASSERT_EQ(stat(dest.c_str(), &dst), 0);
    // Newer by 0.7 seconds: cut to whole seconds it equals the destination's 10.
    struct stat src = with_mtime(10, 700000000);
    int fd = open(fs->path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int truncated = compare_times_for_update(&dst, &src, fd, "d", true);
    int exact = compare_times_for_update(&dst, &src, fd, "d", false);
    // Closed while fs is still in scope, since an open descriptor keeps a mount busy.
    close(fd);
    EXPECT_EQ((truncated > 0) - (truncated < 0), c.sign_truncated) << c.what;
    // Without truncation the source is newer on each of the file systems, which shows that a 0
    // above comes from the truncation.
    EXPECT_LT(exact, 0) << c.what;
  }
}

}
}
