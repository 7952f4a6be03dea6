// Skipping a test that needs root where it runs as another user, with the
// reason in the skip message.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kestrel::testing {

// "needs root", then why (e.g. "to drop to nobody") when given.
inline std::string needs_root_reason(std::string_view why = {}) {
  std::string reason = "needs root";
  if (!why.empty())
    reason.append(" ").append(why);
  return reason;
}

}

// In a test body or a fixture's SetUp: skips the test unless it runs as
// root, saying "needs root" and the optional reason, e.g.
// SKIP_UNLESS_ROOT("to drop to nobody").
#define SKIP_UNLESS_ROOT(...)                                                       \
  do {                                                                              \
    if (!::kestrel::testing::running_as_root())                                     \
      GTEST_SKIP() << ::kestrel::testing::needs_root_reason(__VA_ARGS__);           \
  } while (0)
