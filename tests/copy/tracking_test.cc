/*
 * Checks the records a copy run keeps about files it has handled: when two names mean one
 * directory entry, which names were already recorded, and which earlier copy an inode and device
 * lead to. The name tests share a small scratch tree whose link points at a directory, so one
 * entry can be reached under several spellings. Cases that change the working directory or may end
 * the process run in a child through run_function, whose exit status and error text carry the
 * verdict back. The tables hang off a copy_run and must be created before anything is recorded in
 * them.
 */
#include "src/copy/tracking.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/name_hash.h"
#include "lib/unique_fd.h"
#include "src/copy/copy_run.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// a/f, a/g, b/f, and link -> a, all in a scratch directory that the test
// works in.
class TrackingTree : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
    testing::write_file(dir / "a/f", "1");
    testing::write_file(dir / "a/g", "2");
    testing::write_file(dir / "b/f", "3");
    // The target is relative to the link's own directory, so link/f reaches a/f whatever directory
    // a test works in.
    ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
  }

  // Uses lstat, so a name that is itself a link would give the link's own inode and device, not
  // its target's.
  struct stat status(const std::string &name) {
    struct stat st;
    EXPECT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
    return st;
  }

  testing::temp_dir dir;
};

TEST_F(TrackingTree, SameDirectoryEntry) {
  struct entry_case {
    const char *name1;
    const char *name2;
    bool same;
  };
  // Two names match when their last components are equal and their parents are the same directory.
  // For "a/f" and "b/../a/f" both components are "f", and "a" and "b/../a" lead to one inode, so
  // the answer is true.
  const entry_case cases[] = {
      {"a/f", "a/f", true},
      {"a/f", "a/./f", true},
      {"a/f", "b/../a/f", true},
      {"a//f", "a/f", true},
      {"a/f/", "a/f", true},      // trailing slashes are not part of the component
      {"a/f", "b/f", false},      // same component, other parent
      {"a/f", "a/g", false},      // same parent, other component
      {"a/f", "a/ff", false},
      {"link/f", "a/f", false},   // the parent is examined without following links
      {"link", "./link", true},
      {"a", "a/", true},
  };
  // The names are relative, so the function must work inside the scratch directory; a child does
  // the chdir and leaves the test process where it was.
  testing::run_result r = testing::run_function([&] {
    if (chdir(dir.path().c_str()) != 0)
      return testing::child_failure("chdir: %s", strerror(errno));
    // The count becomes the child's exit status: 0 only if every row agrees, and at most 11 for
    // the 11 rows, which an exit status can hold.
    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      const entry_case &c = cases[i];
      // Both orders are tried because the answer must not depend on which name comes first.
      if (same_directory_entry_cwd(c.name1, c.name2) != c.same ||
          same_directory_entry_cwd(c.name2, c.name1) != c.same) {
        fprintf(stderr, "%s %s\n", c.name1, c.name2);
        failures++;
      }
    }
    return failures;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(TrackingTree, SameDirectoryEntryRelativeToDescriptors) {
  // O_PATH is enough, as the descriptors serve only as starting points for looking up names and
  // are never read.
  unique_fd a(open((dir / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  unique_fd top(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(top.valid());
  // Different descriptors with different names still meet: "f" under a and "a/f" under top both
  // have the directory a as parent.
  EXPECT_TRUE(same_directory_entry(a.get(), "f", top.get(), "a/f"));
  EXPECT_TRUE(same_directory_entry(top.get(), "b/../a/f", a.get(), "./f"));
  EXPECT_FALSE(same_directory_entry(a.get(), "f", top.get(), "b/f"));
  EXPECT_FALSE(same_directory_entry(a.get(), "f", a.get(), "g"));
  std::string absolute = dir / "a/f";
  // An absolute name ignores its descriptor, so passing top with it changes nothing.
  EXPECT_TRUE(same_directory_entry(top.get(), absolute.c_str(), a.get(), "f"));
}

TEST_F(TrackingTree, UnexaminableParentEndsTheProgram) {
  // The last component matches that of a/f on purpose; only then does the comparison go on to the
  // parent, and "gone" does not exist.
  std::string missing = dir / "gone/f";
  testing::run_result r = testing::run_function([&] {
    // The result is dropped because the call is expected not to return; if it did, the child would
    // end with 0 and the status check below would fail.
    same_directory_entry_cwd((dir / "a/f").c_str(), missing.c_str());
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": " + dir.path() +
                       "/gone: No such file or directory\n");

  // Different last components settle it without examining anything.
  std::string other = dir / "gone/g";
  // This call runs in the test process itself, so examining the missing parent here would end the
  // whole test program.
  EXPECT_FALSE(same_directory_entry_cwd((dir / "a/f").c_str(), other.c_str()));
}

// A name recorded relative to a target directory is compared again when the
// same source is installed twice; a working directory that cannot be
// searched must not end the run when the parent text alone settles it.
TEST_F(TrackingTree, SameParentTextNeedsNoExamination) {
  // Root is needed to switch users, and the switch is needed because root passes directory
  // permission checks, which would leave mode 0 without effect.
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  // The child must own the directory, since only the owner or root may change its mode.
  ASSERT_EQ(chown(locked.c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([&] {
    // The order matters: once the mode is 0, this user could no longer enter the directory.
    if (chdir(locked.c_str()) != 0 || chmod(".", 0) != 0)
      return testing::child_failure("entering the locked directory: %s", strerror(errno));
    struct stat st;
    // Proves the premise first: if "." could still be examined, the comparisons below would
    // succeed even with a needless lookup and show nothing.
    if (fstatat(AT_FDCWD, ".", &st, AT_SYMLINK_NOFOLLOW) == 0)
      return testing::child_failure("the locked directory is not closed to us");
    // The first pair has no parent text and the second has "s" twice. No "s" exists here, and it
    // could not be looked up anyway, so only comparing the text can give true.
    bool same = same_directory_entry_cwd("f", "f") && same_directory_entry_cwd("s/f", "s/f");
    if (!same)
      return testing::child_failure("equal names were not the same entry");
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Different parent texts are still examined: an unexaminable one ends it.
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  // The mode was put back to 0755 just before, as the first child left it at 0 and this one has to
  // enter the directory again.
  r = testing::run_function([&] {
    if (chdir(locked.c_str()) != 0 || chmod(".", 0) != 0)
      return testing::child_failure("entering the locked directory: %s", strerror(errno));
    // One name has no parent text and the other has "./". Both mean the working directory, but as
    // the texts differ the parents get examined, which fails on ".".
    same_directory_entry_cwd("f", "./f");
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": .: Permission denied\n");
}

TEST_F(TrackingTree, IdentityFunctions) {
  struct stat f = status("a/f");
  std::string name = dir / "a/f";
  std::string dotted = dir.path() + "/./a/f";
  // The identities point into the strings name and dotted, which must therefore outlive them
  // unchanged.
  file_identity x{name.data(), f.st_ino, f.st_dev};
  file_identity y{dotted.data(), f.st_ino, f.st_dev};
  file_identity other_device{name.data(), f.st_ino, f.st_dev + 1};
  file_identity other_inode{name.data(), f.st_ino + 1, f.st_dev};

  // Same inode, same device and same parent directory make x and y one entry, though their names
  // are spelled differently.
  EXPECT_TRUE(identity_same_entry(&x, &y));
  EXPECT_FALSE(identity_equal(&x, &y));  // byte-equal names only
  EXPECT_TRUE(identity_equal(&x, &x));
  EXPECT_FALSE(identity_same_entry(&x, &other_device));
  EXPECT_FALSE(identity_same_entry(&x, &other_inode));
  EXPECT_FALSE(identity_equal(&x, &other_device));

  // Entries that compare equal must land in the same bucket. Names spelled differently hash
  // differently, so a table that matches by entry needs the hash that takes the inode alone, while
  // byte-equal names can mix the name in.
  for (size_t buckets : {11u, 79u, 131u}) {
    EXPECT_EQ(identity_hash(&x, buckets),
              (name_hash_rotate(name.c_str(), buckets) ^ f.st_ino) % buckets);
    EXPECT_EQ(identity_hash_inode(&x, buckets), f.st_ino % buckets);
    EXPECT_EQ(identity_hash_inode(&y, buckets), identity_hash_inode(&x, buckets));
  }
}

TEST_F(TrackingTree, RecordAndHoldNames) {
  struct stat f = status("a/f");
  struct stat g = status("a/g");

  // A null table is skipped.
  record_name(nullptr, "a/f", &f);
  EXPECT_FALSE(holds_name(nullptr, "a/f", &f));

  // Matching by entry may look up parents from the working directory, so the child enters the
  // scratch tree before using relative names.
  testing::run_result r = testing::run_function([&] {
    if (chdir(dir.path().c_str()) != 0)
      return testing::child_failure("chdir: %s", strerror(errno));
    copy_run o;
    create_created_names(o);
    record_name(o.created_names, "a/f", &f);
    // A second recording of an equal name and identity must leave the count at 1.
    record_name(o.created_names, "a/f", &f);
    if (htable_entry_count(o.created_names) != 1)
      return testing::child_failure("a name recorded twice is not held once");
    if (!holds_name(o.created_names, "a/f", &f))
      return testing::child_failure("the recorded name is not held");
    // The same name with another file's identity (the name now refers to a
    // new file) is not held, nor is another name with the same identity.
    if (holds_name(o.created_names, "a/f", &g) || holds_name(o.created_names, "a/g", &f))
      return testing::child_failure("a name is held with another identity");
    // Many entries: growth keeps every one findable.
    for (int i = 0; i < 500; i++) {
      // Only the inode number is invented, f's own plus 1000 to 1499, so all 500 identities differ
      // from each other and from f. The names a/n0 to a/n499 need not exist on disk.
      struct stat fake = f;
      fake.st_ino = f.st_ino + 1000 + i;
      record_name(o.created_names, ("a/n" + std::to_string(i)).c_str(), &fake);
    }
    // 501 is the a/f recorded first plus the 500 from the loop.
    if (htable_entry_count(o.created_names) != 501)
      return testing::child_failure("not every entry was recorded after growth");
    for (int i = 0; i < 500; i++) {
      struct stat fake = f;
      fake.st_ino = f.st_ino + 1000 + i;
      if (!holds_name(o.created_names, ("a/n" + std::to_string(i)).c_str(), &fake))
        return testing::child_failure("an entry was lost after growth");
    }

    // The name is copied: the caller's buffer may change afterwards.
    char buffer[] = "a/g";
    record_name(o.created_names, buffer, &g);
    // Turns the buffer into "a/x"; a table that kept the pointer would no longer find "a/g".
    buffer[2] = 'x';
    if (!holds_name(o.created_names, "a/g", &g))
      return testing::child_failure("the recorded name was not copied");

    create_seen_sources(o);
    // This table matches by entry rather than by spelling. "link/../a/f" goes through link into a,
    // back up to the top and down to a/f, so it has the same parent as "a/f".
    record_name(o.seen_sources, "a/f", &f);
    // The source named another way is the same operand.
    if (!holds_name(o.seen_sources, "./a/f", &f) || !holds_name(o.seen_sources, "link/../a/f", &f))
      return testing::child_failure("the source named another way is not held");
    // f's inode and device are passed with the name b/f, as for a hard link: the identity matches,
    // and only the parent directory tells the two apart.
    if (holds_name(o.seen_sources, "b/f", &f))  // same identity, another entry
      return testing::child_failure("another entry with the same identity is held");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CopiedSources, KeyIsInodeAndDeviceOnly) {
  char one[] = "d/one";
  char two[] = "d/two";
  // The fields are inode, device and name, in that order.
  source_copy a{1000003, 7, one};
  source_copy same_key{1000003, 7, two};
  source_copy other_device{1000003, 8, one};
  source_copy other_inode{1000004, 7, one};
  EXPECT_TRUE(source_copy_equal(&a, &same_key));
  EXPECT_FALSE(source_copy_equal(&a, &other_device));
  EXPECT_FALSE(source_copy_equal(&a, &other_inode));
  // The device stays out of the hash: 1000003 % 11 is 4 for device 7 and device 8 alike, and the
  // equality test is what separates them.
  for (size_t buckets : {11u, 131u, 191u})
    EXPECT_EQ(source_copy_hash(&a, buckets), 1000003u % buckets);
}

TEST(CopiedSources, RememberLookUpForget) {
  testing::run_result r = testing::run_function([] {
    copy_run run;
    create_copied_sources_map(run);
    htable *copied_sources_map = run.copied_sources_map;
    // A null result means the inode and device were new and are now stored; otherwise the name
    // stored earlier comes back.
    if (remember_source_copy(copied_sources_map, "d/one", 10, 1) != nullptr)
      return testing::child_failure("the first source was already remembered");
    // The name is copied: the caller's buffer may change.
    char name[] = "d/two";
    if (remember_source_copy(copied_sources_map, name, 11, 1) != nullptr)
      return testing::child_failure("the second source was already remembered");
    name[2] = 'X';
    // Inode 10 on device 1 is already held under "d/one", so that name is returned and "d/three"
    // is not stored, which is why the count below is still 2.
    const char *earlier = remember_source_copy(copied_sources_map, "d/three", 10, 1);
    if (!earlier || strcmp(earlier, "d/one") != 0)
      return testing::child_failure("the earlier copy of the same inode was not found");
    if (htable_entry_count(copied_sources_map) != 2)
      return testing::child_failure("the map does not hold two entries");
    // Same inode on another device is another source.
    if (remember_source_copy(copied_sources_map, "d/four", 10, 2) != nullptr)
      return testing::child_failure("the same inode on another device was already remembered");
    const char *two = earlier_copy_of(copied_sources_map, 11, 1);
    if (!two || strcmp(two, "d/two") != 0)
      return testing::child_failure("the second source was not found");
    if (earlier_copy_of(copied_sources_map, 12, 1) != nullptr)
      return testing::child_failure("an unknown inode was found");
    // Entries (10, 1) and (10, 2) are both held now; only the first may go, so a removal by inode
    // alone would show up below.
    forget_source_copy(copied_sources_map, 10, 1);
    forget_source_copy(copied_sources_map, 99, 9);  // absent: nothing happens
    if (earlier_copy_of(copied_sources_map, 10, 1) != nullptr ||
        earlier_copy_of(copied_sources_map, 10, 2) == nullptr)
      return testing::child_failure("forgetting removed the wrong entry");
    // After forgetting, the key counts as new again and takes the new name rather than bringing
    // back "d/one".
    if (remember_source_copy(copied_sources_map, "d/five", 10, 1) != nullptr)
      return testing::child_failure("a forgotten source was still remembered");
    const char *five = earlier_copy_of(copied_sources_map, 10, 1);
    if (!five || strcmp(five, "d/five") != 0)
      return testing::child_failure("the source remembered again was not found");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CopiedSources, MissingMapIsSkippedOnlyWhenForgetting) {
  testing::run_result forget = testing::run_function([] {
    htable *copied_sources_map = nullptr;
    forget_source_copy(copied_sources_map, 1, 1);
    return 0;
  });
  EXPECT_EQ(forget.status, 0);
  // Unlike forgetting, remembering must have a map: a null one trips an assertion, so this runs in
  // a child that is expected to abort.
  testing::run_result remember = testing::run_function([] {
    htable *copied_sources_map = nullptr;
    remember_source_copy(copied_sources_map, "x", 1, 1);
    return 0;
  });
  // Death by a signal is reported as 128 plus its number, as shells do; with SIGABRT being 6 on
  // Linux that is 134.
  EXPECT_EQ(remember.status, 128 + SIGABRT);
  EXPECT_NE(remember.err.find("copied_sources_map != nullptr"), std::string::npos)
      << remember.err;
}

}
}
