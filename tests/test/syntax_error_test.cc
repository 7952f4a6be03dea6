#include "src/test/syntax_error.h"
#include "src/test/syntax_error_testing.h"

#include <setjmp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/test/parser_state.h"
#include "tests/support/argv.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

TEST(FailSyntax, PrintsTheMessageAndEndsWithStatusTwo) {
  testing::run_result r = testing::run_function([] {
    fail_syntax("%s: binary operator expected", "'b'");
    return 0;
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, testing::diagnostic_line("'b': binary operator expected"));
}

TEST(FailSyntax, MissingArgumentNamesTheLastWord) {
  testing::run_result r = testing::run_function([] {
    std::vector<std::string> words = {"a", "b c"};
    std::vector<char *> argv = testing::argv_of("test", words);
    fail_missing_argument(parser_state{argv.data(), 3, 1});
    return 0;
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, testing::diagnostic_line("missing argument after 'b c'"));
}

// At namespace scope because the handler captures nothing and could not reach a local buffer.
jmp_buf back;

TEST(FailSyntax, HandlerTakesControlAfterTheDiagnostic) {
  testing::run_result r = testing::run_function([] {
    syntax_failure_handler = [] { longjmp(back, 1); };
    // The first pass gets 0 and fails on purpose; the jump comes back here with 1, skips the block
    // and ends with 7, which differs from the usual 2.
    if (setjmp(back) == 0) {
      fail_syntax("first");
      return testing::child_failure("fail_syntax returned");
    }
    syntax_failure_handler = nullptr;
    return 7;
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, testing::diagnostic_line("first"));
}

}
}
