/*
 * Checks how times, owner, permissions, ACLs, extended attributes and security contexts are put on
 * a destination, reached by descriptor, by name or relative to a directory. A test builds a
 * scratch file, sets the few copy options it looks at on top of record(), calls one function and
 * reads the file back. Calls whose messages matter, or that must run without privileges, go
 * through run_function, where the child's exit status carries the result. Tests that need root,
 * ACLs, user attributes or a mount skip themselves when the machine does not offer them.
 */
#include "src/copy/copy_item.h"
#include "src/copy/metadata.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/unique_fd.h"
#include "src/copy/copy_options.h"
#include "tests/support/expected_messages.h"
#include "tests/support/file_probes.h"
#include "tests/support/open_file.h"
#include "tests/support/options_for.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::diagnostic_line;
using testing::mode_of;
using testing::program_prefix;
// Scratch names have only letters, digits, "/", "-", "." and "_", so every
// quoting style shows them between apostrophes, as the C locale quotes.
using testing::quoted_in_c;
using testing::status_of;

using testing::open_file;

// The unprivileged user the harness drops to, looked up by name.
using nobody_identity = testing::unprivileged_identity;

// For run_function: the child gives up root and runs with this user and group, while the test
// process stays root and can prepare and inspect the files.
testing::run_options as_user(const nobody_identity &id) {
  testing::run_options o;
  o.uid = id.uid;
  o.gid = id.gid;
  return o;
}

// Each test sets the fields it looks at.
copy_options record() { return testing::options_for(testing::copy_use::minimal); }

// The text form of name's access ACL, or "" when it cannot be read.
std::string access_acl_text(const std::string &name, acl_type_t type = ACL_TYPE_ACCESS) {
  // A directory without a default ACL also gives "", since an ACL without entries has an empty
  // text.
  acl_t acl = acl_get_file(name.c_str(), type);
  if (!acl)
    return "";
  char *text = acl_to_text(acl, nullptr);
  std::string result = text ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

// Takes the short text form, such as "u::rw-,u:0:r--,g::r--,m::r--,o::---". False means either
// that the text could not be parsed or that the file system refused the ACL.
bool set_acl_text(const std::string &name, const char *text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text);
  if (!acl)
    return false;
  int r = acl_set_file(name.c_str(), type, acl);
  acl_free(acl);
  return r == 0;
}

// Reads the attribute of a link itself, not of its target. A failure gives the error text in angle
// brackets, so a missing attribute cannot be confused with an empty one. Values over 256 bytes
// also come back as an error.
std::string xattr_value(const std::string &name, const char *attr) {
  char buf[256];
  ssize_t n = lgetxattr(name.c_str(), attr, buf, sizeof buf);
  return n < 0 ? std::string("<") + strerror(errno) + ">" : std::string(buf, n);
}

// A scratch directory with a file system without extended attributes (and so
// without ACLs) mounted at mnt(), for as long as the fixture lives.
class WithRamfs : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to mount a file system");
    mount_point = dir / "ramfs";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    if (mount("none", mount_point.c_str(), "ramfs", 0, nullptr) != 0)
      GTEST_SKIP() << "cannot mount ramfs: " << strerror(errno);
    // Set only after the mount succeeded, so a skipped or failed SetUp leaves nothing for TearDown
    // to unmount.
    mounted = true;
  }
  void TearDown() override {
    if (mounted) {
      // A lazy unmount works even if a descriptor on the file system is still open. It has to
      // happen before the scratch directory, a member, is destroyed and removed.
      EXPECT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
  }
  std::string mnt(const char *name) const { return mount_point + "/" + name; }

  testing::temp_dir dir;
  std::string mount_point;
  bool mounted = false;
};

// Whether files in directory can carry an extended access ACL.
bool supports_acls(const std::string &directory) {
  std::string probe = directory + "/acl-probe";
  testing::write_file(probe, "", 0640);
  bool supported = set_acl_text(probe, "u::rw-,u:0:r--,g::r--,m::r--,o::---");
  unlink(probe.c_str());
  return supported;
}

