// The running kernel's release and comparisons of release texts.
#include "lib/kernel_release.h"

#include <string.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(KernelRelease, IsWhatUnameReports) {
  struct utsname name;
  ASSERT_EQ(uname(&name), 0);
  ASSERT_NE(kernel_release(), nullptr);
  EXPECT_STREQ(kernel_release(), name.release);
  // Asked once: the same text every time.
  EXPECT_EQ(kernel_release(), kernel_release());
}

struct release_case {
  const char *release;
  bool at_least_6_10;
};

constexpr release_case release_cases[] = {
    {"6.10", true},         {"6.10.0-rc1", true}, {"6.18.44-fc-v3296", true},
    {"6.100.1", true},      {"7.0", true},        {"10.1", true},
    {"6.9", false},         {"6.9.12-arch1", false}, {"6.1", false},
    {"5.15.0-91-generic", false}, {"2.6.32", false},
    // Not a version: never taken for a recent kernel.
    {"", false},            {"6", false},         {"6.", false},
    {"6x10", false},        {".10", false},       {"v6.10", false},
    {"99999999999.1", false},
};

TEST(KernelRelease, AtLeastComparesMajorThenMinor) {
  for (const auto &c : release_cases)
    EXPECT_EQ(release_at_least(c.release, 6, 10), c.at_least_6_10) << '"' << c.release << '"';
  EXPECT_FALSE(release_at_least(nullptr, 0, 0));
  EXPECT_TRUE(release_at_least("5.3", 5, 3));
  EXPECT_FALSE(release_at_least("5.2.21", 5, 3));
}

}
}
