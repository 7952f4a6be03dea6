#include "lib/xstrtol.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

constexpr uintmax_t sentinel = 0xdeadbeef;
constexpr uintmax_t max = UINTMAX_MAX;

struct parse_case {
  const char *text;
  const char *suffixes;  // null: trailing text not examined
  int base;
  number_parse_status status;
  uintmax_t value;        // sentinel: nothing may be stored
  size_t end_offset;      // where the end pointer must point
};

void PrintTo(const parse_case &c, std::ostream *os) {
  *os << '"' << c.text << "\" suffixes " << (c.suffixes ? c.suffixes : "(null)") << " base "
      << c.base;
}

class XstrtoumaxTable : public ::testing::TestWithParam<parse_case> {};

// A case is named after what it parses: "12x" with suffixes "" in base 10
// is 12x_base10_suffixes_empty.
std::string parse_case_name(const ::testing::TestParamInfo<parse_case> &info) {
  const parse_case &c = info.param;
  std::string name = testing::spelled_identifier(c.text) + "_base" + std::to_string(c.base);
  if (c.suffixes)
    name += "_suffixes_" + testing::spelled_identifier(c.suffixes);
  return name;
}

TEST_P(XstrtoumaxTable, StatusValueAndEnd) {
  const parse_case &c = GetParam();
  uintmax_t value = sentinel;
  char *end = nullptr;
  number_parse_status status = xstrtoumax(c.text, &end, c.base, &value, c.suffixes);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(value, c.value);
  if (c.status != parse_invalid) {
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end_offset);
  }
}

// Plain conversion: white space, signs, prefixes, trailing text, overflow.
INSTANTIATE_TEST_SUITE_P(Plain, XstrtoumaxTable, ::testing::Values(
    parse_case{"42", nullptr, 10, parse_ok, 42, 2},
    parse_case{"  42", nullptr, 10, parse_ok, 42, 4},
    parse_case{" \t\n\v\f\r7", nullptr, 10, parse_ok, 7, 7},
    parse_case{"+5", nullptr, 10, parse_ok, 5, 2},
    parse_case{"-1", nullptr, 10, parse_invalid, sentinel, 0},
    parse_case{"  -1", nullptr, 10, parse_invalid, sentinel, 0},
    parse_case{"-0", "", 0, parse_invalid, sentinel, 0},
    parse_case{"\t-1", "k", 10, parse_invalid, sentinel, 0},
    parse_case{"", nullptr, 10, parse_invalid, sentinel, 0},
    parse_case{"", "", 10, parse_invalid, sentinel, 0},
    parse_case{"", "kMG0", 10, parse_invalid, sentinel, 0},
    parse_case{"   ", nullptr, 10, parse_invalid, sentinel, 0},
    parse_case{"x", nullptr, 10, parse_invalid, sentinel, 0},
    parse_case{"x", "", 10, parse_invalid, sentinel, 0},
    // Without a suffix list trailing text is the caller's business.
    parse_case{"12x", nullptr, 10, parse_ok, 12, 2},
    parse_case{"12x", "", 10, parse_bad_suffix, 12, 2},
    parse_case{"12 ", "", 10, parse_bad_suffix, 12, 2},
    parse_case{"0x1F", "", 0, parse_ok, 31, 4},
    parse_case{"017", "", 0, parse_ok, 15, 3},
    parse_case{"017", "", 10, parse_ok, 17, 3},
    parse_case{"09", "", 0, parse_bad_suffix, 0, 1},
    parse_case{"zz", "", 36, parse_ok, 35 * 36 + 35, 2},
    parse_case{"4294967295", "", 0, parse_ok, 4294967295u, 10},
    parse_case{"18446744073709551615", "", 10, parse_ok, max, 20},
    parse_case{"18446744073709551616", nullptr, 10, parse_overflow, max, 20},
    parse_case{"18446744073709551616", "", 10, parse_overflow, max, 20},
    parse_case{"99999999999999999999999x", "", 10, parse_bad_suffix_overflow, max, 23},
    // Base 1 is rejected by the conversion: nothing converted.
    parse_case{"1", "", 1, parse_invalid, sentinel, 0}),
    parse_case_name);