// A scratch place whose file system keeps ACLs: the scratch directory itself,
// or else (as root) a small tmpfs mounted inside it for as long as this
// lives. usable() is false, with the reason in why(), when neither works.
class acl_scratch {
public:
  // base_ can be initialised from dir_ because dir_ is declared first; the order of the members
  // matters.
  acl_scratch() : base_(dir_.path()) {
    if (supports_acls(base_))
      return;
    base_ = dir_ / "tmpfs";
    if (!testing::running_as_root()) {
      why_ = "no ACL support where scratch directories are, and mounting needs root";
    } else if (mkdir(base_.c_str(), 0755) != 0 ||
               mount("none", base_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_ = std::string("no ACL support here and no tmpfs: ") + strerror(errno);
    } else {
      // Set before the check for ACL support, so the destructor unmounts the tmpfs even when it
      // turns out to be of no use.
      mounted_ = true;
      if (!supports_acls(base_))
        why_ = "no ACL support, not even on tmpfs";
    }
  }
  // Runs before the members are destroyed, so the mount is gone by the time dir_ goes.
  ~acl_scratch() {
    if (mounted_)
      umount2(base_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time.
  acl_scratch(const acl_scratch &) = delete;
  acl_scratch &operator=(const acl_scratch &) = delete;

  // An empty reason means success: the constructor fills why_ on each path that ends without ACL
  // support.
  bool usable() const { return why_.empty(); }
  const std::string &why() const { return why_; }
  // An empty name gives the base directory with a slash at the end, which still names the
  // directory itself.
  std::string operator/(std::string_view name) const { return base_ + "/" + std::string(name); }

private:
  testing::temp_dir dir_;
  std::string base_;
  bool mounted_ = false;
  std::string why_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be used directly in the test body. The do-while makes it a single statement.
#define REQUIRE_ACLS(scratch)         \
  do {                                \
    if (!(scratch).usable())          \
      GTEST_SKIP() << (scratch).why(); \
  } while (0)

TEST(SetDestTimes, DescriptorNameAndNeither) {
  testing::temp_dir dir;
  std::string file = dir / "f";
  testing::write_file(file, "x");
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  // The first entry is the access time and the second the modification time. All four numbers
  // differ, so swapped entries or lost nanoseconds would show.
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};

  unique_fd fd = open_file(file, O_WRONLY);
  // A valid descriptor is enough; the name may then be null.
  ASSERT_EQ(set_dest_times(fd.get(), AT_FDCWD, nullptr, times, 0), 0);
  struct stat st = status_of(file);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);

  // By name relative to a directory, not following a symbolic link.
  unique_fd dfd = open_file(dir.path(), O_PATH | O_DIRECTORY);
  const struct timespec link_times[2] = {{5, 6}, {7, 8}};
  // Without a descriptor the name is used. The flag makes the call change the link's own times, so
  // the target must keep the modification time set above.
  ASSERT_EQ(set_dest_times(-1, dfd.get(), "l", link_times, AT_SYMLINK_NOFOLLOW), 0);
  struct stat link_st = status_of(dir / "l");
  EXPECT_EQ(link_st.st_mtim.tv_sec, 7);
  EXPECT_EQ(link_st.st_mtim.tv_nsec, 8);
  EXPECT_EQ(status_of(file).st_mtim.tv_sec, times[1].tv_sec);  // target untouched

  errno = 0;
  // With neither a descriptor nor a name there is nothing to change, and the result is EBADF.
  EXPECT_EQ(set_dest_times(-1, dfd.get(), nullptr, times, 0), -1);
  EXPECT_EQ(errno, EBADF);
  // A failing descriptor is not retried by name unless the call is missing.
  unique_fd closed = open_file(file);
  // The number is kept after the descriptor is closed, to pass one that refers to no open file.
  int number = closed.get();
  closed.reset();
  errno = 0;
  // "f" exists and would accept the times, so a second try by name would succeed and set the
  // modification time to 7. The error and the unchanged 1200000000 show that it was not made.
  EXPECT_EQ(set_dest_times(number, dfd.get(), "f", link_times, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(status_of(file).st_mtim.tv_sec, times[1].tv_sec);
}

// The function judges the failure from errno and the options. EPERM and EINVAL pass only while
// privileged_chown is off; EACCES and EROFS do not pass even then.
TEST(OwnershipFailureTolerated, OnlyPermissionAndInvalidForTheUnprivileged) {
  struct tolerance_case {
    int error;
    bool privileged;
    bool tolerated;
  };
  const tolerance_case cases[] = {
      {EPERM, false, true}, {EINVAL, false, true}, {EPERM, true, false},
      {EINVAL, true, false}, {EACCES, false, false}, {EROFS, false, false},
  };
  for (const tolerance_case &c : cases) {
    copy_options o = record();
    o.privileged_chown = c.privileged;
    // Set last, right before the call, because errno is an input here and the calls above might
    // change it.
    errno = c.error;
    EXPECT_EQ(ownership_failure_tolerated(o), c.tolerated) << c.error << " " << c.privileged;
  }
}

// set_dest_owner's outcome as the exit status of the child it ran in.
int outcome_status(owner_outcome outcome) {
  switch (outcome) {
  case owner_outcome::changed:
    return 1;
  case owner_outcome::tolerated:
    return 2;
  case owner_outcome::failed:
    return 3;
  }
  return 4;
}

class SetDestOwner : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to change owners");
    nobody = testing::unprivileged_user();
    file = dir / "f";
    testing::write_file(file, "x", 0644);
  }

  // Begins with the status of the real file, so the fields not under test hold plausible values,
  // and replaces only owner, group and mode. The mode has to include the file type.
  struct stat source_owned_by(uid_t uid, gid_t gid, mode_t mode = S_IFREG | 0755) {
    struct stat st = status_of(file);
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = mode;
    return st;
  }

  testing::temp_dir dir;
  std::string file;
  nobody_identity nobody{};
};

// new_dest is true in the first two calls, so only the ownership changes there; the directory at
// the end goes through the restriction as well.
TEST_F(SetDestOwner, ChangesOwnerAndGroupByDescriptorOrName) {
  copy_options o = record();
  struct stat src = source_owned_by(nobody.uid, nobody.gid);
  struct stat dst = status_of(file);
  {
    unique_fd fd = open_file(file, O_WRONLY);
    EXPECT_EQ(set_dest_owner(o, file.c_str(), AT_FDCWD, file.c_str(), fd.get(), &src, true,
                             &dst), owner_outcome::changed);
  }
  EXPECT_EQ(status_of(file).st_uid, nobody.uid);
  EXPECT_EQ(status_of(file).st_gid, nobody.gid);

  // By name the final symbolic link itself changes owner, not its target.
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  unique_fd dfd = open_file(dir.path(), O_PATH | O_DIRECTORY);
  // The file belongs to nobody by now. If the call followed the link, the file would go back to
  // root, which the check of its owner would catch.
  struct stat root_src = source_owned_by(0, 0);
  EXPECT_EQ(set_dest_owner(o, "l", dfd.get(), "l", -1, &root_src, true, &dst),
            owner_outcome::changed);
  EXPECT_EQ(status_of(dir / "l").st_uid, 0u);
  EXPECT_EQ(status_of(file).st_uid, nobody.uid);

  // An empty relative name is the directory itself, restricted first when
  // it existed before.
  std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  unique_fd sub_fd = open_file(sub, O_PATH | O_DIRECTORY);
  struct stat sub_st = status_of(sub);
  struct stat dir_src = source_owned_by(nobody.uid, nobody.gid, S_IFDIR | 0750);
  // Without a mode to apply later there would be no restriction. The result is what the old 0755
  // and the new 0750 have in common for the owner, 0700.
  o.keep_mode = true;
  EXPECT_EQ(set_dest_owner(o, "sub", sub_fd.get(), "", -1, &dir_src, false, &sub_st),
            owner_outcome::changed);
  EXPECT_EQ(status_of(sub).st_uid, nobody.uid);
  EXPECT_EQ(status_of(sub).st_gid, nobody.gid);
  EXPECT_EQ(mode_of(sub), 0700u);
}

TEST_F(SetDestOwner, ExistingDestinationIsRestrictedFirst) {
  // One existing or new file with an old mode, and the options that decide which new mode it will
  // get later. expected is the mode right after the owner change, before that new mode is applied.
  struct restrict_case {
    const char *what;
    bool new_dest;
    bool keep_mode;
    bool moving;
    bool use_forced_mode;
    mode_t forced_mode;
    mode_t source_mode;
    mode_t old_mode;
    mode_t expected;
  };
  // The expected mode is the old mode and the coming one combined bit by bit, reduced to the
  // owner's bits. With a forced 0755 and an old 0644, 0644 & 0755 & 0700 is 0600; with a kept 0500
  // and an old 0666 it is 0400. The last two cases are not restricted and stay at 0644.
  const restrict_case cases[] = {
      {"forced mode", false, false, false, true, 0755, 0777, 0644, 0600},
      {"forced mode, owner read only", false, false, false, true, 0400, 0777, 0644, 0400},
      {"kept mode", false, true, false, false, 0, 0750, 0644, 0600},
      {"kept mode, read-only old", false, true, false, false, 0, 0777, 0444, 0400},
      {"kept mode, read-only new", false, true, false, false, 0, 0500, 0666, 0400},
      // The source's mode is the new one whenever it is kept, even with a
      // forced mode, and when moving.
      {"kept and forced mode", false, true, false, true, 0700, 0500, 0644, 0400},
      {"moving", false, false, true, false, 0, 0444, 0644, 0400},
      {"moving, forced mode", false, false, true, true, 0700, 0200, 0644, 0200},
      {"new destination", true, true, false, false, 0, 0700, 0644, 0644},
      {"nothing to apply later", false, false, false, false, 0, 0700, 0644, 0644},
  };
  for (const restrict_case &c : cases) {
    ASSERT_EQ(chmod(file.c_str(), c.old_mode), 0);
    copy_options o = record();
    o.keep_mode = c.keep_mode;
    o.moving = c.moving;
    o.use_forced_mode = c.use_forced_mode;
    o.forced_mode = c.forced_mode;
    struct stat src = source_owned_by(nobody.uid, nobody.gid, S_IFREG | c.source_mode);
    // Read after the chmod, so the status passed on carries this case's old mode.
    struct stat dst = status_of(file);
    unique_fd fd = open_file(file);
    EXPECT_EQ(set_dest_owner(o, file.c_str(), AT_FDCWD, file.c_str(), fd.get(), &src,
                             c.new_dest, &dst), owner_outcome::changed)
        << c.what;
    EXPECT_EQ(mode_of(file), c.expected) << c.what;
    // The call gave the file to nobody; the next case must again start from a file owned by root.
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  }

  // Without a descriptor the name is reached relative to its directory.
  ASSERT_EQ(chmod(file.c_str(), 0664), 0);
  copy_options o = record();
  o.use_forced_mode = true;
  o.forced_mode = 0755;
  struct stat src = source_owned_by(nobody.uid, nobody.gid);
  struct stat dst = status_of(file);
  unique_fd dfd = open_file(dir.path(), O_PATH | O_DIRECTORY);
  EXPECT_EQ(set_dest_owner(o, "f", dfd.get(), "f", -1, &src, false, &dst), owner_outcome::changed);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(status_of(file).st_uid, nobody.uid);
}

// The restriction leaves no named ACL entry behind through which another
// user keeps access while the owner changes.
TEST(SetDestOwnerAcls, RestrictionRemovesNamedEntries) {
  SKIP_UNLESS_ROOT("to change owners");
  const nobody_identity nobody = testing::unprivileged_user();
  acl_scratch dir;
  REQUIRE_ACLS(dir);
  std::string file = dir / "f";
  // Gives nobody read and write access through a named entry. The mask allows both, so the entry
  // is fully in force before the call.
  std::string acl = "u::rw-,u:" + std::to_string(nobody.uid) + ":rw-,g::r--,m::rw-,o::r--";
  // The empty name opens the base directory of the scratch place, which may be the mounted tmpfs.
  unique_fd dfd = open_file((dir / "").c_str(), O_PATH | O_DIRECTORY);
  for (bool by_descriptor : {true, false}) {
    // A new file for each round, because the previous one has lost its ACL and belongs to nobody.
    unlink(file.c_str());
    testing::write_file(file, "x", 0644);
    ASSERT_TRUE(set_acl_text(file, acl.c_str()));
    // 1 means that the file has entries beyond owner, group and other. Without this check the test
    // could pass on a file that never had any.
    ASSERT_EQ(acl_extended_file(file.c_str()), 1);
    copy_options o = record();
    o.use_forced_mode = true;
    o.forced_mode = 0755;
    // With an ACL present the group bits of the mode show the mask, so this status reports 0664
    // although the owning group may only read.
    struct stat dst = status_of(file);
    struct stat src = dst;
    src.st_uid = nobody.uid;
    src.st_gid = nobody.gid;
    unique_fd fd = open_file(file);
    EXPECT_EQ(set_dest_owner(o, "f", dfd.get(), "f", by_descriptor ? fd.get() : -1, &src, false,
                             &dst), owner_outcome::changed);
    // Clearing the mode bits alone would only close the mask and keep the named entry, and a later
    // chmod could bring it back to life. The entry itself has to be gone.
    EXPECT_EQ(acl_extended_file(file.c_str()), 0) << access_acl_text(file);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(status_of(file).st_uid, nobody.uid);
  }
}

// By name, the restriction of an existing destination must not reach through
// a symbolic link that has taken the destination's place (a directory others
// can write lets anyone swap one in): the link's target keeps its mode and
// owner, and the failure is reported.
TEST_F(SetDestOwner, RestrictionByNameDoesNotFollowALink) {
  std::string victim = dir / "victim";
  testing::write_file(victim, "secret", 0644);
  ASSERT_EQ(symlink("victim", (dir / "l").c_str()), 0);
  struct stat src = source_owned_by(nobody.uid, nobody.gid);
  struct stat dst = status_of(file);  // what the caller saw before the swap
  unique_fd dfd = open_file(dir.path(), O_PATH | O_DIRECTORY);
  // strict_keep changes the outcome from tolerated to failed, while the message and the untouched
  // files are the same in both rounds.
  for (bool strict : {false, true}) {
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.use_forced_mode = true;
      o.forced_mode = 0755;
      o.strict_keep = strict;
      // The shown name and the relative name differ, which lets the message check tell which of
      // them is printed.
      return outcome_status(set_dest_owner(o, "shown/l", dfd.get(), "l", -1, &src, false, &dst));
    });
    EXPECT_EQ(r.status,
              outcome_status(strict ? owner_outcome::failed : owner_outcome::tolerated))
        << strict;
    EXPECT_EQ(r.err,
              diagnostic_line("clearing permissions for 'shown/l': Operation not supported"));
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(status_of(victim).st_uid, 0u);
    // The link keeps its owner too: after a failed restriction no owner change is attempted.
    EXPECT_EQ(status_of(dir / "l").st_uid, 0u);
  }

