#include "src/copy/zero_bytes.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

bool zero_by_bytes(const unsigned char *p, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (p[i] != 0)
      return false;
  return true;
}

// A single nonzero byte anywhere, at any length and any alignment of the
// start, must be found: in particular in blocks whose length is already a
// multiple of 16, where nothing is tested singly before the comparison.
TEST(AllZeroBytes, FindsAnySingleNonzeroByte) {
  std::vector<unsigned char> storage(300 + 16, 0);
  for (size_t offset = 0; offset < 16; offset += 3)
    for (size_t length = 0; length <= 300; length++) {
      unsigned char *p = storage.data() + offset;
      ASSERT_TRUE(all_zero_bytes(p, length)) << length;
      for (size_t at = 0; at < length; at++) {
        p[at] = static_cast<unsigned char>(1 + at % 255);
        ASSERT_FALSE(all_zero_bytes(p, length)) << "length " << length << " at " << at;
        p[at] = 0;
      }
    }
}

TEST(AllZeroBytes, AgreesWithAByteLoopOnRandomBlocks) {
  std::mt19937 random(1234);
  std::vector<unsigned char> block(70000);
  for (int round = 0; round < 2000; round++) {
    size_t length = random() % block.size();
    std::fill(block.begin(), block.end(), 0);
    int changes = static_cast<int>(random() % 3);
    for (int i = 0; i < changes && length > 0; i++)
      block[random() % length] = static_cast<unsigned char>(random() % 256);
    ASSERT_EQ(all_zero_bytes(block.data(), length), zero_by_bytes(block.data(), length))
        << "round " << round;
  }
}

}
}
