/*
 * Checks integers kept as decimal text, so that their size is not bounded by a machine type. The
 * helpers for comparing, for writing a length and for parsing a word are first called directly;
 * rejected words are parsed through run_function, because a rejection ends the process with status
 * 2. The last two tests go through the whole program, where parsing, comparison and -l lengths
 * meet.
 */
#include "src/test/integer_text.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/test/run_test_program.h"

namespace kestrel {
namespace {

// Reduces a result to -1, 0 or 1, so the tests rely on its sign and not on its size.
int sign(int x) { return (x > 0) - (x < 0); }

TEST(CompareDecimalStrings, OrdersByValueNotByText) {
  struct {
    const char *a, *b;
    int order;
  } cases[] = {
      {"0", "0", 0},
      {"-0", "0", 0},
      {"-000", "0000", 0},
      {"007", "7", 0},
      {"-007", "-7", 0},
      {"10", "9", 1},          // more digits wins although "1" < "9"
      {"-10", "-9", -1},       // reversed for negatives
      {"-1", "0", -1},
      {"-0", "-1", 1},
      {"123", "124", -1},
      {"99999999999999999999999", "1", 1},
      {"-99999999999999999999999", "-99999999999999999999998", -1},
      {"18446744073709551616", "18446744073709551615", 1},  // past 64 bits
      {"7  ", "7", 0},         // trailing blanks end the number
      {"0001", "-0001", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sign(compare_decimal_strings(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    // The swapped pair must give the opposite order, which catches a rule applied to one side
    // only; equal pairs stay 0.
    EXPECT_EQ(sign(compare_decimal_strings(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(CompareDecimalStrings, LongOperandsDifferingInTheLastDigit) {
  std::string a(5000, '9'), b(5000, '9');
  b.back() = '8';
  EXPECT_GT(compare_decimal_strings(a.c_str(), b.c_str()), 0);
  EXPECT_LT(compare_decimal_strings(("-" + a).c_str(), ("-" + b).c_str()), 0);
  // Leading zeros must not count as length: 5003 digits equal 5000 here.
  EXPECT_EQ(compare_decimal_strings(("000" + a).c_str(), a.c_str()), 0);
}

TEST(LengthAsDecimal, DigitsWithoutLeadingZeros) {
  EXPECT_STREQ(length_as_decimal(0).text, "0");
  EXPECT_STREQ(length_as_decimal(7).text, "7");
  EXPECT_STREQ(length_as_decimal(10).text, "10");
  // The largest length has 20 digits; this value expects a 64-bit size_t.
  EXPECT_STREQ(length_as_decimal(SIZE_MAX).text, "18446744073709551615");
}

// Leading blanks and a plus sign are dropped, while a minus sign, leading zeros and trailing
// blanks stay: " 7 " gives "7 ". The comparison accepts such text, as its own cases with "007" and
// "7  " show.
TEST(ParseIntegerWord, ReturnsTheNumberInsideTheWord) {
  struct {
    const char *word, *number;
  } cases[] = {
      {"7", "7"},       {"+7", "7"},       {"-7", "-7"},     {" 7 ", "7 "},
      {"\t-0\t", "-0\t"}, {"007", "007"}, {"  +12", "12"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(parse_integer_word(c.word), c.number) << "[" << c.word << "]";
}

TEST(ParseIntegerWord, RejectsAnythingElseWithTheWholeWord) {
  const char *words[] = {"", " ", "+", "-", "1.5", "x", "- 1", "1 2", "0x10", "1e3", "+-1", "\n1"};
  for (const char *word : words) {
    // If a word were wrongly accepted, the function would return 0 and the status check below
    // would fail.
    testing::run_result r = testing::run_function([word] {
      parse_integer_word(word);
      return 0;
    });
    EXPECT_EQ(r.status, 2) << "[" << word << "]";
    EXPECT_NE(r.err.find("invalid integer '"), std::string::npos) << r.err;
  }
  testing::run_result r = testing::run_function([] {
    parse_integer_word(" 1.5 ");
    return 0;
  });
  // The text up to the first ": " is cut off, so the check does not depend on the name printed
  // there. The blanks around 1.5 must still be quoted.
  EXPECT_EQ(r.err.substr(r.err.find(": ") + 2), "invalid integer ' 1.5 '\n");
}

TEST(IntegerComparison, ProgramCompares) {
  using testing::expect_run;
  // 301 digits, as many as the 8 followed by nines it is compared with, so the first digit
  // decides.
  std::string big = "9" + std::string(300, '0');
  struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{" 7 ", "-eq", "+7"}, 0},
      {{"007", "-eq", "7"}, 0},
      {{"-0", "-eq", "0"}, 0},
      {{"99999999999999999999999", "-gt", "1"}, 0},
      {{"-10", "-lt", "-9"}, 0},
      {{"-9", "-lt", "-10"}, 1},
      {{big, "-gt", "8" + std::string(300, '9')}, 0},
      {{"-" + big, "-lt", "-1"}, 0},
      {{"1", "-ne", "2"}, 0},
      {{"2", "-ne", "2"}, 1},
      {{"2", "-le", "2"}, 0},
      {{"3", "-le", "2"}, 1},
      {{"2", "-ge", "2"}, 0},
      {{"1", "-ge", "2"}, 1},
      {{"2", "-gt", "2"}, 1},
      {{"2", "-lt", "2"}, 1},
      {{"-l", "abc", "-eq", "3"}, 0},
      {{"3", "-eq", "-l", "abc"}, 0},
      {{"-l", "abc", "-lt", "-l", "abcd"}, 0},
      {{"-l", "", "-eq", "0"}, 0},
      {{"-l", "caf\xc3\xa9", "-eq", "5"}, 0},  // bytes, not characters
  };
  for (const auto &c : cases)
    expect_run(c.words, {c.status, ""});
}

TEST(IntegerComparison, InvalidOperandsAreReportedLeftFirst) {
  using testing::expect_run;
  expect_run({"1.5", "-eq", "1"}, {2, "test: invalid integer '1.5'\n"});
  expect_run({"", "-eq", "0"}, {2, "test: invalid integer ''\n"});
  // Both operands are invalid, and the left one is named.
  expect_run({"x", "-eq", "y"}, {2, "test: invalid integer 'x'\n"});
  expect_run({"1", "-eq", "y"}, {2, "test: invalid integer 'y'\n"});
  expect_run({"-l", "ab", "-gt", "z z"}, {2, "test: invalid integer 'z z'\n"});
  expect_run({"x", "-eq", "1"}, {2, testing::in_locale("test: invalid integer %Qx%q\n", "C.UTF-8")},
             "C.UTF-8");
}

}
}
