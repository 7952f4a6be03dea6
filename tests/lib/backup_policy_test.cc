/*
 * Checks how a backup type is decided and a backup suffix chosen, from an argument or, failing
 * that, from the environment. Each case runs its calls in a child process with its own
 * environment, since a bad word ends the process and a chosen suffix stays in a global. The
 * child's body returns 0 when its checks hold and otherwise reports a failure; the parent then
 * compares exit status and, in most tests, the exact standard error text. Tables of cases drive
 * most of the tests.
 */
#include "lib/backup_policy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/keyword_match_testing.h"
#include "lib/program_name.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// Follows the complaint on standard error for invalid and ambiguous words alike. Words on one line
// mean the same type, so the text has to change together with the accepted keywords.
const char valid_list[] =
    "Valid arguments are:\n"
    "  - 'none', 'off'\n"
    "  - 'simple', 'never'\n"
    "  - 'existing', 'nil'\n"
    "  - 'numbered', 't'\n";

// Runs body in a child with VERSION_CONTROL and SIMPLE_BACKUP_SUFFIX as
// given (null: unset), under the program name "install".
testing::run_result in_child(const char *version_control, const char *suffix_variable,
                             const std::function<int()> &body) {
  // The environment and both program names change only in the child, so neither the parent nor a
  // later case sees them. They must be set before body runs, because the calls under test read
  // them there.
  return testing::run_function([&] {
    program_invocation_short_name = const_cast<char *>("install");
    command_name = "install";
    if (version_control)
      setenv("VERSION_CONTROL", version_control, 1);
    else
      unsetenv("VERSION_CONTROL");
    if (suffix_variable)
      setenv("SIMPLE_BACKUP_SUFFIX", suffix_variable, 1);
    else
      unsetenv("SIMPLE_BACKUP_SUFFIX");
    return body();
  });
}

struct type_case {
  const char *word;
  backup_type type;
};

// Holds full keywords and abbreviations that fit a single keyword. For example, "ne" can only be
// "never" and "nu" only "numbered", while "n" alone would fit four words and is therefore tested
// as a failure instead.
const type_case word_cases[] = {
    {"none", disabled_backups},     {"off", disabled_backups},
    {"no", disabled_backups},       {"of", disabled_backups},
    {"simple", suffixed_backups},   {"never", suffixed_backups},
    {"s", suffixed_backups},        {"ne", suffixed_backups},
    {"existing", follow_existing_backups}, {"nil", follow_existing_backups},
    {"e", follow_existing_backups}, {"ni", follow_existing_backups},
    {"numbered", numbered_backups}, {"t", numbered_backups},
    {"nu", numbered_backups},
};

TEST(DecideBackupType, ArgumentWinsAndEnvironmentIsNotRead) {
  for (const type_case &c : word_cases) {
    // An invalid VERSION_CONTROL would end the child if it were read.
    testing::run_result r = in_child("bogus", nullptr, [&c] {
      backup_type got = decide_backup_type("backup type", c.word);
      return got == c.type ? 0
                           : testing::child_failure("got backup type %d", static_cast<int>(got));
    });
    EXPECT_EQ(r.status, 0) << c.word << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.word;
  }
}

TEST(DecideBackupType, VersionControlDecidesWithoutArgument) {
  for (const type_case &c : word_cases) {
    // An empty argument counts as no argument, so both values must leave the decision to
    // VERSION_CONTROL.
    for (const char *argument : {static_cast<const char *>(nullptr), ""}) {
      testing::run_result r = in_child(c.word, nullptr, [&c, argument] {
        backup_type got = decide_backup_type("backup type", argument);
        return got == c.type ? 0
                             : testing::child_failure("got backup type %d", static_cast<int>(got));
      });
      EXPECT_EQ(r.status, 0) << c.word << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.word;
    }
  }
}

