#include "src/copy/compare_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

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
  EXPECT_EQ(timestamp_resolution_from(&st), 10000000);
  st.st_ctim = {1, 250000001};
  EXPECT_EQ(timestamp_resolution_from(&st), 1);
  st = {};
  EXPECT_EQ(timestamp_resolution_from(&st), 1000000000);
  EXPECT_EQ(known_timestamp_resolution(0x4d44), 2000000000);
  EXPECT_EQ(known_timestamp_resolution(0x01021994), 1);
  EXPECT_EQ(known_timestamp_resolution(0xef53), 0);
}

}
}