  // The same from the current directory, and an ordinary file there is still
  // restricted and handed over.
  testing::run_result r = testing::run_function([&] {
    if (chdir(dir.path().c_str()) != 0)
      return testing::child_failure("chdir: %s", strerror(errno));
    copy_options o = record();
    o.use_forced_mode = true;
    o.forced_mode = 0755;
    owner_outcome through_link = set_dest_owner(o, "l", AT_FDCWD, "l", -1, &src, false, &dst);
    owner_outcome plain = set_dest_owner(o, "f", AT_FDCWD, "f", -1, &src, false, &dst);
    // Packs two outcomes into one exit status, the link's in the tens and the plain file's in the
    // units: tolerated and changed give 21. The largest sum, 44, is well within the range of an
    // exit status.
    return outcome_status(through_link) * 10 + outcome_status(plain);
  });
  EXPECT_EQ(r.status, outcome_status(owner_outcome::tolerated) * 10 +
                          outcome_status(owner_outcome::changed))
      << r.err;
  EXPECT_EQ(r.err, diagnostic_line("clearing permissions for 'l': Operation not supported"));
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(status_of(file).st_uid, nobody.uid);
}

TEST_F(SetDestOwner, UnprivilegedFailureIsSilentAfterTheGroupOnlyRetry) {
  // The file belongs to nobody with root's group; nobody may give it their
  // own group but not root as owner.
  ASSERT_EQ(chown(file.c_str(), nobody.uid, 0), 0);
  // Lets the child, running as nobody, work in the scratch directory.
  dir.hand_to(nobody.uid, nobody.gid);
  // Asks for root as owner together with nobody's group. Changing both at once is refused, but an
  // owner may give a file their own group, so the group alone can still be set.
  struct stat src = source_owned_by(0, nobody.gid);
  struct stat dst = status_of(file);
  for (bool strict : {false, true}) {
    // The first round changed the group; without the reset the second would find it already right
    // and prove nothing.
    ASSERT_EQ(chown(file.c_str(), nobody.uid, 0), 0);
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.strict_keep = strict;
      unique_fd fd = open_file(file, O_WRONLY);
      return outcome_status(set_dest_owner(o, file.c_str(), AT_FDCWD, file.c_str(), fd.get(),
                                           &src, true, &dst));
    }, as_user(nobody));
    // Not changed, tolerated, even when strict.
    EXPECT_EQ(r.status, outcome_status(owner_outcome::tolerated)) << strict;
    EXPECT_EQ(r.err, "");
    // Together these two lines show the retry: the owner stayed, yet the group is the requested
    // one, although the outcome is not "changed".
    EXPECT_EQ(status_of(file).st_uid, nobody.uid);
    EXPECT_EQ(status_of(file).st_gid, nobody.gid);
  }
}

