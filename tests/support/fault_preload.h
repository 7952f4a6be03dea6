// Running a program with tests/support/fault_preload.c preloaded, which
// fails or attacks the calls that put a new file in place as its
// environment variables say (see there).
#pragma once

#include <string>

#include "tests/support/run_program.h"

namespace kestrel::testing {

// Why the library cannot be preloaded into the programs of this build, or
// "": the sanitizers' runtime must come first among the preloaded
// libraries.
inline std::string fault_preload_unavailable() {
#if defined(__SANITIZE_ADDRESS__)
  return "the sanitizers' runtime must come first among the preloaded libraries";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return "the sanitizers' runtime must come first among the preloaded libraries";
#endif
#endif
  return "";
}

#define FAULT_PRELOAD_OR_SKIP()                                              \
  do {                                                                       \
    std::string why_not = ::kestrel::testing::fault_preload_unavailable();   \
    if (!why_not.empty())                                                    \
      GTEST_SKIP() << why_not;                                               \
  } while (0)

// options with the library preloaded and variables ("NAME=VALUE") set.
inline run_options with_fault_preload(run_options options,
                                      const std::vector<std::string> &variables) {
  options.env.push_back(std::string("LD_PRELOAD=") + KESTREL_FAULT_PRELOAD);
  options.env.insert(options.env.end(), variables.begin(), variables.end());
  return options;
}

}
