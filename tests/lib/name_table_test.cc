/*
 * Fills a name_table with about five thousand names, then looks up, inserts again, changes, clears
 * and refills it. The vector of names is the reference: a name's index modulo 251 is the byte
 * stored with it.
 */
#include "lib/name_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Names go in once, with their byte, and are found again as they were
// given; the data found can be changed in place; growing keeps everything.
TEST(NameTable, KeepsEachNameOnceWithItsByte) {
  name_table table;
  EXPECT_EQ(table.find("a"), nullptr) << "an empty table";
  std::vector<std::string> names;
  // Every seventh name gets a tail of 40 letters, mixing lengths. So "f0" is absent below, as 0 is
  // a multiple of 7, while "f1" and "f43" are present as written.
  for (int i = 0; i < 5000; i++)
    names.push_back("f" + std::to_string(i) + (i % 7 == 0 ? std::string(40, 'x') : ""));
  names.push_back("");
  names.push_back(std::string(name_table::longest_name, 'y'));
  for (size_t i = 0; i < names.size(); i++) {
    auto [data, added] = table.insert(names[i], static_cast<unsigned char>(i % 251));
    ASSERT_NE(data, nullptr) << names[i];
    EXPECT_TRUE(added) << names[i];
  }
  EXPECT_EQ(table.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    // Looked up afresh, so the test does not depend on pointers from insert staying valid while
    // the table grows.
    const unsigned char *data = table.find(names[i]);
    ASSERT_NE(data, nullptr) << names[i];
    EXPECT_EQ(*data, i % 251) << names[i];
    auto [again, added] = table.insert(names[i], 0);
    EXPECT_FALSE(added) << names[i];
    EXPECT_EQ(again, table.find(names[i]));
  }
  for (const char *other : {"f", "f5000", "f1x", "f0", "F1", "f1 "})
    EXPECT_EQ(table.find(other), nullptr) << other;
  ASSERT_NE(table.find("f43"), nullptr);
  *table.find("f43") = 200;
  EXPECT_EQ(*table.find("f43"), 200);

  std::string too_long(name_table::longest_name + 1, 'y');
  // One byte over the limit is refused with a null pointer, and the size must not change.
  EXPECT_EQ(table.insert(too_long, 1).first, nullptr);
  EXPECT_EQ(table.find(too_long), nullptr);
  EXPECT_EQ(table.size(), names.size());

  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find("f1"), nullptr);
  table.reserve(100);
  EXPECT_TRUE(table.insert("f1", 3).second);
  EXPECT_EQ(*table.find("f1"), 3);
}

}
}
