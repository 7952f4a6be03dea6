/*
 * Checks the two block size calculations against tables of worked cases: the preferred size for a
 * file's status, and the common multiple of two sizes under a maximum. No real file is needed,
 * since the statuses are built in memory.
 */
#include "src/copy/block_size.h"

#include <stdint.h>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Fields other than the mode and block size stay zero.
struct stat status_of(mode_t type, blksize_t block) {
  struct stat status{};
  status.st_mode = type | 0644;
  status.st_blksize = block;
  return status;
}

// 196608 is one and a half times 131072: a character device keeps it, a regular file goes up to
// 262144. Zero and negative sizes give the default.
TEST(PreferredBlockSize, RaisedToTheDefaultAndForFilesToAPowerOfTwo) {
  struct {
    mode_t type;
    blksize_t block;
    size_t expected;
  } cases[] = {
      {S_IFREG, 0, 131072},       {S_IFREG, -1, 131072},       {S_IFREG, 512, 131072},
      {S_IFREG, 4096, 131072},    {S_IFREG, 131072, 131072},   {S_IFREG, 1 << 20, 1 << 20},
      // 100000 * 2 = 200000 is the first multiple at or above 131072.
      {S_IFREG, 100000, 262144},  {S_IFIFO, 100000, 200000},   {S_IFCHR, 196608, 196608},
      {S_IFREG, 196608, 262144},  {S_IFIFO, 4096, 131072},
  };
  for (const auto &c : cases) {
    struct stat status = status_of(c.type, c.block);
    EXPECT_EQ(preferred_block_size(&status), c.expected)
        << "type " << std::oct << c.type << std::dec << " block " << c.block;
  }
}

// The multiple of 6 and 4 is 12; under a maximum of 11 the first size, 6, is used instead, and
// under 5 the maximum itself. An overflowing multiple also falls back to the first size.
TEST(CommonBlockMultiple, LeastCommonMultipleWithinTheMaximum) {
  struct {
    size_t a, b, maximum, expected;
  } cases[] = {
      {0, 0, SIZE_MAX, 8192},       {0, 0, 4096, 4096},          {0, 4096, SIZE_MAX, 4096},
      {0, 65536, 4096, 4096},       {4096, 0, SIZE_MAX, 4096},    {4096, 0, 1000, 1000},
      {4096, 131072, SIZE_MAX, 131072}, {131072, 4096, SIZE_MAX, 131072},
      {3, 4, SIZE_MAX, 12},         {6, 4, SIZE_MAX, 12},         {6, 4, 11, 6},
      {6, 4, 5, 5},                 {SIZE_MAX / 2 + 1, 3, SIZE_MAX, SIZE_MAX / 2 + 1},
      {196608, 131072, SIZE_MAX, 393216},
  };
  for (const auto &c : cases)
    EXPECT_EQ(common_block_multiple(c.a, c.b, c.maximum), c.expected)
        << c.a << " " << c.b << " " << c.maximum;
}

}
}