// Suffix letters and their factors, all powers of the 1024 base.
INSTANTIATE_TEST_SUITE_P(Suffixes, XstrtoumaxTable, ::testing::Values(
    parse_case{"3b", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3 * 512, 2},
    parse_case{"3B", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3 * 1024, 2},
    parse_case{"3c", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3, 2},
    parse_case{"3w", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 6, 2},
    parse_case{"3k", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 10, 2},
    parse_case{"3K", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 10, 2},
    parse_case{"3m", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 20, 2},
    parse_case{"3M", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 20, 2},
    parse_case{"3g", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 30, 2},
    parse_case{"3G", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 30, 2},
    parse_case{"3t", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 40, 2},
    parse_case{"3T", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 40, 2},
    parse_case{"3P", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 50, 2},
    parse_case{"3E", "bBcwkKmMgGtTPEZYRQ", 10, parse_ok, 3ull << 60, 2},
    parse_case{"1E", "E0", 10, parse_ok, 1ull << 60, 2},
    parse_case{"15E", "E", 10, parse_ok, 15ull << 60, 3},
    parse_case{"16E", "E", 10, parse_overflow, max, 3},
    parse_case{"1Z", "Z", 10, parse_overflow, max, 2},
    parse_case{"1Y", "Y", 10, parse_overflow, max, 2},
    parse_case{"1R", "R", 10, parse_overflow, max, 2},
    parse_case{"1Q", "Q", 10, parse_overflow, max, 2},
    parse_case{"0Q", "Q", 10, parse_ok, 0, 2},
    parse_case{"0Y", "Y", 10, parse_ok, 0, 2},
    // Lower-case forms exist only up to t.
    parse_case{"1p", "pP", 10, parse_bad_suffix, 1, 1},
    parse_case{"1e", "e", 10, parse_bad_suffix, 1, 1},
    // A letter in the list that is no unit leaves the value unscaled.
    parse_case{"5x", "x", 10, parse_bad_suffix, 5, 1},
    // A letter not in the list is a bad suffix even if it is a unit.
    parse_case{"5k", "M", 10, parse_bad_suffix, 5, 1},
    parse_case{"5k", "", 10, parse_bad_suffix, 5, 1},
    // A letter alone is one of its unit, but only at the very start.
    parse_case{"k", "k", 10, parse_ok, 1024, 1},
    parse_case{"M", "kMG0", 10, parse_ok, 1 << 20, 1},
    parse_case{"kB", "kMG0", 10, parse_ok, 1000, 2},
    parse_case{"b", "b", 10, parse_ok, 512, 1},
    parse_case{" k", "k", 10, parse_invalid, sentinel, 0},
    parse_case{"kk", "k", 10, parse_bad_suffix, 1024, 1},
    // Text after the suffix.
    parse_case{"1kx", "k", 10, parse_bad_suffix, 1024, 2},
    parse_case{"1k ", "k", 10, parse_bad_suffix, 1024, 2},
    // In base 16 "b" and "c" are digits, not units.
    parse_case{"1b", "bc", 16, parse_ok, 0x1b, 2}),
    parse_case_name);

