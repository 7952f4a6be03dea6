#include "lib/name_hash.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

constexpr const char *fox = "the quick brown fox jumps over the lazy dog";

struct hash_case {
  const char *name;
  size_t bucket_count;
  size_t expected;
};

TEST(NameHash31, KnownValues) {
  const hash_case cases[] = {
      {"", 11, 0},
      {"a", 1000, 97},
      {"ab", 1000, 105},                 // 97 * 31 + 98 = 3105
      {"\xff\x80", 1000, 33},            // bytes are unsigned: 255 * 31 + 128 = 8033
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 1000003, 504499},
      {fox, 131, 76},
      // Reduced at every step, exactly, even where h * 31 exceeds 64 bits.
      {"zzzzzzzzzzzzzzzz", (size_t{1} << 63) + 1, 2918507565058676009u},
  };
  for (const hash_case &c : cases)
    EXPECT_EQ(name_hash_31(c.name, c.bucket_count), c.expected) << c.name;
}

// The hash so far is rotated left by 9 bits before the next byte goes in. A bucket count of
// ~size_t{0} leaves nearly the full 64-bit value visible, where a small one would hide the high
// bits.
TEST(NameHashRotate, KnownValues) {
  const hash_case cases[] = {
      {"", 7, 0},
      {"a", 1000, 97},
      {"ab", 1000003, 49762},            // 97 << 9 | 98
      {"\xff\x80", 1000003, 130688},     // 255 << 9 + 128: unsigned bytes
      // Nine bytes: the first one has rotated past bit 63 back to bit 8.
      {"\x01\x01\x01\x01\x01\x01\x01\x01\x01", ~size_t{0}, 9241421688590304001u},
      {fox, 1000003, 321447},
      {fox, ~size_t{0}, 15628347568793373120u},
  };
  for (const hash_case &c : cases)
    EXPECT_EQ(name_hash_rotate(c.name, c.bucket_count), c.expected) << c.name;
}

TEST(NameHashFnv1a, KnownValues) {
  using namespace std::string_view_literals;
  struct fnv_case {
    std::string_view name;
    uint64_t expected;
  };
  const fnv_case cases[] = {
      {"", 0xcbf29ce484222325u},  // the offset basis: no byte changes it
      {"a", 0xaf63dc4c8601ec8cu},
      {"foobar", 0x85944171f73967e8u},
      // A NUL is a byte like any other: a name's length, not its first NUL,
      // ends it.
      {"a\0"sv, 0x089be207b544f1e4u},
      // Bytes count as unsigned: 0xff is xored in as 255, not as -1.
      {"\xff"sv, 0xaf64724c8602eb6eu},
  };
  for (const fnv_case &c : cases)
    EXPECT_EQ(name_hash_fnv1a(c.name), c.expected) << testing::PrintToString(std::string(c.name));
}

TEST(NameHash, ResultsStayBelowTheBucketCount) {
  const char *names[] = {"", "x", "/usr/local/bin/install", fox, "\xff\xff\xff\xff\xff\xff"};
  // With one bucket the only valid result is 0.
  for (size_t count : {size_t{1}, size_t{11}, size_t{79}, size_t{1000003}})
    for (const char *name : names) {
      EXPECT_LT(name_hash_31(name, count), count);
      EXPECT_LT(name_hash_rotate(name, count), count);
    }
}

}
}