TEST_F(SetDestOwner, ReportedFailures) {
  ASSERT_EQ(chown(file.c_str(), nobody.uid, nobody.gid), 0);
  dir.hand_to(nobody.uid, nobody.gid);
  // Root's group as well as root's user, so that for nobody the retry with the group alone fails
  // too.
  struct stat src = source_owned_by(0, 0);
  struct stat dst = status_of(file);
  // privileged_chown turns the refusal into one that is reported, while a bad descriptor is
  // reported even without it. strict_keep only selects between tolerated and failed.
  struct failure_case {
    const char *what;
    bool privileged_chown;
    bool strict_keep;
    bool bad_descriptor;
    owner_outcome expected;
    std::string err;
  };
  const std::string message =
      program_prefix() + "failed to preserve ownership for " + quoted_in_c(file);
  const failure_case cases[] = {
      {"privileged", true, false, false, owner_outcome::tolerated,
       message + ": Operation not permitted\n"},
      {"privileged, strict", true, true, false, owner_outcome::failed,
       message + ": Operation not permitted\n"},
      {"bad descriptor", false, false, true, owner_outcome::tolerated,
       message + ": Bad file descriptor\n"},
      {"bad descriptor, strict", false, true, true, owner_outcome::failed,
       message + ": Bad file descriptor\n"},
  };
  for (const failure_case &c : cases) {
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.privileged_chown = c.privileged_chown;
      o.strict_keep = c.strict_keep;
      unique_fd fd = open_file(file, O_WRONLY);
      // Remembered before the reset, so the call receives the number of a descriptor that has just
      // been closed.
      int number = fd.get();
      if (c.bad_descriptor)
        fd.reset();
      return outcome_status(set_dest_owner(o, file.c_str(), AT_FDCWD, file.c_str(), number,
                                           &src, true, &dst));
    }, as_user(nobody));
    EXPECT_EQ(r.status, outcome_status(c.expected)) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(status_of(file).st_uid, nobody.uid) << c.what;
  }
}

TEST_F(SetDestOwner, RestrictionFailure) {
  // Owned by root: nobody cannot change its mode.
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  struct stat src = source_owned_by(nobody.uid, nobody.gid);
  struct stat dst = status_of(file);
  // The two options act separately: privileged_owner decides whether the failure is printed,
  // strict_keep whether it is tolerated or failed.
  struct restriction_case {
    bool privileged_owner;
    bool strict_keep;
    owner_outcome expected;
    bool message;
  };
  const restriction_case cases[] = {
      {false, false, owner_outcome::tolerated, false},
      {false, true, owner_outcome::failed, false},
      {true, false, owner_outcome::tolerated, true},
      {true, true, owner_outcome::failed, true},
  };
  for (const restriction_case &c : cases) {
    // Opened by the test process and inherited by the child. Having it open does not help nobody,
    // since changing a mode depends on owning the file.
    unique_fd fd = open_file(file, O_WRONLY);
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.use_forced_mode = true;
      o.forced_mode = 0755;
      o.privileged_owner = c.privileged_owner;
      o.strict_keep = c.strict_keep;
      return outcome_status(set_dest_owner(o, file.c_str(), AT_FDCWD, file.c_str(), fd.get(),
                                           &src, false, &dst));
    }, as_user(nobody));
    EXPECT_EQ(r.status, outcome_status(c.expected));
    EXPECT_EQ(r.err, c.message ? program_prefix() + "clearing permissions for " +
                                     quoted_in_c(file) + ": Operation not permitted\n"
                               : "");
    // The mode is as before, and the owner is too: a file that could not be restricted is not
    // handed over.
    EXPECT_EQ(mode_of(file), 0666u);
    EXPECT_EQ(status_of(file).st_uid, 0u);  // no owner change after the failure
  }
}

// Each mode is set on a file with named entries, and afterwards both the exact mode and the
// absence of those entries are checked. Setting an ACL covers only the nine permission bits, so
// the set-user-ID, set-group-ID and sticky bits need a step of their own.
TEST(ApplyPermissions, RemovesExtendedEntriesAndKeepsSpecialBits) {
  acl_scratch dir;
  REQUIRE_ACLS(dir);
  // Covers each of the special bits alone, two of them together in 06711, and no permissions at
  // all.
  const mode_t modes[] = {0640, 0600, 0755, 04755, 02750, 06711, 01777, 0};
  for (bool by_descriptor : {true, false}) {
    for (mode_t mode : modes) {
      std::string file = dir / "f";
      // The previous round may have left special bits or mode 0 on the file, so each round starts
      // with a new one.
      unlink(file.c_str());
      testing::write_file(file, "x", 0600);
      ASSERT_TRUE(set_acl_text(file, "u::rw-,u:0:rwx,g::r--,g:0:rw-,m::rwx,o::r--"));
      ASSERT_EQ(acl_extended_file(file.c_str()), 1);
      // Opened while the mode still allows it; the call may then take away every permission
      // without affecting the descriptor.
      unique_fd fd = open_file(file);
      bool result = by_descriptor ? apply_permissions(file.c_str(), fd.get(), mode)
                                  : apply_permissions(file.c_str(), -1, mode);
      EXPECT_TRUE(result) << std::oct << mode;
      EXPECT_EQ(mode_of(file), mode) << std::oct << mode << " " << by_descriptor;
      EXPECT_EQ(acl_extended_file(file.c_str()), 0) << std::oct << mode;
    }
  }
}

