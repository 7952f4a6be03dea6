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
#include "tests/support/temp_dir.h"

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

uint32_t owner_of(const char *text) { return resolve_owner(text).id; }
uint32_t group_of(const char *text) { return resolve_group(text).id; }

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
    uid_t uid = resolve_owner(text).id;
    gid_t gid = resolve_group(text).id;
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

// A target system's passwd and group files, as --accounts-from reads them.
class AccountFiles : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_file(dir / "passwd",
                        "root:x:0:0:root:/root:/bin/bash\n"
                        "# a comment:x:5:5\n"
                        "\n"
                        "_daemon:*:4001:4010:Daemon:/:/usr/sbin/nologin\n"
                        // The first of two names for one ID is its name.
                        "alias:x:4001:4010::/:\n"
                        "no-id:x::1:\n"
                        "signed:x:-3:1:\n"
                        "hex:x:0x10:1:\n"
                        "all-ones:x:4294967295:1:\n"
                        "too-big:x:99999999999:1:\n"
                        ":x:77:77:empty name\n"
                        "short:x\n"
                        "highest:x:4294967294:1:\n"
                        "last-without-newline:x:4003:1:");
    testing::write_file(dir / "group", "root:x:0:\nwheel:x:4010:root,_daemon\nstaff:x:50:");
  }
  testing::temp_dir dir;
};

TEST_F(AccountFiles, KeepsTheNameAndIdOfEveryWellFormedLine) {
  account_files files;
  ASSERT_TRUE(read_account_files(dir.path().c_str(), &files));
  std::string users, groups;
  for (const auto &a : files.users)
    users += a.name + "=" + std::to_string(a.id) + " ";
  for (const auto &a : files.groups)
    groups += a.name + "=" + std::to_string(a.id) + " ";
  EXPECT_EQ(users, "root=0 _daemon=4001 alias=4001 highest=4294967294 last-without-newline=4003 ");
  EXPECT_EQ(groups, "root=0 wheel=4010 staff=50 ");
  // A trailing slash on the directory changes nothing.
  account_files again;
  ASSERT_TRUE(read_account_files((dir.path() + "/").c_str(), &again));
  EXPECT_EQ(again.users.size(), files.users.size());
}

TEST_F(AccountFiles, NamesAndNumbersResolvedThereAlone) {
  account_files files;
  ASSERT_TRUE(read_account_files(dir.path().c_str(), &files));
  owner_lookup lookup{.files = &files, .unknown_name_recorded = true};
  resolved_id owner = resolve_owner("_daemon", lookup);
  EXPECT_EQ(owner.id, 4001u);
  EXPECT_STREQ(owner.name, "_daemon");
  resolved_id group = resolve_group("wheel", lookup);
  EXPECT_EQ(group.id, 4010u);
  EXPECT_STREQ(group.name, "wheel");
  // A number is a number, named or not.
  owner = resolve_owner("4001", lookup);
  EXPECT_EQ(owner.id, 4001u);
  EXPECT_EQ(owner.name, nullptr);
  group = resolve_group("0x20", lookup);
  EXPECT_EQ(group.id, 32u);
  EXPECT_EQ(group.name, nullptr);

  std::string name;
  EXPECT_TRUE(user_name_of(4001, &files, &name));
  EXPECT_EQ(name, "_daemon");
  EXPECT_TRUE(group_name_of(50, &files, &name));
  EXPECT_EQ(name, "staff");
  name = "unchanged";
  EXPECT_FALSE(user_name_of(4010, &files, &name));
  EXPECT_FALSE(group_name_of(4001, &files, &name));
  EXPECT_EQ(name, "unchanged");
}

// The files are the whole truth: a name they lack is refused even where the
// system knows it, and even when names are only recorded.
TEST_F(AccountFiles, NameTheyLackIsInvalid) {
  const passwd *root = getpwnam("root");
  ASSERT_NE(root, nullptr) << "no root user in the user database";
  testing::write_file(dir / "passwd", "_daemon:x:4001:4010::/:\n");
  testing::run_result r = testing::run_function([this] {
    program_invocation_short_name = const_cast<char *>("install");
    account_files files;
    if (!read_account_files(dir.path().c_str(), &files))
      return 2;
    resolve_owner("root", {.files = &files, .unknown_name_recorded = true});
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: invalid user 'root'\n");
}

TEST_F(AccountFiles, MissingFileIsReported) {
  ASSERT_EQ(unlink((dir / "group").c_str()), 0);
  testing::run_result r = testing::run_function([this] {
    program_invocation_short_name = const_cast<char *>("install");
    account_files files;
    return read_account_files(dir.path().c_str(), &files) ? 0 : 3;
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "install: cannot open '" + dir / "group" + "': No such file or directory\n");
}

// Under --unprivileged without files, a name the system does not know is
// recorded as given, after a warning: nothing here can check it.
TEST(ResolveOwnerAndGroup, UnknownNameRecordedAsGivenAfterAWarning) {
  const char *name = "no-such-name-kestrel";
  if (getpwnam(name) || getgrnam(name))
    GTEST_SKIP() << "a user or group is named " << name;
  testing::run_result r = testing::run_function([name] {
    program_invocation_short_name = const_cast<char *>("install");
    owner_lookup lookup{.unknown_name_recorded = true};
    resolved_id owner = resolve_owner(name, lookup);
    resolved_id group = resolve_group(name, lookup);
    printf("%u %s %u %s\n", owner.id, owner.name, group.id, group.name);
    // A number stays a number.
    resolved_id number = resolve_owner("0x10", lookup);
    printf("%u %d\n", number.id, number.name == nullptr);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4294967295 no-such-name-kestrel 4294967295 no-such-name-kestrel\n16 1\n");
  EXPECT_EQ(r.err,
            "install: warning: user 'no-such-name-kestrel' is not known here; recorded as given\n"
            "install: warning: group 'no-such-name-kestrel' is not known here; recorded as "
            "given\n");
}

}
}
