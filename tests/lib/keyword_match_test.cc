/*
 * Exercises keyword lookup by abbreviation and by whole word, the reverse lookup from value to
 * keyword, and the messages for a bad keyword. A lookup yields an index into a table ended by
 * nullptr, or -1 for no match and -2 for an ambiguous one, and those codes are what the complaint
 * routine is then given. Lookups without output are checked in the test process. Whatever prints,
 * exits or changes the locale runs through run_function, whose result carries the status and
 * captured text.
 */
#include "lib/keyword_match.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/program_name.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// Same words and grouping as the backup types.
const char *const backup_words[] = {"none", "off", "simple", "never", "existing",
                                    "nil", "numbered", "t", nullptr};
// Runs parallel to backup_words, one value per keyword and none for the closing nullptr.
// Neighbours share a value, so indexes 0 and 1 both mean 0, and 6 and 7 both mean 3.
const int backup_values[] = {0, 0, 1, 1, 2, 2, 3, 3};

// Diagnostics in a child name the program "install".
void name_program() {
  // The C library declares this pointer as plain char *, hence the cast; the literal behind it
  // must not be written to.
  program_invocation_short_name = const_cast<char *>("install");
  command_name = "install";
}

// Expected results are keyword indexes, -1 for no match or -2 for an ambiguous one.
struct match_case {
  const char *argument;
  ptrdiff_t with_values;     // match_keyword with the value array
  ptrdiff_t without_values;  // match_keyword with a null value array
};

// "ne" fits just "never", index 3, while "n" fits none, never, nil and numbered, whose values 0 to
// 3 differ, so it gives -2. Both expected columns agree because no argument here abbreviates
// several words of one single value. Matching is case-sensitive, and an argument longer than the
// keyword does not match.
TEST(MatchKeyword, BackupWordsByAbbreviation) {
  const match_case cases[] = {
      {"nu", 6, 6},         {"s", 2, 2},         {"ne", 3, 3},
      {"no", 0, 0},         {"e", 4, 4},         {"t", 7, 7},
      {"o", 1, 1},          {"ni", 5, 5},        {"numbered", 6, 6},
      {"none", 0, 0},       {"n", -2, -2},       {"", -2, -2},
      {"x", -1, -1},        {"nonex", -1, -1},   {"numberedx", -1, -1},
      {"T", -1, -1},        {"None", -1, -1},
  };
  for (const match_case &c : cases) {
    EXPECT_EQ(match_keyword(c.argument, backup_words, backup_values, sizeof(int)),
              c.with_values)
        << c.argument;
    EXPECT_EQ(match_keyword(c.argument, backup_words, nullptr, 0), c.without_values)
        << c.argument;
  }
}

TEST(MatchKeyword, ExactMatchWinsOverEarlierLongerKeywords) {
  // "num" is a prefix of the earlier "numbered" and "numeric", of other values.
  const char *const words[] = {"numbered", "numeric", "num", nullptr};
  const int values[] = {1, 2, 3};
  EXPECT_EQ(match_keyword("num", words, values, sizeof(int)), 2);
  EXPECT_EQ(match_keyword("num", words, nullptr, 0), 2);
  EXPECT_EQ(match_keyword("nu", words, values, sizeof(int)), -2);
  // One letter more than "nu" rules out "numeric" and "num", leaving index 0.
  EXPECT_EQ(match_keyword("numb", words, values, sizeof(int)), 0);
}

TEST(MatchKeyword, SynonymsAreNoAmbiguity) {
  const char *const words[] = {"yellow", "yes", "young", "blue", nullptr};
  const int values[] = {7, 7, 7, 8};
  // Every match shares one value: the first is taken.
  EXPECT_EQ(match_keyword("y", words, values, sizeof(int)), 0);
  // Without values every keyword is distinct.
  EXPECT_EQ(match_keyword("y", words, nullptr, 0), -2);
  // The empty argument matches all of them, across two values.
  EXPECT_EQ(match_keyword("", words, values, sizeof(int)), -2);
  // Same words as before, but with a single value across the table even the empty argument is
  // unambiguous and takes index 0.
  const int one_value[] = {7, 7, 7, 7};
  EXPECT_EQ(match_keyword("", words, one_value, sizeof(int)), 0);
}

