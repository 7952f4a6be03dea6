/*
 * Runs rename_at_flags on files in a temporary directory and compares results, errno and what is
 * left on disk. The global pointer rename_at_flags_syscall is the switch: a test points it at a
 * stub that fails or answers from a script, and so chooses whether the kernel or the emulation
 * does the work. One suite repeats the same expectations under four kernel behaviours, a second
 * pins down the emulation alone, and a third checks which kernel answers must be passed on. The
 * pointer and kernel_calls outlive a test, so whoever replaces the pointer must put
 * renameat2_syscall back before ending.
 */
#include "lib/rename_at_flags.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/rename_at_flags_testing.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// How the kernel call behaves: the real one, or one that is missing
// (ENOSYS), rejects the flags (EINVAL) or finds them unsupported by the file
// system (EOPNOTSUPP), which sends rename_at_flags down the path for kernels
// and file systems without renameat2.
enum kernel_kind { real_kernel, missing_call, rejected_flags, unsupported_flags };

// Counts calls that reach a stub. The real call does not touch it, so it stays 0 under
// real_kernel.
int kernel_calls = 0;

// Fails without touching either name, so a rename that still happens under this stub was done by
// the emulation.
int missing_renameat2(int, const char *, int, const char *, unsigned int) {
  kernel_calls++;
  errno = ENOSYS;
  return -1;
}

int rejecting_renameat2(int, const char *, int, const char *, unsigned int) {
  kernel_calls++;
  errno = EINVAL;
  return -1;
}

int unsupported_renameat2(int, const char *, int, const char *, unsigned int) {
  kernel_calls++;
  errno = EOPNOTSUPP;
  return -1;
}

