// The program as a whole: start-up, its streams, and arguments no one would
// write by hand.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/argv.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/test/run_test_program.h"

namespace kestrel {
namespace {

using testing::expect_run;
using testing::in_locale;
using testing::run_options;
using testing::run_test;

TEST(TestProgram, NoWordsIsFalse) {
  expect_run({}, {1, ""});
  expect_run({}, {1, ""}, "C.UTF-8");
}

// Both runs execute build/bin/test, because expect_run goes through run_test, so argv0 alone
// decides the prefix and whether a closing "]" is required. The directory part of argv0 is
// dropped, and the "]" is not counted as an operand: the second run still reports 'b' as the
// middle of three words.
TEST(TestProgram, DiagnosticPrefixIsTheShortName) {
  run_options o;
  o.argv0 = "/usr/local/bin/test";
  expect_run({"a", "b", "c"}, {2, "test: 'b': binary operator expected\n"}, "C", o);
  o.argv0 = "[";
  expect_run({"a", "b", "c", "]"}, {2, "[: 'b': binary operator expected\n"}, "C", o);
}

TEST(TestProgram, ClosedStandardOutputKeepsTheStatus) {
  run_options closed;
  closed.close_stdout = true;
  expect_run({"x"}, {0, ""}, "C", closed);
  expect_run({""}, {1, ""}, "C", closed);
  expect_run({}, {1, ""}, "C", closed);
  expect_run({"x", "y"}, {2, "test: missing argument after 'y'\n"}, "C", closed);
}

// Every write to /dev/full fails with ENOSPC, so statuses 0 and 1 here show that a run with no
// output has nothing to flush and nothing to fail on.
TEST(TestProgram, FullStandardOutputIsNoErrorWhenNothingIsWritten) {
  run_options full;
  full.stdout_path = "/dev/full";
  expect_run({"x"}, {0, ""}, "C", full);
  expect_run({"x", "=", "y"}, {1, ""}, "C", full);
}

// Runs the program with words under a small limit on its data segment, which
// start-up alone stays well within.
testing::run_result run_with_little_memory(const std::vector<std::string> &words) {
  std::string program = testing::bin_path("test");
  // argv and envp hold only pointers, so words and env must stay alive until execve has copied the
  // strings. Everything is built before the child lowers its limit.
  std::vector<char *> argv = testing::argv_of("test", words);
  const std::vector<std::string> env = {"LC_ALL=C"};
  std::vector<char *> envp = testing::null_terminated(env);
  return testing::run_function([&] {
    // Both the soft and the hard limit become 262,144 bytes, and they survive execve. The words
    // arrive on the new program's stack, which RLIMIT_DATA does not count.
    rlimit limit{256 << 10, 256 << 10};
    if (setrlimit(RLIMIT_DATA, &limit) != 0)
      return testing::child_failure("setrlimit: %s", strerror(errno));
    execve(program.c_str(), argv.data(), envp.data());
    return testing::child_failure("%s: %s", program.c_str(), strerror(errno));
  });
}

TEST(TestProgram, ExhaustedMemoryIsAnErrorNotFalse) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer cannot start under a data limit";
#endif
  testing::run_result base = run_with_little_memory({"x"});
  if (base.status != 0)
    GTEST_SKIP() << "start-up alone needs more than the limit here: " << base.err;
  // Every level of nesting costs a few bytes of heap.
  std::vector<std::string> words(100000, "(");
  // The 200,003 words form a balanced, true expression, so status 2 can come only from running out
  // of memory. At 3 bytes a level, 100,000 levels already exceed the 262,144-byte limit.
  words.insert(words.end(), {"a", "=", "a"});
  words.insert(words.end(), 100000, ")");
  testing::run_result r = run_with_little_memory(words);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "test: memory exhausted\n");
}

TEST(TestProgram, OddBytesAreShownEscaped) {
  // Invalid UTF-8, control characters and a lone continuation byte.
  expect_run({"x", "\xff\x01"}, {2, "test: missing argument after '\\377\\001'\n"});
  const char *utf8 = "C.UTF-8";
  expect_run({"x", "\xff\x01"}, {2, in_locale("test: missing argument after %Q\\377\\001%q\n", utf8)},
             utf8);
  // Tab and newline become two-character escapes, which keeps the diagnostic on one line. Below,
  // valid UTF-8 is printed unchanged in a UTF-8 locale, while a lone 0x80 becomes octal \200.
  expect_run({"a", "\t\n", "b"}, {2, "test: '\\t\\n': binary operator expected\n"});
  expect_run({"a", "caf\xc3\xa9", "b"},
             {2, in_locale("test: %Qcaf\xc3\xa9%q: binary operator expected\n", utf8)}, utf8);
  expect_run({"a", "\x80", "b"}, {2, in_locale("test: %Q\\200%q: binary operator expected\n", utf8)},
             utf8);
  expect_run({"-\xff", "x"}, {2, "test: '-\\377': unary operator expected\n"});
  expect_run({"\xff", "=", "\xff"}, {0, ""}, "C.UTF-8");
}

TEST(TestProgram, ManyWords) {
  expect_run(std::vector<std::string>(100000, "x"), {2, "test: extra argument 'x'\n"});
  expect_run(std::vector<std::string>(100000, ""), {2, "test: extra argument ''\n"});
  // Builds x -o x -a x and so on: even i adds "-o", odd i adds "-a", giving 1 + 2 * 50,000 =
  // 100,001 words. Every operand is a non-empty string, so the result is true.
  std::vector<std::string> chain{"x"};
  for (int i = 0; i < 50000; i++)
    chain.insert(chain.end(), {i % 2 ? "-a" : "-o", "x"});
  expect_run(chain, {0, ""});
  // The last groups are read by the count rules: "( ( (" is three words.
  std::vector<std::string> parens(100000, "(");
  expect_run(parens, {2, "test: '(': binary operator expected\n"});
  std::vector<std::string> closers(100000, ")");
  expect_run(closers, {2, "test: extra argument ')'\n"});
}

TEST(TestProgram, RandomBytesNeverCrash) {
  // A fixed sequence of pseudo-random word lists of arbitrary bytes: the
  // program answers 0, 1 or 2, with at most one line of diagnostics.
  unsigned state = 12345;
  // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run. The comma
  // operator finishes the update before bits 16 to 30 are taken, giving 0 to 32767.
  auto next = [&] { return state = state * 1103515245 + 12345, (state >> 16) & 0x7fff; };
  const char *steering[] = {"(", ")", "!", "-a", "-o", "=", "-eq", "-l", "-t", "-f"};
  for (int run = 0; run < 150; run++) {
    std::vector<std::string> words(next() % 9);
    for (auto &w : words) {
      if (next() % 2) {
        w = steering[next() % std::size(steering)];
        continue;
      }
      // Bytes run from 1 to 255; a zero byte would end the argument early. A length of 0 leaves an
      // empty word, which is a case worth having.
      size_t len = next() % 4;
      for (size_t i = 0; i < len; i++)
        w += static_cast<char>(1 + next() % 255);
    }
    testing::run_result r = run_test(words, run % 2 ? "C.UTF-8" : "C");
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status;
    EXPECT_EQ(r.out, "");
    if (r.status == 2) {
      EXPECT_EQ(r.err.rfind("test: ", 0), 0u) << r.err;
      // The first newline must also be the last character. With empty output both sides would be
      // the same huge value, so it is the prefix check above that rejects a missing message.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

}
}
