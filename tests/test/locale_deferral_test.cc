// A true or false answer needs no locale: the evaluator must not set it up
// on the way, or every run pays for it. Only a word whose reading depends
// on the locale (a sign that some locale counts as a blank) or nesting deep
// enough to grow the evaluator's stack (which could exhaust memory) sets it
// up early.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/program_start.h"
#include "src/test/expression.h"
#include "tests/support/argv.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/test/run_test_program.h"

namespace kestrel {
namespace {

// The status of evaluating words after a program start in LC_ALL=C.UTF-8,
// and the locale in force afterwards, as "STATUS LOCALE".
std::string evaluate_and_report_locale(const std::vector<std::string> &words) {
  testing::run_result r = testing::run_function([&] {
    setenv("LC_ALL", "C.UTF-8", 1);
    start_program("test");
    std::vector<char *> argv = testing::argv_of("test", words);
    static evaluation run;
    int status = evaluate_arguments(run, static_cast<int>(argv.size() - 1), argv.data());
    printf("%d %s", status, setlocale(LC_ALL, nullptr));
    return 0;
  });
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(LocaleDeferral, AnswersNeedNoLocale) {
  testing::temp_dir dir;
  std::string file = dir / "file";
  testing::write_file(file, "x");
  struct row {
    std::vector<std::string> words;
    std::string expected;
  } rows[] = {
      {{"-f", file}, "0 C"},
      {{"-d", file}, "1 C"},
      {{}, "1 C"},
      {{"x"}, "0 C"},
      {{"1", "-eq", "1"}, "0 C"},
      {{" 7\t", "-gt", "007"}, "1 C"},
      {{"a", "=", "b", "-o", "(", "-n", "x", ")"}, "0 C"},
      {{"!", "(", "-e", dir / "missing", ")"}, "0 C"},
      {{"-l", "abc", "-eq", "3"}, "0 C"},
      // A sign can be a blank in some locale.
      {{"-1", "-lt", "0"}, "0 C.UTF-8"},
      {{"+1", "-eq", "1"}, "0 C.UTF-8"},
  };
  for (const row &r : rows)
    EXPECT_EQ(evaluate_and_report_locale(r.words), r.expected) << testing::describe(r.words);
}

TEST(LocaleDeferral, DeepNestingSetsTheLocaleUpBeforeGrowing) {
  std::vector<std::string> shallow(20, "(");
  shallow.insert(shallow.end(), {"a", "=", "a"});
  shallow.insert(shallow.end(), 20, ")");
  EXPECT_EQ(evaluate_and_report_locale(shallow), "0 C");
  std::vector<std::string> deep(1000, "(");
  deep.insert(deep.end(), {"a", "=", "a"});
  deep.insert(deep.end(), 1000, ")");
  EXPECT_EQ(evaluate_and_report_locale(deep), "0 C.UTF-8");
}

}
}
