#include "src/install/owner_lookup.h"

#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

// The test program's own definitions of the database calls, which the
// lookup code linked into it reaches first: while a test records, each call
// is noted before it goes on to the system library's.
namespace {
std::string *database_calls = nullptr;

template <typename Fn>
Fn next_definition(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void note(const char *call) {
  if (database_calls)
    *database_calls += std::string(call) + ";";
}
}

// Without a system library to pass on to (a static link), the databases
// look empty; the test that records skips itself then.
extern "C" passwd *getpwnam(const char *name) {
  note("getpwnam");
  auto next = next_definition<passwd *(*)(const char *)>("getpwnam");
  return next ? next(name) : nullptr;
}

extern "C" void endpwent() {
  note("endpwent");
  if (auto next = next_definition<void (*)()>("endpwent"))
    next();
}

extern "C" group *getgrnam(const char *name) {
  note("getgrnam");
  auto next = next_definition<group *(*)(const char *)>("getgrnam");
  return next ? next(name) : nullptr;
}

extern "C" void endgrent() {
  note("endgrent");
  if (auto next = next_definition<void (*)()>("endgrent"))
    next();
}

namespace kestrel {
namespace {

TEST(NumericId, AcceptedForms) {
  const struct {
    const char *text;
    uint32_t id;
  } cases[] = {
      {"0", 0},         {"8", 8},          {"010", 8},       {"0x10", 16},
      {"0X1f", 31},     {"+7", 7},         {"  42", 42},     {"00", 0},
      {"65534", 65534}, {"4294967294", 4294967294u},
      // All ones is a valid answer: the owner is then left as it is.
      {"4294967295", 4294967295u}, {"037777777777", 4294967295u}, {"0xffffffff", 4294967295u},
  };
  for (const auto &c : cases) {
    uint32_t id = 12345;
    EXPECT_TRUE(parse_numeric_id(c.text, &id)) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

TEST(NumericId, RefusedForms) {
  for (const char *text : {"", " ", "-1", " -1", "-0", "12abc", "12 ", "1k", "0x", "08", "0x1g",
                           "4294967296", "0x100000000", "18446744073709551616", "abc", "1.5"}) {
    uint32_t id = 12345;
    EXPECT_FALSE(parse_numeric_id(text, &id)) << "[" << text << "]";
    EXPECT_EQ(id, 12345u) << "[" << text << "]";
  }
}

// Runs the lookup in a child (a failure ends the process) under the short
// name "install".
testing::run_result in_child(uint32_t (*lookup)(const char *), const char *text) {
  return testing::run_function([lookup, text] {
    program_invocation_short_name = const_cast<char *>("install");
    printf("%u\n", lookup(text));
    return 0;
  });
}

uint32_t owner_of(const char *text) { return resolve_owner(text); }
uint32_t group_of(const char *text) { return resolve_group(text); }

TEST(ResolveOwner, NameFirstThenNumber) {
  const passwd *root = getpwnam("root");
  ASSERT_NE(root, nullptr) << "no root user in the user database";
  testing::run_result r = in_child(owner_of, "root");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(root->pw_uid) + "\n");

  for (const char *number : {"010", "0x10", "4294967295"}) {
    if (getpwnam(number))
      GTEST_SKIP() << "a user is named " << number;
  }
  EXPECT_EQ(in_child(owner_of, "010").out, "8\n");
  EXPECT_EQ(in_child(owner_of, "0x10").out, "16\n");
  EXPECT_EQ(in_child(owner_of, "4294967295").out, "4294967295\n");
}

TEST(ResolveGroup, NameFirstThenNumber) {
  const group *root = getgrnam("root");
  ASSERT_NE(root, nullptr) << "no root group in the group database";
  testing::run_result r = in_child(group_of, "root");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(root->gr_gid) + "\n");

  for (const char *number : {"010", "0x10", "4294967295"}) {
    if (getgrnam(number))
      GTEST_SKIP() << "a group is named " << number;
  }
  EXPECT_EQ(in_child(group_of, "010").out, "8\n");
  EXPECT_EQ(in_child(group_of, "0x10").out, "16\n");
  EXPECT_EQ(in_child(group_of, "4294967295").out, "4294967295\n");
}

// The database is looked at first and closed once the ID is known, whether
// a name or a number gave it.
TEST(ResolveOwnerAndGroup, DatabaseClosedAfterTheLookup) {
  if (!dlsym(RTLD_NEXT, "getpwnam") || !dlsym(RTLD_NEXT, "getgrnam"))
    GTEST_SKIP() << "the database calls cannot be passed on to the system library";
  for (const char *text : {"root", "0x10"}) {
    if (strcmp(text, "root") != 0 && (getpwnam(text) || getgrnam(text)))
      GTEST_SKIP() << "a user or group is named " << text;
    std::string calls;
    database_calls = &calls;
    uid_t uid = resolve_owner(text);
    gid_t gid = resolve_group(text);
    database_calls = nullptr;
    EXPECT_EQ(calls, "getpwnam;endpwent;getgrnam;endgrent;") << text;
    if (strcmp(text, "0x10") == 0) {
      EXPECT_EQ(uid, 16u);
      EXPECT_EQ(gid, 16u);
    }
  }
}

TEST(ResolveOwnerAndGroup, UnknownTextEndsTheRun) {
  for (const char *text : {"-1", "", "12abc", "4294967296", "no-such-name-kestrel"}) {
    if (getpwnam(text) || getgrnam(text))
      continue;
    testing::run_result r = in_child(owner_of, text);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_EQ(r.err, "install: invalid user '" + std::string(text) + "'\n");
    r = in_child(group_of, text);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.out, "") << text;
    EXPECT_EQ(r.err, "install: invalid group '" + std::string(text) + "'\n");
  }
}

}
}