TEST(ApplyPermissions, MissingFileReportsTheChmodError) {
  testing::temp_dir dir;
  std::string missing = dir / "missing";
  testing::run_result r = testing::run_function([&] {
    if (apply_permissions(missing.c_str(), -1, 0644))
      return testing::child_failure("setting the permissions of a missing file succeeded");
    // errno has to survive the printing of the message, because callers look at it afterwards.
    if (errno != ENOENT)
      return testing::child_failure("not ENOENT but: %s", strerror(errno));
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, program_prefix() + "setting permissions for " + quoted_in_c(missing) +
                       ": No such file or directory\n");
}

TEST(ApplyPermissions, NonOwnerIsRefused) {
  SKIP_UNLESS_ROOT("to run a child as another user");
  const nobody_identity nobody = testing::unprivileged_user();
  testing::temp_dir dir;
  dir.hand_to(0, 0);  // searchable by nobody, still root's
  std::string file = dir / "f";
  testing::write_file(file, "x", 0644);
  for (mode_t mode : {0600, 04700}) {  // through the ACL, and through the early chmod
    for (bool by_descriptor : {false, true}) {
      unique_fd fd = open_file(file);
      testing::run_result r = testing::run_function([&] {
        // Success for the child is the refusal: it exits with 0 only if the call failed and errno
        // is still EPERM.
        return !apply_permissions(file.c_str(), by_descriptor ? fd.get() : -1, mode) &&
                       errno == EPERM
                   ? 0
                   : 1;
      }, as_user(nobody));
      EXPECT_EQ(r.status, 0) << std::oct << mode;
      EXPECT_EQ(r.err, program_prefix() + "setting permissions for " + quoted_in_c(file) +
                           ": Operation not permitted\n");
      EXPECT_EQ(mode_of(file), 0644u);
    }
  }
}

// By name, the permission steps work on files the caller created or examined
// as no link; a link found at the name now (swapped in by someone who can
// write the directory) is refused, never followed to its target.
TEST(PermissionsByName, ALinkAtTheNameIsNotFollowed) {
  testing::temp_dir dir;
  std::string victim = dir / "victim";
  std::string link = dir / "l";
  std::string src = dir / "src";
  testing::write_file(victim, "secret", 0600);
  testing::write_file(src, "x", 0777);
  ASSERT_EQ(symlink("victim", link.c_str()), 0);
  unique_fd dfd = open_file(dir.path(), O_PATH | O_DIRECTORY);
  char proc_name[64];
  // Leads to the same link through the descriptor's entry in /proc. The entry for the directory
  // has to be followed while the last part must not be, so refusing each link on the way would be
  // wrong.
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d/l", dfd.get());
  // The child inherits the directory's descriptor under the same number, so /proc/self in the
  // child leads to the same place.
  for (const std::string &name : {link, std::string(proc_name)}) {
    testing::run_result r = testing::run_function([&] {
      // The target has 0600, so if the link were followed, 04777 would be plain to see in the
      // check of its mode.
      if (apply_permissions(name.c_str(), -1, 04777))
        return testing::child_failure("setting the permissions through the link succeeded");
      if (errno != EOPNOTSUPP)
        return testing::child_failure("not EOPNOTSUPP but: %s", strerror(errno));
      return 0;
    });
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.err, program_prefix() + "setting permissions for " + quoted_in_c(name) +
                         ": Operation not supported\n");
    EXPECT_EQ(mode_of(victim), 0600u) << name;

    r = testing::run_function([&] {
      // The same refusal when the permissions come from another file, with the wording for
      // preserving them.
      if (copy_permissions(src.c_str(), -1, name.c_str(), -1, 0777))
        return testing::child_failure("copying the permissions through the link succeeded");
      return 0;
    });
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.err, program_prefix() + "preserving permissions for " + quoted_in_c(name) +
                         ": Operation not supported\n");
    EXPECT_EQ(mode_of(victim), 0600u) << name;
  }

  // Ordinary files are still reached by either kind of name.
  std::string plain = dir / "plain";
  // The counterpart: the name through /proc must still work when the last part is an ordinary
  // file, including a special bit, a copied mode and a plain path.
  testing::write_file(plain, "x", 0600);
  snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d/plain", dfd.get());
  EXPECT_TRUE(apply_permissions(proc_name, -1, 02750));
  EXPECT_EQ(mode_of(plain), 02750u);
  EXPECT_TRUE(copy_permissions(src.c_str(), -1, proc_name, -1, 0640));
  EXPECT_EQ(mode_of(plain), 0640u);
  EXPECT_TRUE(apply_permissions(plain.c_str(), -1, 0604));
  EXPECT_EQ(mode_of(plain), 0604u);
}