// The "0" entry allows B, D and iB after a power letter.
INSTANTIATE_TEST_SUITE_P(Refinement, XstrtoumaxTable, ::testing::Values(
    parse_case{"1k", "kMG0", 10, parse_ok, 1024, 2},
    parse_case{"1kB", "kMG0", 10, parse_ok, 1000, 3},
    parse_case{"1kiB", "kMG0", 10, parse_ok, 1024, 4},
    parse_case{"1kD", "kMG0", 10, parse_ok, 1000, 3},
    parse_case{"2M", "kMG0", 10, parse_ok, 2097152, 2},
    parse_case{"2MB", "kMG0", 10, parse_ok, 2000000, 3},
    parse_case{"3GD", "kMG0", 10, parse_ok, 3000000000u, 3},
    parse_case{"1kx", "kMG0", 10, parse_bad_suffix, 1024, 2},
    // "i" without "B" is not part of the suffix.
    parse_case{"1ki", "kMG0", 10, parse_bad_suffix, 1024, 2},
    parse_case{"1kiBx", "kMG0", 10, parse_bad_suffix, 1024, 4},
    parse_case{"1kBB", "kMG0", 10, parse_bad_suffix, 1000, 3},
    // The second letter need not be in the list itself.
    parse_case{"1kB", "k0", 10, parse_ok, 1000, 3},
    // Without "0" the B is trailing text.
    parse_case{"1kB", "kMG", 10, parse_bad_suffix, 1024, 2},
    parse_case{"1kiB", "kMG", 10, parse_bad_suffix, 1024, 2},
    // Every power letter takes the refinement.
    parse_case{"1EB", "E0", 10, parse_ok, 1000000000000000000u, 3},
    parse_case{"1tB", "t0", 10, parse_ok, 1000000000000u, 3},
    parse_case{"1PD", "P0", 10, parse_ok, 1000000000000000u, 3},
    parse_case{"18EB", "E0", 10, parse_ok, 18000000000000000000u, 4},
    parse_case{"19EB", "E0", 10, parse_overflow, max, 4},
    parse_case{"1ZB", "Z0", 10, parse_overflow, max, 3},
    // The units that are not powers never take a second letter.
    parse_case{"1bB", "bB0", 10, parse_bad_suffix, 512, 2},
    parse_case{"1BB", "B0", 10, parse_bad_suffix, 1024, 2},
    parse_case{"1wB", "w0", 10, parse_bad_suffix, 2, 2},
    parse_case{"1cB", "c0", 10, parse_bad_suffix, 1, 2}),
    parse_case_name);

// Products that do not fit saturate and stay saturated.
INSTANTIATE_TEST_SUITE_P(Saturation, XstrtoumaxTable, ::testing::Values(
    parse_case{"18014398509481983k", "k", 10, parse_ok, 18014398509481983ull << 10, 18},
    parse_case{"18014398509481984k", "k", 10, parse_overflow, max, 18},
    parse_case{"9223372036854775808w", "w", 10, parse_overflow, max, 20},
    parse_case{"9223372036854775807w", "w", 10, parse_ok, max - 1, 20},
    parse_case{"18446744073709551615c", "c", 10, parse_ok, max, 21},
    parse_case{"18446744073709551616c", "c", 10, parse_overflow, max, 21},
    parse_case{"18446744073709551616k", "k", 10, parse_overflow, max, 21},
    parse_case{"16777215T", "T", 10, parse_ok, 16777215ull << 40, 9},
    parse_case{"16777216T", "T", 10, parse_overflow, max, 9},
    parse_case{"16777216Tx", "T", 10, parse_bad_suffix_overflow, max, 9}),
    parse_case_name);

TEST(Xstrtoumax, NullEndPointerIsAllowed) {
  uintmax_t value = 0;
  EXPECT_EQ(xstrtoumax("7k", nullptr, 10, &value, "k"), parse_ok);
  EXPECT_EQ(value, 7u * 1024);
  EXPECT_EQ(xstrtoumax("x", nullptr, 10, &value, ""), parse_invalid);
}

TEST(Xstrtoumax, ErrnoIsClearedOnSuccessAndSetOnOverflow) {
  uintmax_t value;
  errno = EINVAL;
  EXPECT_EQ(xstrtoumax("5", nullptr, 10, &value, ""), parse_ok);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(xstrtoumax("99999999999999999999", nullptr, 10, &value, ""), parse_overflow);
  EXPECT_EQ(errno, ERANGE);
}

TEST(Xstrtoumax, BadBaseFailsTheAssertion) {
  for (int base : {37, -1, 1000}) {
    testing::run_result r = testing::run_function([base] {
      uintmax_t value;
      xstrtoumax("1", nullptr, base, &value, "");
      return 0;
    });
    EXPECT_EQ(r.status, 128 + SIGABRT) << base;
    EXPECT_NE(r.err.find("lib/xstrtol"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("xstrtoumax: Assertion `0 <= strtol_base && strtol_base <= 36' failed."),
              std::string::npos)
        << r.err;
  }
}

TEST(Xstrtoumax, Base36IsAccepted) {
  uintmax_t value = 0;
  EXPECT_EQ(xstrtoumax("10", nullptr, 36, &value, ""), parse_ok);
  EXPECT_EQ(value, 36u);
}

}
}