TEST(DecideBackupType, UnsetOrEmptyVersionControlFollowsExisting) {
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    testing::run_result r = in_child(value, nullptr, [] {
      backup_type got = decide_backup_type("backup type", nullptr);
      return got == follow_existing_backups
                 ? 0
                 : testing::child_failure("got backup type %d", static_cast<int>(got));
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(DecideBackupType, BadWordsEndThroughTheUsageExit) {
  struct bad_case {
    const char *version_control;
    const char *argument;
    const char *complaint;
  };
  // The complaint names the source of the bad word. With "t" in the variable and "numberedx" as
  // argument, the valid variable does not rescue the argument, and a word longer than a keyword is
  // no abbreviation of it. With "n" and an empty argument, the variable is consulted and named.
  const bad_case cases[] = {
      {nullptr, "n", "install: ambiguous argument 'n' for 'backup type'\n"},
      {nullptr, "bogus", "install: invalid argument 'bogus' for 'backup type'\n"},
      {"t", "numberedx", "install: invalid argument 'numberedx' for 'backup type'\n"},
      {"bogus", nullptr, "install: invalid argument 'bogus' for '$VERSION_CONTROL'\n"},
      {"n", "", "install: ambiguous argument 'n' for '$VERSION_CONTROL'\n"},
  };
  for (const bad_case &c : cases) {
    testing::run_result r = in_child(c.version_control, nullptr, [&c] {
      decide_backup_type("backup type", c.argument);
      // Reached only if the call comes back; the extra text would then break the exact comparison
      // of standard error below.
      fputs("returned\n", stderr);
      return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.complaint) + valid_list +
                         "Try 'install --help' for more information.\n");
  }
}

TEST(DecideBackupType, ReturningFailureExitStillEndsTheRun) {
  testing::run_result r = in_child(nullptr, nullptr, [] {
    // This replacement returns instead of exiting. Its text takes the place of the "Try 'install
    // --help'" line, and the run must still end with status 1 before "returned" is printed.
    keyword_failure_exit = [] { fputs("[failure exit]\n", stderr); };
    decide_backup_type("backup type", "bogus");
    fputs("returned\n", stderr);
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("install: invalid argument 'bogus' for 'backup type'\n") +
                       valid_list + "[failure exit]\n");
}

TEST(ChooseBackupSuffix, ArgumentRules) {
  struct suffix_case {
    const char *suffix;
    const char *chosen;
  };
  // A slash is accepted only at the end, after at least one other character: "x//" is kept whole,
  // but "a/b/" has a slash inside and "/" has nothing before it, so both give "~". Rejection is
  // silent, as the empty standard error shows.
  const suffix_case cases[] = {
      {".bak", ".bak"}, {"~", "~"},     {"x/", "x/"},  {"x//", "x//"},
      {".orig~", ".orig~"}, {"/x", "~"}, {"/", "~"},   {"a/b", "~"},
      {"a//b", "~"},    {"a/b/", "~"},  {"", "~"},
  };
  for (const suffix_case &c : cases) {
    // The environment is not consulted when a suffix is given.
    testing::run_result r = in_child(nullptr, ".env", [&c] {
      choose_backup_suffix(c.suffix);
      // The text is compared first, then the pointer. The pointer check is left out when "~" is
      // expected, because that may be the default rather than the string passed in.
      if (strcmp(backup_suffix, c.chosen) != 0)
        return testing::child_failure("chose the suffix %s", backup_suffix);
      // An accepted suffix is the caller's string itself.
      if (strcmp(c.chosen, "~") != 0 && backup_suffix != c.suffix)
        return testing::child_failure("the accepted suffix is a copy, not the caller's string");
      return 0;
    });
    EXPECT_EQ(r.status, 0) << c.suffix << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.suffix;
  }
}

TEST(ChooseBackupSuffix, EnvironmentWithoutArgument) {
  struct env_case {
    const char *variable;  // null: unset
    const char *chosen;
  };
  // The variable's value follows the same slash rules as an argument, and an unset, empty or
  // rejected value gives "~".
  const env_case cases[] = {
      {nullptr, "~"}, {"", "~"}, {".orig", ".orig"}, {"a/b", "~"}, {"/tmp", "~"}, {"v/", "v/"},
  };
  for (const env_case &c : cases) {
    testing::run_result r = in_child(nullptr, c.variable, [&c] {
      // A null global means that nothing has been chosen yet, so the result below can only come
      // from this call.
      if (backup_suffix)
        return testing::child_failure("a suffix was chosen before the call");
      choose_backup_suffix(nullptr);
      if (strcmp(backup_suffix, c.chosen) != 0)
        return testing::child_failure("chose the suffix %s", backup_suffix);
      if (strcmp(c.chosen, "~") != 0 && backup_suffix != getenv("SIMPLE_BACKUP_SUFFIX"))
        return testing::child_failure("the accepted suffix is not the variable's string");
      return 0;
    });
    EXPECT_EQ(r.status, 0) << (c.variable ? c.variable : "(unset)") << ": " << r.err;
  }
}

// The suffix backup names are made with: the one chosen, else chosen from
// the environment on first use and kept from then on.
TEST(ChosenBackupSuffix, ChosenOnceOnFirstUseUnlessChosenBefore) {
  testing::run_result r = in_child(nullptr, ".orig", [] {
    const char *first = chosen_backup_suffix();
    if (strcmp(first, ".orig") != 0)
      return testing::child_failure("chose the suffix %s", first);
    // Changing the variable after the first use shows whether it is read again: the second call
    // must return the very same pointer, not ".later".
    setenv("SIMPLE_BACKUP_SUFFIX", ".later", 1);
    if (chosen_backup_suffix() != first)
      return testing::child_failure("chosen again: %s", chosen_backup_suffix());
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;

  // An explicit choice made before the first use wins, so ".orig" in the environment is ignored.
  r = in_child(nullptr, ".orig", [] {
    choose_backup_suffix(".bak");
    const char *chosen = chosen_backup_suffix();
    return strcmp(chosen, ".bak") == 0 ? 0
                                       : testing::child_failure("chose the suffix %s", chosen);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