// The permission and attribute steps relative to a directory descriptor
// reach the file in that directory, not a file of the same name in the
// current directory; their messages name the file as the caller names it.
TEST(MetadataRelativeToADirectory, ReachesTheFileAndNamesItAsShown) {
  testing::temp_dir dir;
  std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  std::string src = dir / "src";
  testing::write_file(src, "x", 0640);
  // Not every file system keeps user attributes. The test still runs without them and leaves out
  // only the checks of their values.
  bool have_user_attributes = setxattr(src.c_str(), "user.one", "1", 1, 0) == 0;
  // Puts the three functions behind one signature, with 0 for success and -1 for failure, so that
  // the loop below can treat them alike. rel is the name used to reach the file, shown the one
  // expected in messages.
  struct at_case {
    const char *what;
    std::function<int(int dir_fd, const char *rel, const char *shown)> call;
    mode_t mode;  // the mode the target ends with
    bool copies_attributes;
  };
  const at_case cases[] = {
      {"apply_permissions_at",
       [](int dir_fd, const char *rel, const char *shown) {
         // 02751 is used by this case alone; the choice of the expected message further down
         // depends on that.
         return apply_permissions_at(dir_fd, rel, shown, 02751) ? 0 : -1;
       },
       02751, false},
      {"copy_permissions_at",
       [&](int dir_fd, const char *rel, const char *shown) {
         return copy_permissions_at(src.c_str(), dir_fd, rel, shown, 0604) ? 0 : -1;
       },
       0604, false},
      {"copy_xattrs_at",
       [&](int dir_fd, const char *rel, const char *shown) {
         copy_options o = record();
         // Strict, so that a failure to copy the attributes would be printed and not pass in
         // silence.
         o.strict_keep_xattrs = true;
         return copy_xattrs_at(src.c_str(), dir_fd, rel, shown, o) ? 0 : -1;
       },
       0600, true},
  };
  for (const at_case &c : cases) {
    // A file "f" in the current directory and one in sub: only sub's is
    // the destination.
    testing::run_options in_dir;
    // The child's current directory holds an "f" of its own, so a call that ignored the descriptor
    // would change the wrong file and not just fail.
    in_dir.cwd = dir.path();
    // Both files begin with mode 0600, and the one in the current directory has to keep it. For
    // the attribute case 0600 is also the expected mode of the other, as attributes do not change
    // it.
    for (const std::string &name : {dir / "f", sub + "/f"}) {
      unlink(name.c_str());
      testing::write_file(name, "", 0600);
    }
    unlink((sub + "/l").c_str());
    ASSERT_EQ(symlink("f", (sub + "/l").c_str()), 0);
    testing::run_result r = testing::run_function(
        [&] {
          unique_fd sub_fd(open("sub", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!sub_fd)
            return testing::child_failure("opening sub: %s", strerror(errno));
          if (c.call(sub_fd.get(), "f", "shown/f") != 0)
            return testing::child_failure("the call on sub/f failed");
          return 0;
        },
        in_dir);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(mode_of(sub + "/f"), c.mode) << c.what;
    EXPECT_EQ(mode_of(dir / "f"), 0600u) << c.what;
    if (c.copies_attributes && have_user_attributes) {
      EXPECT_EQ(xattr_value(sub + "/f", "user.one"), "1") << c.what;
      EXPECT_NE(xattr_value(dir / "f", "user.one"), "1") << c.what;
    }

    // A link at the name is refused as for any name; the message shows the
    // name given for it.
    if (c.copies_attributes)
      continue;  // attributes of a link are the link's own: nothing to refuse
    r = testing::run_function(
        [&] {
          unique_fd sub_fd(open("sub", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!sub_fd)
            return testing::child_failure("opening sub: %s", strerror(errno));
          if (c.call(sub_fd.get(), "l", "shown/l") == 0)
            return testing::child_failure("the call through the link succeeded");
          if (errno != EOPNOTSUPP)
            return testing::child_failure("not EOPNOTSUPP but: %s", strerror(errno));
          return 0;
        },
        in_dir);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    // Tells the two functions apart by their mode: 02751 belongs to apply_permissions_at, the
    // other case that gets here copies its permissions.
    std::string message = c.mode == 02751 ? "setting permissions for " : "preserving permissions for ";
    EXPECT_EQ(r.err,
              program_prefix() + message + quoted_in_c("shown/l") + ": Operation not supported\n")
        << c.what;
    // The link points to this file, so it still has to have the mode given by the first call.
    EXPECT_EQ(mode_of(sub + "/f"), c.mode) << c.what;
  }
}

// An attribute failure relative to a directory descriptor names the
// destination as shown, not by the name the library was handed.
TEST_F(WithRamfs, CopyXattrsAtNamesTheDestinationAsShown) {
  std::string src = dir / "src";
  testing::write_file(src, "x", 0644);
  if (setxattr(src.c_str(), "user.one", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes where scratch directories are: " << strerror(errno);
  testing::write_file(mnt("dst"), "", 0644);
  testing::run_result r = testing::run_function([&] {
    unique_fd mnt_fd(open(mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    copy_options o = record();
    o.strict_keep_xattrs = true;
    // Reversed on purpose: success of the copy is exit status 1, so the expected 0 means that it
    // failed.
    return copy_xattrs_at(src.c_str(), mnt_fd.get(), "dst", "shown/dst", o) ? 1 : 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, program_prefix() + "setting attributes for " + quoted_in_c("shown/dst") +
                       ": Operation not supported\n");
}

// On a file system without ACLs the mode alone can carry the permissions. The call must succeed
// without a word, special bits included.
TEST_F(WithRamfs, ApplyPermissionsFallsBackToChmodWithoutAcls) {
  const mode_t modes[] = {0600, 0755, 04755, 02711, 01777};
  for (mode_t mode : modes) {
    std::string file = mnt("f");
    unlink(file.c_str());
    testing::write_file(file, "x", 0644);
    unique_fd fd = open_file(file, O_WRONLY);
    testing::run_result r = testing::run_function([&] {
      return apply_permissions(file.c_str(), fd.get(), mode) ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << std::oct << mode;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode_of(file), mode) << std::oct << mode;
    // The second call goes by name and drops the special bits: a file at 04755 has to end with
    // 0755, so they must be cleared as well as set.
    EXPECT_TRUE(apply_permissions(file.c_str(), -1, mode & 0777));
    EXPECT_EQ(mode_of(file), mode & 0777);
  }
}

// Where ACLs are unsupported the chmod decides: its own error is the one
// reported, not the ACL step's.
TEST_F(WithRamfs, ApplyPermissionsReportsTheFallbackChmodError) {
  const nobody_identity nobody = testing::unprivileged_user();
  // nobody must be able to pass through the scratch directory to the mount point, whose own mode
  // is opened below.
  dir.hand_to(0, 0);
  std::string file = mnt("f");
  testing::write_file(file, "x", 0644);
  ASSERT_EQ(chmod(mount_point.c_str(), 0755), 0);
  for (bool by_descriptor : {false, true}) {
    unique_fd fd = open_file(file);
    testing::run_result r = testing::run_function([&] {
      // The child passes only with EPERM, the error of a chmod by a user who does not own the
      // file. The error for missing ACL support would be a different one.
      return !apply_permissions(file.c_str(), by_descriptor ? fd.get() : -1, 0600) &&
                     errno == EPERM
                 ? 0
                 : 1;
    }, as_user(nobody));
    EXPECT_EQ(r.status, 0) << by_descriptor;
    EXPECT_EQ(r.err, program_prefix() + "setting permissions for " + quoted_in_c(file) +
                         ": Operation not permitted\n");
    EXPECT_EQ(mode_of(file), 0644u);
  }
}

// The mode carries no file type, so a directory's default ACL, which only
// governs what is created inside it, is left alone.
TEST(ApplyPermissions, DirectoryKeepsItsDefaultAcl) {
  acl_scratch dir;
  REQUIRE_ACLS(dir);
  std::string sub = dir / "sub";
  const char *default_acl = "u::rwx,u:0:r-x,g::r-x,m::r-x,o::---";
  for (bool by_descriptor : {false, true}) {
    // Fails harmlessly in the first round, when there is no directory yet.
    rmdir(sub.c_str());
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_TRUE(set_acl_text(sub, default_acl, ACL_TYPE_DEFAULT));
    // The access ACL gets a named entry too, so the test can see that one of the two ACLs is
    // reduced while the other stays.
    ASSERT_TRUE(set_acl_text(sub, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::---"));
    std::string before = access_acl_text(sub, ACL_TYPE_DEFAULT);
    // Without this, two unreadable ACLs would compare as equal at the end.
    ASSERT_NE(before, "");
    unique_fd fd = open_file(sub, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(apply_permissions(sub.c_str(), by_descriptor ? fd.get() : -1, 0750));
    EXPECT_EQ(mode_of(sub), 0750u);
    EXPECT_EQ(access_acl_text(sub, ACL_TYPE_DEFAULT), before);
    // Exactly the three basic entries of mode 0750: the named user and the mask are gone.
    EXPECT_EQ(access_acl_text(sub), "user::rwx\ngroup::r-x\nother::---\n");
  }
}

TEST(CopyPermissions, CopiesModeAndAccessAndDefaultAcls) {
  acl_scratch dir;
  REQUIRE_ACLS(dir);
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  testing::write_file(src, "x", 0640);
  ASSERT_TRUE(set_acl_text(src, "u::rw-,u:0:r--,g::r--,m::r--,o::---"));
  for (bool by_descriptor : {true, false}) {
    unlink(dst.c_str());
    testing::write_file(dst, "", 0600);
    // Both ways are tested on the same files: with descriptors for source and destination, then
    // with -1 for both, where the names are used.
    unique_fd sfd = open_file(src);
    unique_fd dfd = open_file(dst, O_WRONLY);
    bool result = by_descriptor
                      ? copy_permissions(src.c_str(), sfd.get(), dst.c_str(), dfd.get(), 0640)
                      : copy_permissions(src.c_str(), -1, dst.c_str(), -1, 0640);
    EXPECT_TRUE(result);
    EXPECT_EQ(mode_of(dst), 0640u);
    EXPECT_EQ(access_acl_text(dst), access_acl_text(src));
    // The comparison above would also hold for two empty texts; finding the named entry shows that
    // there was something to copy.
    EXPECT_NE(access_acl_text(dst).find("user:root:r--"), std::string::npos)
        << access_acl_text(dst);
  }

  // A directory's default ACL goes along by name.
  std::string sdir = dir / "sdir";
  std::string ddir = dir / "ddir";
  ASSERT_EQ(mkdir(sdir.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(ddir.c_str(), 0700), 0);
  ASSERT_TRUE(set_acl_text(sdir, "u::rwx,u:0:r-x,g::r-x,m::r-x,o::---", ACL_TYPE_DEFAULT));
  // Only a directory can have a default ACL. The source has no named entries in its access ACL, so
  // the default ACL is the only extra that must arrive.
  EXPECT_TRUE(copy_permissions(sdir.c_str(), -1, ddir.c_str(), -1, 0750));
  EXPECT_EQ(mode_of(ddir), 0750u);
  EXPECT_EQ(access_acl_text(ddir, ACL_TYPE_DEFAULT), access_acl_text(sdir, ACL_TYPE_DEFAULT));
  EXPECT_NE(access_acl_text(ddir, ACL_TYPE_DEFAULT), "");
}

// The destination ends with the source's ACLs, not with a mixture: entries
// only an existing destination had would grant rights the source denies.
TEST(CopyPermissions, DestinationOnlyAclsAreRemoved) {
  acl_scratch dir;
  REQUIRE_ACLS(dir);
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  testing::write_file(src, "x", 0640);
  for (bool by_descriptor : {true, false}) {
    unlink(dst.c_str());
    testing::write_file(dst, "", 0600);
    // The source has no such entry, so root's rwx must not survive the copy.
    ASSERT_TRUE(set_acl_text(dst, "u::rw-,u:0:rwx,g::r--,m::rwx,o::---"));
    unique_fd sfd = open_file(src);
    unique_fd dfd = open_file(dst, O_WRONLY);
    bool result = by_descriptor
                      ? copy_permissions(src.c_str(), sfd.get(), dst.c_str(), dfd.get(), 0640)
                      : copy_permissions(src.c_str(), -1, dst.c_str(), -1, 0640);
    EXPECT_TRUE(result);
    EXPECT_EQ(acl_extended_file(dst.c_str()), 0) << access_acl_text(dst);
    EXPECT_EQ(mode_of(dst), 0640u);
  }

  std::string sdir = dir / "sdir";
  std::string ddir = dir / "ddir";
  ASSERT_EQ(mkdir(sdir.c_str(), 0750), 0);
  ASSERT_EQ(mkdir(ddir.c_str(), 0700), 0);
  // The destination gets both kinds of ACL and the source directory has neither, so both have to
  // be removed, not just overwritten where the source has something.
  ASSERT_TRUE(set_acl_text(ddir, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::---", ACL_TYPE_DEFAULT));
  ASSERT_TRUE(set_acl_text(ddir, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::---"));
  EXPECT_TRUE(copy_permissions(sdir.c_str(), -1, ddir.c_str(), -1, 0750));
  // Relies on the empty text for a directory without a default ACL.
  EXPECT_EQ(access_acl_text(ddir, ACL_TYPE_DEFAULT), "");
  EXPECT_EQ(acl_extended_file(ddir.c_str()), 0);
  EXPECT_EQ(mode_of(ddir), 0750u);
}

TEST(CopyPermissions, ModeFailureIsReported) {
  testing::temp_dir dir;
  std::string src = dir / "src";
  testing::write_file(src, "x", 0640);
  std::string missing = dir / "missing";
  testing::run_result r = testing::run_function([&] {
    // Only the failure and the message are checked here; copy_permissions is not tested for the
    // errno it leaves.
    if (copy_permissions(src.c_str(), -1, missing.c_str(), -1, 0640))
      return testing::child_failure("copying the permissions to a missing file succeeded");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, program_prefix() + "preserving permissions for " + quoted_in_c(missing) +
                       ": No such file or directory\n");
}

// The source's named entry cannot be kept on ramfs, so reporting success would hide lost
// permissions.
TEST_F(WithRamfs, CopyPermissionsOfAnExtendedAclCannotSucceedWithoutAcls) {
  std::string src = dir / "src";
  testing::write_file(src, "x", 0640);
  if (!set_acl_text(src, "u::rw-,u:0:r--,g::r--,m::r--,o::---"))
    GTEST_SKIP() << "no ACL support where scratch directories are";
  std::string dst = mnt("dst");
  testing::write_file(dst, "", 0600);
  unique_fd sfd = open_file(src);
  unique_fd dfd = open_file(dst, O_WRONLY);
  testing::run_result r = testing::run_function([&] {
    if (copy_permissions(src.c_str(), sfd.get(), dst.c_str(), dfd.get(), 0640))
      return testing::child_failure("copying the permissions succeeded");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, program_prefix() + "preserving permissions for " + quoted_in_c(dst) +
                       ": Operation not supported\n");
  // The call failed, yet the mode was still set: 0600 has become 0640, the part that can be
  // carried over.
  EXPECT_EQ(mode_of(dst), 0640u);

  // A source without extended entries copies fine: only the mode is needed.
  std::string plain = dir / "plain";
  testing::write_file(plain, "x", 0604);
  EXPECT_TRUE(copy_permissions(plain.c_str(), -1, dst.c_str(), -1, 0604));
  EXPECT_EQ(mode_of(dst), 0604u);
}

// Provides a source with two user attributes and an empty destination. The first setxattr also
// serves as the test for support, so a failure there skips; once it has worked, a failure of the
// second is a real one.
class CopyXattrs : public ::testing::Test {
protected:
  void SetUp() override {
    src = dir / "src";
    dst = dir / "dst";
    testing::write_file(src, "x", 0644);
    testing::write_file(dst, "", 0644);
    if (setxattr(src.c_str(), "user.one", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes where scratch directories are: " << strerror(errno);
    ASSERT_EQ(setxattr(src.c_str(), "user.two", "22", 2, 0), 0);
  }

  testing::temp_dir dir;
  std::string src, dst;
};

TEST_F(CopyXattrs, UserAttributesByDescriptorAndByName) {
  for (bool by_descriptor : {true, false}) {
    // Removes the attributes copied in the first round, which would otherwise let the second pass
    // without copying.
    unlink(dst.c_str());
    testing::write_file(dst, "", 0644);
    copy_options o = record();
    o.copy_contents = true;
    unique_fd sfd = open_file(src);
    unique_fd dfd = open_file(dst, O_WRONLY);
    EXPECT_TRUE(by_descriptor
                    ? copy_xattrs(src.c_str(), sfd.get(), dst.c_str(), dfd.get(), o)
                    : copy_xattrs(src.c_str(), -1, dst.c_str(), -1, o));
    EXPECT_EQ(xattr_value(dst, "user.one"), "1");
    EXPECT_EQ(xattr_value(dst, "user.two"), "22");
  }
}

// Three security attributes separate the rules: the SELinux label, a name that only begins like
// it, and an unrelated one. The ACL added to the source is itself stored as an attribute.
TEST_F(CopyXattrs, SecurityLabelsAreFilteredWhenContextsAreKept) {
  SKIP_UNLESS_ROOT("to set security attributes");
  for (const char *name : {"security.selinux", "security.selinux_extra", "security.kestrel"})
    if (setxattr(src.c_str(), name, "v", 1, 0) != 0)
      GTEST_SKIP() << "cannot set " << name << ": " << strerror(errno);
  if (!supports_acls(dir.path()))
    GTEST_SKIP() << "no ACL support where scratch directories are";
  ASSERT_TRUE(set_acl_text(src, "u::rw-,u:0:r--,g::r--,m::r--,o::r--"));

  struct filter_case {
    const char *what;
    bool keep_context;
    bool target_context;
    bool labels_copied;
  };
  // Only its address is used, to make target_context non-null.
  int label = 0;
  const filter_case cases[] = {
      {"no context", false, false, true},
      {"keep context", true, false, false},
      {"target context", false, true, false},
  };
  for (const filter_case &c : cases) {
    unlink(dst.c_str());
    testing::write_file(dst, "", 0644);
    copy_options o = record();
    o.copy_contents = true;
    o.keep_context = c.keep_context;
    o.target_context = c.target_context ? &label : nullptr;
    unique_fd sfd = open_file(src);
    unique_fd dfd = open_file(dst, O_WRONLY);
    EXPECT_TRUE(copy_xattrs(src.c_str(), sfd.get(), dst.c_str(), dfd.get(), o)) << c.what;
    // How xattr_value shows an attribute that does not exist.
    std::string absent = "<" + std::string(strerror(ENODATA)) + ">";
    const std::string label_value = c.labels_copied ? "v" : absent;
    EXPECT_EQ(xattr_value(dst, "security.selinux"), label_value) << c.what;
    // Goes the same way as the label proper, so the filter works on the beginning of the name and
    // not on the exact name.
    EXPECT_EQ(xattr_value(dst, "security.selinux_extra"), label_value) << c.what;
    // Everything else is still left to the library's own rules: other
    // attributes go, the ACL (a permission attribute) does not.
    EXPECT_EQ(xattr_value(dst, "security.kestrel"), "v") << c.what;
    EXPECT_EQ(xattr_value(dst, "user.one"), "1") << c.what;
    EXPECT_EQ(acl_extended_file(dst.c_str()), 0) << c.what;
  }
}

// Which failures are reported, with the unreported ones still failing.
class CopyXattrsReporting : public WithRamfs {
protected:
  void SetUp() override {
    WithRamfs::SetUp();
    // A skip in the base class returns only from the base's SetUp. Without this check the rest
    // would run although the test is already skipped.
    if (IsSkipped())
      return;
    src = dir / "src";
    testing::write_file(src, "x", 0644);
    if (setxattr(src.c_str(), "user.one", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user attributes where scratch directories are: " << strerror(errno);
  }
  std::string src;
};

TEST_F(CopyXattrsReporting, UnsupportedDestination) {
  std::string dst = mnt("dst");
  testing::write_file(dst, "", 0644);
  // strict wins over quiet, and a copy of attributes alone is reported even when quiet. Whether
  // something is reported never changes the result, which is a failure in each case.
  struct report_case {
    const char *what;
    bool copy_contents;
    bool strict;
    bool quiet;
    bool reported;
  };
  const report_case cases[] = {
      {"default", true, false, false, false},
      {"quiet", true, false, true, false},
      {"strict", true, true, false, true},
      {"strict and quiet", true, true, true, true},
      {"attributes only", false, false, true, true},
  };
  for (const report_case &c : cases) {
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.copy_contents = c.copy_contents;
      o.strict_keep_xattrs = c.strict;
      o.quiet_unsupported = c.quiet;
      // 1 stands for an unexpected success, so the status checked below must be 0.
      return copy_xattrs(src.c_str(), -1, dst.c_str(), -1, o) ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0) << c.what;
    if (c.reported) {
      // The library's wording, with the name quoted and the system error.
      EXPECT_EQ(r.err, program_prefix() + "setting attributes for " + quoted_in_c(dst) +
                           ": Operation not supported\n")
          << c.what;
    } else {
      EXPECT_EQ(r.err, "") << c.what;
    }
  }
}

TEST_F(CopyXattrs, OtherErrorsAreReportedUnlessQuiet) {
  SKIP_UNLESS_ROOT("to run a child as another user");
  const nobody_identity nobody = testing::unprivileged_user();
  // The destination is root's; nobody may not write its attributes.
  for (bool quiet : {false, true}) {
    // Opened as root before the child drops its privileges. The right to set an attribute is
    // checked when it is set, so the inherited descriptor does not help nobody.
    unique_fd sfd = open_file(src);
    unique_fd dfd = open_file(dst);
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.copy_contents = true;
      o.quiet_unsupported = quiet;
      return copy_xattrs(src.c_str(), sfd.get(), dst.c_str(), dfd.get(), o) ? 1 : 0;
    }, as_user(nobody));
    EXPECT_EQ(r.status, 0);
    // Only the messages disappear; the status checked above shows that the call still failed.
    if (quiet) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // The library's wording, each error on its own line, the attribute and
    // the file each quoted (two names alive in one message).
    const std::string line = program_prefix() + "setting attribute 'user.%s' for " +
                             quoted_in_c(dst) + ": Permission denied\n";
    // A refusal for the first attribute must not end the copy: one line is expected for each of
    // the two, "one" before "two".
    std::string expected;
    for (const char *attr : {"one", "two"}) {
      std::string one = line;
      one.replace(one.find("%s"), 2, attr);
      expected += one;
    }
    EXPECT_EQ(r.err, expected);
  }
  // Shows that the refused writes really left nothing behind.
  EXPECT_EQ(xattr_value(dst, "user.one"), "<" + std::string(strerror(ENODATA)) + ">");
}

TEST(SecurityContext, BehavesAsUnsupported) {
  // What the two calls are expected to do without security context support. Labelling the
  // destination fails in each case, so only its message has a column, while preparing has both a
  // result and a message.
  struct context_case {
    const char *what;
    bool keep_context;
    bool strict;
    bool copy_contents;
    bool target;
    bool new_dest;
    bool prepare_result;
    bool prepare_message;
    bool label_message;
  };
  // Preparing returns false only when keeping the context is strict. It prints when keep is
  // combined with strict or with copying attributes alone. Labelling prints in those two cases and
  // also for strict without keep.
  const context_case cases[] = {
      {"nothing asked", false, false, true, false, true, true, false, false},
      {"keep, copying data", true, false, true, false, true, true, false, false},
      {"keep, attributes only", true, false, false, false, true, true, true, true},
      {"keep, strict", true, true, true, false, true, false, true, true},
      {"target, new", false, false, true, true, true, true, false, false},
      {"target, existing", false, false, true, true, false, true, false, false},
      {"strict without keep", false, true, true, false, true, true, false, true},
  };
  int label = 0;
  for (const context_case &c : cases) {
    testing::run_result r = testing::run_function([&] {
      copy_options o = record();
      o.keep_context = c.keep_context;
      o.strict_keep_context = c.strict;
      o.copy_contents = c.copy_contents;
      o.target_context = c.target ? &label : nullptr;
      // Cleared so that an EOPNOTSUPP found afterwards must come from the preparing call.
      errno = 0;
      bool prepared = prepare_creation_context("s", "d", 0644, c.new_dest, o);
      // Saved at once, because the labelling call that follows sets errno as well.
      int prepare_errno = errno;
      bool labelled = label_dest_file("d", c.new_dest, o);
      if (prepared != c.prepare_result)
        return testing::child_failure("preparing the creation context gave %d", prepared);
      if (labelled)
        return testing::child_failure("labelling the destination succeeded");
      // For a new file with a target context the call returns true and prints nothing, so errno is
      // the only trace of the failed attempt.
      if (c.target && c.new_dest && !c.keep_context && prepare_errno != EOPNOTSUPP)
        return testing::child_failure("preparing the context did not fail with EOPNOTSUPP");
      return 0;
    });
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    // The lines are joined in the order of the two calls, preparing before labelling.
    std::string expected;
    if (c.prepare_message)
      expected += diagnostic_line("failed to get security context of 's': Operation not supported");
    if (c.label_message)
      expected +=
          diagnostic_line("failed to set the security context of 'd': Operation not supported");
    EXPECT_EQ(r.err, expected) << c.what;
  }

  testing::run_result r = testing::run_function([] {
    // Does not come back when it fails: the function would return 0, so the status of 1 checked
    // below shows that the call itself ended the child.
    restore_creation_context();
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, program_prefix() + "failed to restore the default file creation context: "
                            "Operation not supported\n");
}

}
}
