#include "lib/final_component.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace kestrel {
namespace {

struct component_case {
  const char *name;
  size_t offset;  // where final_component must point
  size_t length;  // component_length of the whole name
};

void PrintTo(const component_case &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class FinalComponent : public ::testing::TestWithParam<component_case> {};

TEST_P(FinalComponent, PositionAndLength) {
  const component_case &c = GetParam();
  // The result is a position inside the name, never a copy.
  EXPECT_EQ(final_component(c.name), c.name + c.offset);
  EXPECT_EQ(component_length(c.name), c.length);
}

INSTANTIATE_TEST_SUITE_P(Names, FinalComponent, ::testing::Values(
    component_case{"", 0, 0},
    component_case{"a", 0, 1},
    component_case{"abc", 0, 3},
    component_case{"a/b", 2, 3},
    component_case{"a/bc/def", 5, 8},
    component_case{"/abs", 1, 4},
    component_case{"//abs", 2, 5},
    component_case{"a/b/", 2, 3},
    component_case{"a/b///", 2, 3},
    component_case{"a//b", 3, 4},
    component_case{"dir/", 0, 3},
    // Only slashes: the empty string at the end; the length keeps one.
    component_case{"/", 1, 1},
    component_case{"///", 3, 1},
    component_case{"./", 0, 1},
    component_case{"x/.", 2, 3},
    component_case{"/a/b/c/", 5, 6}),
    [](const ::testing::TestParamInfo<component_case> &case_info) {
      return testing::spelled_identifier(case_info.param.name);
    });

TEST(FinalComponent, MutableNameGivesMutablePosition) {
  char name[] = "dir/file";
  char *base = final_component(name);
  ASSERT_EQ(base, name + 4);
  base[0] = 'F';
  EXPECT_STREQ(name, "dir/File");
}

}
}
