// Running the built test program in a chosen locale, for the program tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/argv.h"
#include "tests/support/run_program.h"

namespace kestrel::testing {

// Runs build/bin/NAME, the program under one of its names ("test" or "[",
// by its absolute path), with words as its arguments in LC_ALL=locale.
inline run_result run_named(std::string_view name, const std::vector<std::string> &words,
                            const std::string &locale = "C", run_options options = {}) {
  options.env = {"LC_ALL=" + locale, "PATH=/usr/bin:/bin"};
  return run_program(bin_path(name), words, options);
}

// Runs build/bin/test with words as its arguments in LC_ALL=locale.
inline run_result run_test(const std::vector<std::string> &words, const std::string &locale = "C",
                           run_options options = {}) {
  return run_named("test", words, locale, std::move(options));
}

// What one run of the program should give: its status and standard error
// (standard output is always empty).
struct expected_run {
  int status;
  std::string err;
};

inline void expect_run(const std::vector<std::string> &words, const expected_run &want,
                       const std::string &locale = "C", const run_options &options = {}) {
  run_result r = run_test(words, locale, options);
  EXPECT_EQ(r.status, want.status) << describe(words) << " in " << locale;
  EXPECT_EQ(r.err, want.err) << describe(words) << " in " << locale;
  EXPECT_EQ(r.out, "") << describe(words) << " in " << locale;
}

}