TEST(MatchKeyword, ValuesCompareOverTheirWholeSize) {
  // The values differ only in their second byte.
  const char *const words[] = {"ab", "ac", nullptr};
  // The lowest byte is 0 in both, so a comparison cut short there could take the two for synonyms
  // and return 0 instead of -2.
  const int values[] = {0x100, 0x200};
  EXPECT_EQ(match_keyword("a", words, values, sizeof(int)), -2);
}

// The empty argument is a prefix of every keyword, yet with no keywords the answer is -1, not -2.
TEST(MatchKeyword, EmptyTableMatchesNothing) {
  const char *const words[] = {nullptr};
  EXPECT_EQ(match_keyword("", words, nullptr, 0), -1);
  EXPECT_EQ(match_keyword_exact("", words), -1);
}

// Here "" is simply not a keyword and gives -1, where match_keyword gives -2. Trailing blanks are
// not trimmed.
TEST(MatchKeywordExact, OnlyWholeWords) {
  EXPECT_EQ(match_keyword_exact("t", backup_words), 7);
  EXPECT_EQ(match_keyword_exact("nil", backup_words), 5);
  EXPECT_EQ(match_keyword_exact("nu", backup_words), -1);
  EXPECT_EQ(match_keyword_exact("", backup_words), -1);
  EXPECT_EQ(match_keyword_exact("numbered ", backup_words), -1);
}

TEST(KeywordOfValue, FirstKeywordWithTheValue) {
  int v = 3;
  EXPECT_STREQ(keyword_of_value(&v, backup_words, backup_values, sizeof(int)), "numbered");
  v = 1;
  EXPECT_STREQ(keyword_of_value(&v, backup_words, backup_values, sizeof(int)), "simple");
  // No entry carries 4, so there is no keyword to return.
  v = 4;
  EXPECT_EQ(keyword_of_value(&v, backup_words, backup_values, sizeof(int)), nullptr);
  v = 0;
  // Value 0 does occur in backup_values, but without a value array nothing can be found.
  EXPECT_EQ(keyword_of_value(&v, backup_words, nullptr, sizeof(int)), nullptr);
}

