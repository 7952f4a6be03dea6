// Feeds word lists to the expression evaluator in-process: the input is
// split into words at every byte 0x00, and the words are evaluated as the
// program's arguments. Syntax errors come back here through the evaluator's
// failure handler instead of ending the process.
#include <locale.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "src/test/expression.h"
#include "src/test/syntax_error.h"
#include "src/test/syntax_error_testing.h"

namespace {

jmp_buf after_failure;

// One state for every input, as the program has one for its run.
kestrel::evaluation run;

[[noreturn]] void back_to_driver() { longjmp(after_failure, 1); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Quoting depends on the locale: exercise the multibyte path.
  setlocale(LC_ALL, "C.UTF-8");
  // Diagnostics go nowhere; the fuzzer's own reports keep the real stderr.
  FILE *quiet = fopen("/dev/null", "w");
  if (quiet)
    stderr = quiet;
  kestrel::syntax_failure_handler = back_to_driver;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Each word in its own allocation, exactly as long as it is, so that a read
  // past a word's end is caught.
  std::vector<char *> argv;
  argv.push_back(strdup("test"));
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == 0) {
      char *word = static_cast<char *>(malloc(i - start + 1));
      memcpy(word, data + start, i - start);
      word[i - start] = '\0';
      argv.push_back(word);
      start = i + 1;
    }
  }
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size() - 1);

  volatile int status = 2;
  if (setjmp(after_failure) == 0)
    status = kestrel::evaluate_arguments(run, argc, argv.data());
  if (status < 0 || status > 2)
    abort();

  for (char *word : argv)
    free(word);
  return 0;
}
