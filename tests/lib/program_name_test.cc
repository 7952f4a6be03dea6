/*
 * Checks how set_command_name derives the command name and glibc's two invocation names from
 * argv[0], and that a null argv[0] aborts. The names are process-wide variables, so the table test
 * sets the short name anew before each call.
 */
#include "lib/program_name.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace kestrel {
namespace {

struct name_case {
  const char *argv0;
  const char *command;  // command_name and program_invocation_name
  const char *short_name;  // program_invocation_short_name afterwards
};

// program_invocation_short_name starts as the text after the last "/";
// set_command_name changes it only for the "lt-" form.
TEST(SetCommandName, StripsLibtoolDirectoryAndPrefix) {
  const name_case cases[] = {
      {"/usr/bin/test", "/usr/bin/test", "test"},
      {"test", "test", "test"},
      {"dir/.libs/lt-install", "install", "install"},
      {"dir/.libs/install", "install", "install"},
      {".libs/install", ".libs/install", "install"},  // no "/" before .libs
      {"/.libs/lt-x", "x", "x"},
      {"dir/libs/lt-install", "dir/libs/lt-install", "lt-install"},
      {"dir/.libs/", "", ""},
  };
  for (const name_case &c : cases) {
    char *argv0 = const_cast<char *>(c.argv0);
    const char *slash = strrchr(argv0, '/');
    // Recreates the state at program start. For "dir/.libs/lt-install" this is "lt-install", which
    // the call must turn into "install"; without the reset, the previous row's value would remain.
    program_invocation_short_name = slash ? const_cast<char *>(slash + 1) : argv0;
    set_command_name(argv0);
    EXPECT_STREQ(command_name, c.command) << c.argv0;
    EXPECT_STREQ(program_invocation_name, c.command) << c.argv0;
    EXPECT_STREQ(program_invocation_short_name, c.short_name) << c.argv0;
  }
}

TEST(SetCommandName, NullArgv0AbortsWithMessage) {
  testing::run_result r = testing::run_function([] {
    set_command_name(nullptr);
    return 0;
  });
  // A process ended by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.err, "A NULL argv[0] was passed through an exec system call.\n");
}

}
}