TEST(ComplainBadKeyword, InvalidAndAmbiguousWithBothTextsQuoted) {
  testing::run_result r = testing::run_function([] {
    name_program();
    errno = EIO;  // no system error text may appear
    complain_bad_keyword("backup type", "x", -1);
    complain_bad_keyword("backup type", "n", -2);
    // The apostrophe inside the quoted argument comes out with a backslash before it.
    complain_bad_keyword("$VERSION_CONTROL", "it's", -1);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "install: invalid argument 'x' for 'backup type'\n"
            "install: ambiguous argument 'n' for 'backup type'\n"
            "install: invalid argument 'it\\'s' for '$VERSION_CONTROL'\n");
}

TEST(ComplainBadKeyword, LocaleQuotationMarks) {
  testing::run_result r = testing::run_function([] {
    if (!setlocale(LC_ALL, "C.UTF-8"))
      return 77;
    name_program();
    complain_bad_keyword("backup type", "x", -1);
    return 0;
  });
  // 77 is the child's own signal that the locale could not be set; it must be tested before the
  // text, which would be empty then.
  if (r.status == 77)
    GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(r.err, "install: invalid argument \u2018x\u2019 for \u2018backup type\u2019\n");
}

// The list goes to standard error, leaving standard output empty, and carries no program name, so
// name_program is not needed.
TEST(ListValidKeywords, OneLinePerValue) {
  testing::run_result r = testing::run_function([] {
    list_valid_keywords(backup_words, backup_values, sizeof(int));
    return 0;
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Valid arguments are:\n"
            "  - 'none', 'off'\n"
            "  - 'simple', 'never'\n"
            "  - 'existing', 'nil'\n"
            "  - 'numbered', 't'\n");
}

TEST(ListValidKeywords, LinesFollowTheValueThatOpenedThem) {
  testing::run_result r = testing::run_function([] {
    // A value seen on an earlier line opens a new line when it comes back.
    const char *const words[] = {"a", "b", "c", "d", "e it", nullptr};
    // Only neighbours are grouped: a stands alone, b and c share 2, and d and e it share a new
    // line although their value 1 was already used by a.
    const int values[] = {1, 2, 2, 1, 1};
    list_valid_keywords(words, values, sizeof(int));
    // With no values each keyword gets its own line; the empty table below prints just the
    // heading.
    list_valid_keywords(words, nullptr, 0);
    const char *const none[] = {nullptr};
    list_valid_keywords(none, nullptr, 0);
    return 0;
  });
  EXPECT_EQ(r.err,
            "Valid arguments are:\n  - 'a'\n  - 'b', 'c'\n  - 'd', 'e it'\n"
            "Valid arguments are:\n  - 'a'\n  - 'b'\n  - 'c'\n  - 'd'\n  - 'e it'\n"
            "Valid arguments are:\n");
}

// Returns instead of exiting, so the tests can see what match_keyword_or_fail does afterwards; the
// marker shows whether and when it was called.
void note_failure_exit() { fputs("[failure exit]\n", stderr); }

TEST(MatchKeywordOrFail, MatchesSilently) {
  testing::run_result r = testing::run_function([] {
    ptrdiff_t a = match_keyword_or_fail("ctx", "nu", backup_words, backup_values, sizeof(int),
                                        note_failure_exit, true);
    ptrdiff_t b = match_keyword_or_fail("ctx", "never", backup_words, backup_values,
                                        sizeof(int), note_failure_exit, false);
    // "nu" abbreviates index 6, and "never" is a whole word at index 3, so it is found with
    // abbreviations off.
    return a == 6 && b == 3 ? 0 : testing::child_failure("matched %td and %td", a, b);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(MatchKeywordOrFail, ComplainsListsAndCallsTheExit) {
  struct fail_case {
    const char *argument;
    bool abbreviations;
    const char *complaint;
  };
  const fail_case cases[] = {
      {"n", true, "install: ambiguous argument 'n' for 'backup type'\n"},
      {"bogus", true, "install: invalid argument 'bogus' for 'backup type'\n"},
      // Without abbreviations a prefix is simply not a keyword.
      {"nu", false, "install: invalid argument 'nu' for 'backup type'\n"},
      {"n", false, "install: invalid argument 'n' for 'backup type'\n"},
  };
  for (const fail_case &c : cases) {
    testing::run_result r = testing::run_function([&c] {
      name_program();
      ptrdiff_t i = match_keyword_or_fail("backup type", c.argument, backup_words,
                                          backup_values, sizeof(int), note_failure_exit,
                                          c.abbreviations);
      // Once the exit function has returned, the caller gets -1 even for the ambiguous "n", not
      // -2.
      return i == -1 ? 0 : testing::child_failure("matched %td", i);
    });
    EXPECT_EQ(r.status, 0) << c.argument << ": " << r.err;
    EXPECT_EQ(r.err, std::string(c.complaint) +
                         "Valid arguments are:\n"
                         "  - 'none', 'off'\n"
                         "  - 'simple', 'never'\n"
                         "  - 'existing', 'nil'\n"
                         "  - 'numbered', 't'\n"
                         "[failure exit]\n")
        << c.argument;
  }
}

TEST(KeywordFailureExit, IsTheUsageExit) {
  testing::run_result r = testing::run_function([] {
    name_program();
    match_keyword_or_fail("backup type", "x", backup_words, backup_values, sizeof(int),
                          keyword_usage_exit, true);
    // Reached only if keyword_usage_exit came back; the extra text and status 0 would then fail
    // both checks below.
    fputs("returned\n", stderr);
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: invalid argument 'x' for 'backup type'\n"
            "Valid arguments are:\n"
            "  - 'none', 'off'\n"
            "  - 'simple', 'never'\n"
            "  - 'existing', 'nil'\n"
            "  - 'numbered', 't'\n"
            "Try 'install --help' for more information.\n");
}

}
}