class RenameAtFlags : public ::testing::TestWithParam<kernel_kind> {
protected:
  void SetUp() override {
    kernel_calls = 0;
    // Nothing is assigned for real_kernel: that case relies on the previous test having restored
    // the pointer.
    if (GetParam() == missing_call)
      rename_at_flags_syscall = missing_renameat2;
    else if (GetParam() == rejected_flags)
      rename_at_flags_syscall = rejecting_renameat2;
    else if (GetParam() == unsupported_flags)
      rename_at_flags_syscall = unsupported_renameat2;
    fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    rename_at_flags_syscall = renameat2_syscall;
    close(fd);
    // Also holds for renames with flags 0, so even a plain rename has to go through the pointer
    // before anything else is tried.
    if (GetParam() != real_kernel) {
      EXPECT_GT(kernel_calls, 0) << "the kernel call must be tried first";
    }
  }
  // Looks at the name itself without following a link, so a dangling symlink counts as existing.
  bool exists(const char *name) {
    struct stat st;
    return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // Clears errno first, so a value seen after -1 was set by this call and not left over from the
  // setup.
  int rename(const char *from, const char *to, unsigned int flags) {
    errno = 0;
    return rename_at_flags(fd, from, fd, to, flags);
  }

  temp_dir dir;
  int fd = -1;
};

TEST_P(RenameAtFlags, NoReplaceOntoAnExistingFileFailsWithEexist) {
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  EXPECT_EQ(rename("a", "b", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");
}

// An examination that followed the link would report ENOENT and take "b" for a free name, so the
// destination must be examined as a link.
TEST_P(RenameAtFlags, NoReplaceOntoADanglingSymlinkFailsWithEexist) {
  write_file(dir / "a", "A");
  ASSERT_EQ(symlinkat("nowhere", fd, "b"), 0);
  EXPECT_EQ(rename("a", "b", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(exists("a"));
}

TEST_P(RenameAtFlags, NoReplaceOntoAFreeNameRenames) {
  write_file(dir / "a", "A");
  EXPECT_EQ(rename("a", "b", RENAME_NOREPLACE), 0);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read_file(dir / "b"), "A");
}

TEST_P(RenameAtFlags, NoFlagsReplaces) {
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  EXPECT_EQ(rename("a", "b", 0), 0);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(read_file(dir / "b"), "A");
}

TEST_P(RenameAtFlags, MissingSourceFailsWithEnoent) {
  EXPECT_EQ(rename("missing", "b", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rename("missing", "b", 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The name "a" is taken in sub while "b" is free there. Reading sub/b by path afterwards shows
// that the destination was resolved against the second descriptor and not the first.
TEST_P(RenameAtFlags, AcrossDirectoryDescriptors) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "a", "A");
  write_file(dir / "sub/a", "old");
  int sub = open((dir / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  errno = 0;
  EXPECT_EQ(rename_at_flags(fd, "a", sub, "a", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(rename_at_flags(fd, "a", sub, "b", RENAME_NOREPLACE), 0);
  EXPECT_EQ(read_file(dir / "sub/b"), "A");
  close(sub);
}

// A directory may be given a new name that ends in a slash, with or without RENAME_NOREPLACE. The
// checks use the names without slashes, as those are the entries that must appear.
TEST_P(RenameAtFlags, DirectoryWithTrailingSlashes) {
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  EXPECT_EQ(rename("d/", "e/", RENAME_NOREPLACE), 0);
  EXPECT_TRUE(exists("e"));
  EXPECT_EQ(rename("e", "f/", 0), 0);
  EXPECT_TRUE(exists("f"));
}

// Indexes the names by enum value, so their order must follow kernel_kind: rejected_flags is 2 and
// gives "RejectedFlags".
std::string kernel_name(const ::testing::TestParamInfo<kernel_kind> &info) {
  static const char *const names[] = {"RealKernel", "MissingCall", "RejectedFlags",
                                      "UnsupportedFlags"};
  return names[info.param];
}

// Each of the seven tests above runs once per value, 28 runs in all.
INSTANTIATE_TEST_SUITE_P(Kernels, RenameAtFlags,
                         ::testing::Values(real_kernel, missing_call, rejected_flags,
                                           unsupported_flags),
                         kernel_name);

// The path without renameat2 on its own: the trailing-slash rules it checks
// itself, and flags it cannot emulate.
class RenameAtFlagsFallback : public ::testing::Test {
protected:
  // Every test here starts with two files and two empty directories, and with a kernel call that
  // fails with ENOSYS.
  void SetUp() override {
    rename_at_flags_syscall = missing_renameat2;
    fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_file(dir / "file", "F");
    write_file(dir / "other", "O");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dir2").c_str(), 0755), 0);
  }
  void TearDown() override {
    rename_at_flags_syscall = renameat2_syscall;
    close(fd);
  }
  temp_dir dir;
  int fd = -1;
};

struct slash_case {
  const char *from;
  const char *to;
  unsigned int flags;
  int expected_errno;  // 0: the rename succeeds
};

// The cases share one directory and run in order. The failing ones must leave it unchanged, and
// the one that succeeds comes last because it moves "dir", which earlier cases need.
TEST_F(RenameAtFlagsFallback, TrailingSlashes) {
  const slash_case cases[] = {
      {"file", "absent/", RENAME_NOREPLACE, ENOENT},  // a file cannot become a directory
      {"file", "absent/", 0, ENOENT},
      {"file", "dir/", 0, EISDIR},
      {"dir", "file/", 0, ENOTDIR},
      {"file/", "absent", 0, ENOTDIR},  // examining "file/" fails
      {"dir/", "dir2/", RENAME_NOREPLACE, EEXIST},
      {"dir", "new/", RENAME_NOREPLACE, 0},
  };
  for (const slash_case &c : cases) {
    errno = 0;
    int result = rename_at_flags(fd, c.from, fd, c.to, c.flags);
    EXPECT_EQ(result, c.expected_errno ? -1 : 0) << c.from << " -> " << c.to;
    // errno means nothing after a success, so it is compared only where a failure is expected;
    // otherwise both sides are 0.
    EXPECT_EQ(c.expected_errno ? errno : 0, c.expected_errno) << c.from << " -> " << c.to;
  }
  // "file" was the source or the destination of five failing cases and must still hold its text.
  EXPECT_EQ(read_file(dir / "file"), "F");
  struct stat st;
  EXPECT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(RenameAtFlagsFallback, OtherFlagsAreNotSupported) {
  errno = 0;
  EXPECT_EQ(rename_at_flags(fd, "file", fd, "other", RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(read_file(dir / "file"), "F");
  EXPECT_EQ(read_file(dir / "other"), "O");
}

// A name of 300 bytes is over the limit of 255 for one component. "absent/x" passes the
// examination, since ENOENT reads as a free name, and then fails in the rename itself because its
// parent directory is missing.
TEST_F(RenameAtFlagsFallback, FailedExaminationOfTheDestinationIsReturned) {
  // Without renameat2 a no-replace rename first examines the destination;
  // only "it does not exist" lets the rename go ahead.
  const struct {
    std::string to;
    int expected_errno;
  } cases[] = {
      {"file/x", ENOTDIR},
      {std::string(300, 'n'), ENAMETOOLONG},
      {"absent/x", ENOENT},
  };
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(rename_at_flags(fd, "other", fd, c.to.c_str(), RENAME_NOREPLACE), -1) << c.to;
    EXPECT_EQ(errno, c.expected_errno) << c.to;
    EXPECT_EQ(read_file(dir / "other"), "O") << c.to;
  }
}

// A kernel call that answers with a chosen result without renaming
// anything, and counts how often it is asked.
int scripted_errno = 0;

// Reporting success while moving nothing is deliberate: if "a" has moved afterwards, something
// other than this call moved it.
int scripted_renameat2(int, const char *, int, const char *, unsigned int) {
  kernel_calls++;
  if (scripted_errno == 0)
    return 0;
  errno = scripted_errno;
  return -1;
}

TEST(RenameAtFlagsKernel, ResultsOtherThanAMissingCallComeBackAsTheyAre) {
  temp_dir dir;
  int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  write_file(dir / "a", "A");
  rename_at_flags_syscall = scripted_renameat2;
  // 0 is the kernel's success; the others are real failures that a rename
  // done some other way must not paper over.
  const int results[] = {0, EXDEV, EPERM, EACCES, EBUSY, ENOTDIR, EISDIR, EEXIST, EROFS};
  // Two flag values times nine results make 18 rounds. The cast gives both list elements one type,
  // which the loop needs to deduce the list.
  for (unsigned int flags : {0U, static_cast<unsigned int>(RENAME_NOREPLACE)}) {
    for (int result : results) {
      scripted_errno = result;
      kernel_calls = 0;
      errno = 0;
      EXPECT_EQ(rename_at_flags(fd, "a", fd, "b", flags), result == 0 ? 0 : -1)
          << strerror(result) << ", flags " << flags;
      if (result != 0) {
        EXPECT_EQ(errno, result) << "flags " << flags;
      }
      // Exactly one call: the answer is neither retried nor asked for again with other flags.
      EXPECT_EQ(kernel_calls, 1);
      struct stat st;
      EXPECT_EQ(read_file(dir / "a"), "A") << "no second rename after " << strerror(result);
      EXPECT_NE(fstatat(fd, "b", &st, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
  // There is no fixture to do this here, and a later test would otherwise get the scripted
  // answers.
  rename_at_flags_syscall = renameat2_syscall;
  close(fd);
}

// Uses the real call. The source path runs through a regular file, which gives ENOTDIR, an error
// that does not lead to the emulation.
TEST(RenameAtFlagsKernel, OtherErrorsAreNotEmulated) {
  temp_dir dir;
  write_file(dir / "file", "F");
  // Failures other than a missing call or flag come back as they are.
  errno = 0;
  std::string from = dir / "file/x";
  std::string to = dir / "y";
  EXPECT_EQ(rename_at_flags(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}
}
