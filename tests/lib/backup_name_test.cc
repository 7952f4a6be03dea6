/*
 * Exercises backup naming and renaming in a scratch directory: which name a file gets under each
 * policy, and what a rename to that name does when it is taken, too long or out of reach. Tables
 * of cases run through parameterized fixtures derived from BackupName; the remaining tests each
 * stage one situation. Races, old kernels and odd name limits are simulated by replacing
 * process-wide function pointers, which TearDown puts back. Those replacements report through
 * globals or a struct passed to the hook, so a test must clear that state before it acts.
 * Situations that need other credentials, closed streams or capped memory run in a child, which
 * reports by exit status and output.
 */
#include "lib/backup_name.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/backup_name_testing.h"
#include "lib/rename_at_flags_testing.h"
#include "tests/support/address_space.h"
#include "tests/support/case_name.h"
#include "tests/support/expected_messages.h"
#include "tests/support/file_probes.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/taken_string.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

using testing::entries_of;

using testing::open_descriptor_count;

using testing::take;

// Every test starts with the default suffix and no hooks, and leaves the
// process-wide suffix as it found it: other suites expect it not chosen yet.
class BackupName : public ::testing::Test {
protected:
  // The descriptor is opened with O_PATH: it can serve as the base of relative names but cannot be
  // read from, so code that lists the directory has to open a descriptor of its own.
  void SetUp() override {
    suffix_before = backup_suffix;
    backup_suffix = "~";
    backup_before_rename = nullptr;
    backup_before_rename_arg = nullptr;
    dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
  }
  // Restores the real rename call, limit query and directory listing, so a test may replace them
  // without cleaning up, even when an ASSERT ends it early. The recording globals further down are
  // not covered and keep their last values.
  void TearDown() override {
    close(dir_fd);
    backup_before_rename = nullptr;
    rename_at_flags_syscall = renameat2_syscall;
    backup_name_limit = name_limit_of_directory;
    backup_listing = nullptr;
    backup_suffix = suffix_before;
  }
  // Each file's content is its own name, which lets a test tell later whether a file was replaced.
  // Subdirectories in a name must exist already.
  void create(const std::vector<std::string> &names) {
    for (const auto &n : names)
      write_file(dir / n, n);
  }

  temp_dir dir;
  int dir_fd = -1;
  // Null here normally means that the suffix has not been chosen yet, which is a state of its own
  // and must be restored as such.
  const char *suffix_before = nullptr;
};

// One file, the backups around it and the name expected for the policy. Both names are relative to
// the scratch directory, and the result keeps the directory part of the file as it was passed.
struct name_case {
  const char *what;
  std::vector<std::string> existing;  // created (in this order) besides the file
  const char *file;
  backup_type type;
  const char *expected;
};

// Numbers are compared and incremented as strings of digits, so their size is unbounded. With
// .~19~, .~21~ and .~20~ present the highest is 21, giving 22, whichever is listed last; .~199~
// becomes .~200~ by carrying through two nines. A leading zero, a missing tilde, extra characters
// or another base disqualify an entry, and .~0~ does not count either, so that row still starts at
// 1.
const name_case name_cases[] = {
    {"simple backup", {}, "f", suffixed_backups, "f~"},
    {"simple backup ignores numbered ones", {"f.~3~"}, "f", suffixed_backups, "f~"},
    {"first numbered backup", {}, "f", numbered_backups, "f.~1~"},
    {"numbers compare by length, then digits", {"f.~1~", "f.~2~", "f.~10~"}, "f",
     numbered_backups, "f.~11~"},
    {"longer number listed first", {"f.~10~", "f.~9~"}, "f", numbered_backups, "f.~11~"},
    {"shorter number listed first", {"f.~9~", "f.~10~"}, "f", numbered_backups, "f.~11~"},
    {"same length, larger digits listed last", {"f.~19~", "f.~21~", "f.~20~"}, "f",
     numbered_backups, "f.~22~"},
    {"nine carries into a new digit", {"f.~9~"}, "f", numbered_backups, "f.~10~"},
    {"ninety-nine carries twice", {"f.~99~"}, "f", numbered_backups, "f.~100~"},
    {"carry stops inside the number", {"f.~199~"}, "f", numbered_backups, "f.~200~"},
    {"numbers longer than the first buffer", {"f.~99999999999999999999~"}, "f",
     numbered_backups, "f.~100000000000000000000~"},
    {"numbers beyond any integer type", {"f.~123456789012345678901234567890~"}, "f",
     numbered_backups, "f.~123456789012345678901234567891~"},
    {"entries that are not numbered backups",
     {"f.~01~", "f.~1x~", "f.~1~~", "f.~~", "ff.~1~", "f.~1", "f~", "g.~5~", "f.~0~"}, "f",
     numbered_backups, "f.~1~"},
    {"a base that is a prefix of others", {"f.x.~7~", "f.~2~"}, "f", numbered_backups,
     "f.~3~"},
    {"existing without numbered backups is simple", {"f~"}, "f", follow_existing_backups, "f~"},
    {"existing with numbered backups is numbered", {"f.~3~"}, "f", follow_existing_backups,
     "f.~4~"},
    {"directory part kept", {"d/f.~4~"}, "d/f", numbered_backups, "d/f.~5~"},
    {"directory part with the simple suffix", {}, "d/f", suffixed_backups, "d/f~"},
    {"trailing slashes dropped", {}, "d/", numbered_backups, "d.~1~"},
    {"trailing slashes dropped, simple", {}, "d//", suffixed_backups, "d~"},
};

class BackupNameCases : public BackupName, public ::testing::WithParamInterface<name_case> {};

// Asks for the name without renaming, and compares the directory's entries before and after.
TEST_P(BackupNameCases, NameOnly) {
  const name_case &c = GetParam();
  // Has to come before create, since some rows put their existing backups inside d.
  mkdir((dir / "d").c_str(), 0755);
  create(c.existing);
  // The rows ending in slashes name the directory d itself, so there is no file to write for them.
  if (strcmp(c.file, "d/") != 0 && strcmp(c.file, "d//") != 0)
    write_file(dir / c.file, "data");
  std::vector<std::string> before = entries_of(dir.path());
  EXPECT_EQ(take(backup_name_of(dir_fd, c.file, c.type)), c.expected);
  EXPECT_EQ(entries_of(dir.path()), before) << "the name alone must not touch the directory";
}

// Runs the same rows through the real rename: the source name must disappear, its content must
// turn up under the expected name and unrelated backups must keep theirs.
TEST_P(BackupNameCases, RenameMovesTheFile) {
  const name_case &c = GetParam();
  mkdir((dir / "d").c_str(), 0755);
  create(c.existing);
  bool is_dir = strcmp(c.file, "d/") == 0 || strcmp(c.file, "d//") == 0;
  if (!is_dir)
    write_file(dir / c.file, "data");
  // Counted before the call so that a directory stream left open shows up as a difference of one.
  int fds = open_descriptor_count();
  EXPECT_EQ(take(rename_to_backup(dir_fd, c.file, c.type)), c.expected);
  EXPECT_EQ(open_descriptor_count(), fds) << "the directory stream must be closed";
  struct stat st;
  EXPECT_NE(lstat((dir / c.file).c_str(), &st), 0) << "the file's name must be free";
  if (is_dir) {
    EXPECT_TRUE(lstat((dir / c.expected).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  } else {
    EXPECT_EQ(read_file(dir / c.expected), "data");
  }
  for (const auto &n : c.existing) {
    // A simple backup replaces its predecessor: in the row where f~ exists and f~ is expected,
    // that file now holds "data" instead of its own name.
    if (n != c.expected) {
      EXPECT_EQ(read_file(dir / n), n) << "other backups stay as they were";
    }
  }
}

// Every row goes through both parameterized tests above, so a new row must hold for the name alone
// as well as for the rename.
INSTANTIATE_TEST_SUITE_P(Cases, BackupNameCases, ::testing::ValuesIn(name_cases),
                         testing::described_by(&name_case::what));

TEST_F(BackupName, SuffixFromTheProcessWideSetting) {
  write_file(dir / "f", "data");
  backup_suffix = ".orig";
  EXPECT_EQ(take(backup_name_of(dir_fd, "f", suffixed_backups)), "f.orig");
  // With no numbered backup present this policy falls back to the simple form, and so must use the
  // same suffix.
  EXPECT_EQ(take(backup_name_of(dir_fd, "f", follow_existing_backups)), "f.orig");
}

TEST_F(BackupName, UnsetSuffixIsChosenAsWithoutArgument) {
  write_file(dir / "f", "data");
  backup_suffix = nullptr;
  testing::run_options o;
  // The environment variable is set in a child process, so neither it nor the suffix chosen from
  // it reaches the tests that follow.
  auto r = testing::run_function([&] {
    setenv("SIMPLE_BACKUP_SUFFIX", ".env", 1);
    return take(backup_name_of(dir_fd, "f", suffixed_backups)) == "f.env"
               ? 0
               : testing::child_failure(
                     "the backup name does not take the suffix from the environment");
  }, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // In this process the suffix is still null, so the choice is made afresh, now without the
  // child's variable. The expected tilde presumes that the environment running the tests does not
  // set SIMPLE_BACKUP_SUFFIX.
  EXPECT_EQ(take(backup_name_of(AT_FDCWD, (dir / "f").c_str(), suffixed_backups)),
            dir / "f~");
}

// The name passed is absolute, and the result has to come back with the same leading directories,
// not just as the last component.
TEST_F(BackupName, NameRelativeToTheCurrentDirectoryWithoutDescriptor) {
  write_file(dir / "f", "data");
  write_file(dir / "f.~6~", "old");
  std::string file = dir / "f";
  EXPECT_EQ(take(rename_to_backup(AT_FDCWD, file.c_str(), numbered_backups)), dir / "f.~7~");
  EXPECT_EQ(read_file(dir / "f.~7~"), "data");
}

TEST_F(BackupName, OldSimpleBackupIsReplaced) {
  write_file(dir / "f", "new");
  write_file(dir / "f~", "old");
  EXPECT_EQ(take(rename_to_backup(dir_fd, "f", suffixed_backups)), "f~");
  EXPECT_EQ(read_file(dir / "f~"), "new");
  write_file(dir / "f", "newer");
  // The existing f~ is not a numbered backup, so this policy also picks the simple name and
  // replaces it.
  EXPECT_EQ(take(rename_to_backup(dir_fd, "f", follow_existing_backups)), "f~");
  EXPECT_EQ(read_file(dir / "f~"), "newer");
}

TEST_F(BackupName, VanishedFileGivesNullWithEnoent) {
  // The policies take different paths, with and without reading the directory; each must report
  // the rename's own error after its cleanup and leave no descriptor behind.
  for (backup_type t : {suffixed_backups, follow_existing_backups, numbered_backups}) {
    int fds = open_descriptor_count();
    errno = 0;
    EXPECT_EQ(rename_to_backup(dir_fd, "missing", t), nullptr);
    EXPECT_EQ(errno, ENOENT) << t;
    EXPECT_EQ(open_descriptor_count(), fds);
  }
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

// Only the name is asked for, so a directory that cannot be opened is no error here: it counts as
// one without numbered backups, giving .~1~ or the plain suffix.
TEST_F(BackupName, MissingDirectoryMeansNoNumberedBackups) {
  EXPECT_EQ(take(backup_name_of(dir_fd, "nodir/f", numbered_backups)), "nodir/f.~1~");
  EXPECT_EQ(take(backup_name_of(dir_fd, "nodir/f", follow_existing_backups)), "nodir/f~");
}

// What the hook saw of the rename about to happen.
struct rename_seen {
  int calls = 0;
  int dir = -1;
  std::string name;
  // Filled in while the hook runs, because the descriptor may already be closed once
  // rename_to_backup has returned.
  struct stat dir_status = {};
  bool create_it = false;  // create the name, as a racing process would
};

// Installed as backup_before_rename, it runs before each attempt, with the descriptor and name
// that the attempt will use as its destination. The argument must point to a rename_seen that
// outlives the call.
void record_rename(int dir, const char *name, void *arg) {
  auto *seen = static_cast<rename_seen *>(arg);
  seen->calls++;
  seen->dir = dir;
  seen->name = name;
  fstat(dir, &seen->dir_status);
  // Only the first attempt meets a racer. If the hook took the name every time, a numbered rename
  // would never find a free one.
  if (seen->create_it && seen->calls == 1) {
    // O_EXCL makes the racer create only a name that is still free, so a file already there is
    // never overwritten by the hook.
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, "racer", 5);
      (void)ignored;
      close(fd);
    }
  }
}

TEST_F(BackupName, RenameHappensInTheDirectoryThatWasRead) {
  mkdir((dir / "d").c_str(), 0755);
  write_file(dir / "d/f", "data");
  rename_seen seen;
  backup_before_rename = record_rename;
  backup_before_rename_arg = &seen;
  // The hook is given "f.~1~" relative to d, while the caller gets "d/f.~1~" relative to its own
  // descriptor.
  EXPECT_EQ(take(rename_to_backup(dir_fd, "d/f", numbered_backups)), "d/f.~1~");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.name, "f.~1~");
  struct stat d;
  ASSERT_EQ(stat((dir / "d").c_str(), &d), 0);
  EXPECT_EQ(seen.dir_status.st_ino, d.st_ino);
  // Matching inode and different descriptor together show that the rename went through the
  // directory opened for reading, so replacing d in the meantime could not redirect it.
  EXPECT_NE(seen.dir, dir_fd);
}

// The renames rename_to_backup asks for, passed on to the kernel.
struct rename_call {
  bool same_directory;  // source and destination relative to one descriptor
  ino_t directory;      // the inode of that directory
  bool given_descriptor;  // it is the descriptor the caller passed
  std::string from;
  std::string to;
  unsigned int flags;
};

// The replaced system call has no context argument, so its records go through globals. Tests clear
// the vector before the call they examine.
std::vector<rename_call> rename_calls;
int caller_descriptor = -1;

// Notes the arguments, then makes the real call last so that the caller sees the kernel's result
// and errno untouched. For AT_FDCWD fstat fails and the recorded inode stays 0.
int recording_renameat2(int sdir, const char *src, int ddir, const char *dst,
                        unsigned int flags) {
  struct stat st = {};
  fstat(sdir, &st);
  rename_calls.push_back({sdir == ddir, st.st_ino, sdir == caller_descriptor, src, dst, flags});
  return renameat2_syscall(sdir, src, ddir, dst, flags);
}

TEST_F(BackupName, RenameNamesDirectoryAndFlags) {
  // A numbered backup, and a simple one chosen after reading the directory,
  // are renamed relative to the directory that was read, from the last
  // component exactly as passed; a simple backup from the start is renamed
  // with the whole names relative to the caller's descriptor. Only numbered
  // names refuse to replace.
  const struct {
    const char *what;
    std::vector<std::string> existing;  // besides the file itself
    const char *file;
    backup_type type;
    // Relative to the fresh scratch directory and compared by inode: "." is the directory the
    // caller passed, "d" the one the file lives in.
    const char *directory;  // where the rename happens
    bool given_descriptor;
    const char *from;
    const char *to;
    unsigned int flags;
    const char *result;
  } cases[] = {
      {"simple", {}, "f", suffixed_backups, ".", true, "f", "f~", 0, "f~"},
      {"simple with a directory part", {}, "d/f", suffixed_backups, ".", true, "d/f", "d/f~",
       0, "d/f~"},
      {"numbered", {}, "d/f", numbered_backups, "d", false, "f", "f.~1~", RENAME_NOREPLACE,
       "d/f.~1~"},
      {"existing, none numbered", {"d/f~"}, "d/f", follow_existing_backups, "d", false, "f",
       "f~", 0, "d/f~"},
      {"existing, numbered", {"d/f.~2~"}, "d/f", follow_existing_backups, "d", false, "f",
       "f.~3~", RENAME_NOREPLACE, "d/f.~3~"},
      {"trailing slashes kept in the source", {}, "d/e//", numbered_backups, "d", false, "e//",
       "e.~1~", RENAME_NOREPLACE, "d/e.~1~"},
  };
  caller_descriptor = dir_fd;
  rename_at_flags_syscall = recording_renameat2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row keeps the backups made by one row from raising the numbers of
    // the next.
    temp_dir fresh;
    ASSERT_EQ(mkdir((fresh / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((fresh / "d/e").c_str(), 0755), 0);
    int fresh_fd = open(fresh.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fresh_fd, 0);
    // The recorder compares against this value, so it must be set to the row's own descriptor
    // before the rename.
    caller_descriptor = fresh_fd;
    for (const auto &e : c.existing)
      write_file(fresh / e, "old");
    // A name with trailing slashes means the directory e made above; other names need a file.
    if (c.file[strlen(c.file) - 1] != '/')
      write_file(fresh / c.file, "data");
    rename_calls.clear();
    EXPECT_EQ(take(rename_to_backup(fresh_fd, c.file, c.type)), c.result);
    close(fresh_fd);
    // Exactly one call means the first attempt succeeded, with no retry. In the last row it moves
    // "e//" to "e.~1~" inside d, and the caller gets "d/e.~1~".
    ASSERT_EQ(rename_calls.size(), 1u);
    const rename_call &r = rename_calls[0];
    struct stat d;
    ASSERT_EQ(stat((fresh / c.directory).c_str(), &d), 0);
    EXPECT_TRUE(r.same_directory);
    EXPECT_EQ(r.directory, d.st_ino);
    EXPECT_EQ(r.given_descriptor, c.given_descriptor);
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(r.to, c.to);
    EXPECT_EQ(r.flags, c.flags);
    struct stat backup;
    EXPECT_EQ(lstat((fresh / c.result).c_str(), &backup), 0);
  }
}

// With standard input closed, a plain open would return descriptor 0. The child reports the name,
// the descriptor the rename used and whether 0 is still free once the call has returned.
TEST_F(BackupName, DirectoryStreamIsAboveTheStandardStreams) {
  write_file(dir / "f", "data");
  testing::run_options o;
  o.close_stdin = true;
  auto r = testing::run_function([&] {
    rename_seen seen;
    backup_before_rename = record_rename;
    backup_before_rename_arg = &seen;
    std::string name = take(rename_to_backup(dir_fd, "f", numbered_backups));
    printf("%s %d %s", name.c_str(), seen.dir, fcntl(0, F_GETFD) < 0 ? "closed" : "open");
    return 0;
  }, o);
  EXPECT_EQ(r.status, 0);
  int stream_fd = -1;
  char name[32] = "", state[32] = "";
  // The field widths of 31 leave room for the terminating null in the 32-byte buffers; fewer than
  // three conversions means the child did not print its line.
  ASSERT_EQ(sscanf(r.out.c_str(), "%31s %d %31s", name, &stream_fd, state), 3) << r.out;
  EXPECT_STREQ(name, "f.~1~");
  EXPECT_GT(stream_fd, 2);
  EXPECT_STREQ(state, "closed") << "descriptor 0 stays free for standard input";
}

// The scan finds 4 and tries 5; the hook creates f.~5~ just before the rename, which refuses to
// replace it, and the second attempt takes 6.
TEST_F(BackupName, NameTakenBetweenScanAndRenameLeadsToTheNextNumber) {
  write_file(dir / "f", "data");
  write_file(dir / "f.~4~", "old");
  rename_seen seen;
  seen.create_it = true;
  backup_before_rename = record_rename;
  backup_before_rename_arg = &seen;
  EXPECT_EQ(take(rename_to_backup(dir_fd, "f", numbered_backups)), "f.~6~");
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(read_file(dir / "f.~5~"), "racer") << "the other process's file is never replaced";
  EXPECT_EQ(read_file(dir / "f.~6~"), "data");
  EXPECT_EQ(read_file(dir / "f.~4~"), "old");
}

TEST_F(BackupName, NameTakenWithTheFallbackRenameToo) {
  // ENOSYS is the answer of a kernel without renameat2, and it forces the path that has to manage
  // without the flags argument.
  rename_at_flags_syscall = [](int, const char *, int, const char *, unsigned int) {
    errno = ENOSYS;
    return -1;
  };
  write_file(dir / "f", "data");
  rename_seen seen;
  seen.create_it = true;
  backup_before_rename = record_rename;
  backup_before_rename_arg = &seen;
  // The hook creates f~ before the rename here, too, but a simple backup is allowed to replace it,
  // so no second attempt follows.
  EXPECT_EQ(take(rename_to_backup(dir_fd, "f", follow_existing_backups)), "f~")
      << "no numbered backup: simple, which replaces and is tried once";
  write_file(dir / "g", "data");
  write_file(dir / "g.~1~", "old");
  // Assigned in place because the hook holds the address of this object. The count must return to
  // 0, or the racer would not act on the next file's first attempt.
  seen = rename_seen{};
  seen.create_it = true;
  // .~1~ makes the policy numbered, the racer takes 2 and the retry ends at 3.
  EXPECT_EQ(take(rename_to_backup(dir_fd, "g", follow_existing_backups)), "g.~3~");
  EXPECT_EQ(read_file(dir / "g.~2~"), "racer");
}

// A listing that does not show the name a racer took (a file system that
// folds case shows "F.~5~" for the taken "f.~5~"): the retry must still be
// numbered, above the number tried, under the existing policy as well; a
// simple backup there would replace f~.
std::vector<std::string> fixed_listing;
// Stands in for reading the directory: entries are handed out by index and null marks the end. The
// pointers stay valid only while fixed_listing is unchanged.
const char *fixed_entry(size_t index, void *) {
  return index < fixed_listing.size() ? fixed_listing[index].c_str() : nullptr;
}

TEST_F(BackupName, NameTakenOutOfTheListingsSightStaysNumbered) {
  for (backup_type t : {numbered_backups, follow_existing_backups}) {
    SCOPED_TRACE(t);
    fixed_listing = {"f", "f~", "f.~4~"};
    backup_listing = fixed_entry;
    rename_calls.clear();
    // No file is moved. The first call claims that the name is taken and the second claims
    // success, so the test sees only which names are asked for.
    rename_at_flags_syscall = [](int sdir, const char *src, int ddir, const char *dst,
                                 unsigned int flags) {
      rename_calls.push_back({sdir == ddir, 0, false, src, dst, flags});
      if (rename_calls.size() == 1) {
        errno = EEXIST;
        return -1;
      }
      return 0;
    };
    // The listing shows 4 on every scan, so a rescan alone would suggest 5 again. The retry has to
    // remember that 5 was refused and go on to 6.
    EXPECT_EQ(take(rename_to_backup(AT_FDCWD, "f", t)), "f.~6~");
    ASSERT_EQ(rename_calls.size(), 2u);
    EXPECT_EQ(rename_calls[0].to, "f.~5~");
    EXPECT_EQ(rename_calls[1].to, "f.~6~");
    EXPECT_EQ(rename_calls[1].flags, RENAME_NOREPLACE);
  }
}

TEST_F(BackupName, TakenNameInAnUnreadableDirectoryIsCountedPast) {
  SKIP_UNLESS_ROOT("to drop to nobody, for whom the directory is unreadable");
  // The other user needs search permission on the scratch directory to reach d at all.
  chmod(dir.path().c_str(), 0755);
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/f", "data");
  write_file(d + "/f.~1~", "one");
  write_file(d + "/f.~2~", "two");
  // As the owner, nobody is held to the owner bits set next: files in d can be reached and
  // renamed, but the directory cannot be listed.
  ASSERT_EQ(chown(d.c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(chmod(d.c_str(), 0300), 0);  // search and write, no read
  testing::run_options o;
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  auto r = testing::run_function([&] {
    alarm(20);  // a retry that never counts past the taken name would hang
    std::string name = take(rename_to_backup(AT_FDCWD, (d + "/f").c_str(), numbered_backups));
    printf("%s", name.c_str());
    return 0;
  }, o);
  chmod(d.c_str(), 0755);
  EXPECT_EQ(r.status, 0);
  // Without a listing the count starts at 1; the names 1 and 2 are refused as taken, and 3 is
  // free.
  EXPECT_EQ(r.out, d + "/f.~3~");
  EXPECT_EQ(read_file(d + "/f.~1~"), "one");
  EXPECT_EQ(read_file(d + "/f.~2~"), "two");
  EXPECT_EQ(read_file(d + "/f.~3~"), "data");
}

// Name-length limits: 255 on the scratch directory's file system.
struct length_case {
  const char *what;
  size_t base_length;
  std::vector<std::string> existing_suffixes;  // appended to the base
  backup_type type;
  std::string expected_suffix;  // after the kept part of the base
  size_t kept;                  // bytes of the base kept
};

// A numbered name may have up to 255 bytes: 251 + 4 fits, 252 + 4 does not and falls back to a
// bare tilde. The fallback may have only 254 bytes, so a base of 254 or 255 is cut to 253 + 1. A
// growing number counts as well: after .~9~ the suffix takes five bytes, so 250 still fits and 251
// does not.
const length_case length_cases[] = {
    {"251-byte base fits with .~1~", 251, {}, numbered_backups, ".~1~", 251},
    {"252-byte base is cut to base~", 252, {}, numbered_backups, "~", 252},
    {"254-byte base keeps 253 bytes", 254, {}, numbered_backups, "~", 253},
    {"255-byte base keeps 253 bytes", 255, {}, numbered_backups, "~", 253},
    {"252-byte base, existing policy without backups", 252, {}, follow_existing_backups, "~",
     252},
    {"250-byte base after .~9~ fits with .~10~", 250, {".~9~"}, numbered_backups, ".~10~", 250},
    {"251-byte base after .~9~ is cut", 251, {".~9~"}, numbered_backups, "~", 251},
};

class BackupNameLength : public BackupName, public ::testing::WithParamInterface<length_case> {};

TEST_P(BackupNameLength, CutToTheDirectoryLimit) {
  const length_case &c = GetParam();
  errno = 0;
  long limit = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  // The expected lengths are worked out for a limit of 255 and would be wrong on a file system
  // with another one.
  if (limit != 255)
    GTEST_SKIP() << "the scratch directory's name limit is " << limit << ", not 255";
  std::string base(c.base_length, 'b');
  write_file(dir / base, "data");
  for (const auto &s : c.existing_suffixes)
    write_file(dir / (base + s), "old");
  std::string expected = base.substr(0, c.kept) + c.expected_suffix;
  EXPECT_EQ(take(backup_name_of(dir_fd, base.c_str(), c.type)), expected);
  // The limit applies to the last component alone, so the four bytes of "sub/" must not cause a
  // longer cut.
  std::string with_dir = "sub/" + base;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / with_dir, "data");
  for (const auto &s : c.existing_suffixes)
    write_file(dir / (with_dir + s), "old");
  EXPECT_EQ(take(rename_to_backup(dir_fd, with_dir.c_str(), c.type)), "sub/" + expected);
  EXPECT_EQ(read_file(dir / ("sub/" + expected)), "data");
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupNameLength, ::testing::ValuesIn(length_cases),
                         testing::described_by(&length_case::what));

// Answers of the name-limit query, and what it was asked.
struct limit_answer {
  long limit;
  int error;  // errno with the answer
};
limit_answer scripted_limit = {255, 0};
int limit_queries = 0;
ino_t limit_queried_directory = 0;

// Takes the place of the real limit query, counts the calls and remembers which directory was
// asked about.
long scripted_name_limit(int fd) {
  limit_queries++;
  struct stat st = {};
  fstat(fd, &st);
  limit_queried_directory = st.st_ino;
  // Set after fstat, which could otherwise change the errno that tells "no limit" from a failure.
  errno = scripted_limit.error;
  return scripted_limit.limit;
}

TEST_F(BackupName, CutFollowsTheDirectorysAnswer) {
  // The permitted component is the limit minus one; no limit at all permits
  // 255 bytes; a failed query or a limit of 0 is taken as the usual limit.
  // Names of at most 255 bytes are never measured.
  const struct {
    const char *what;
    limit_answer answer;
    size_t base_length;
    // Zero only where the numbered name has at most 255 bytes, as with 251 + 4.
    int queries;
    // With limit 100 a component may have 99 bytes, so 98 of the base and the tilde remain.
    // Without a limit 255 are permitted, which leaves all 254. At limit 257, 252 + 4 is exactly
    // the permitted 256 and stays numbered, while 253 + 4 is cut. A limit of 1 permits nothing,
    // yet the tilde is still returned.
    size_t kept;          // bytes of the base kept
    const char *suffix;   // after them
  } cases[] = {
      {"usual limit", {255, 0}, 254, 1, 253, "~"},
      {"usual limit, base fits whole", {255, 0}, 252, 1, 252, "~"},
      {"no limit", {-1, 0}, 254, 1, 254, "~"},
      {"no limit, base fits whole", {-1, 0}, 252, 1, 252, "~"},
      {"failed query", {-1, EINVAL}, 254, 1, 253, "~"},
      {"limit 0", {0, 0}, 254, 1, 253, "~"},
      {"larger limit", {1530, 0}, 300, 1, 300, ".~1~"},
      // Above 256 the permitted length itself is measured: a name of
      // exactly that length stays, one byte more is cut.
      {"limit 257, name of the permitted 256 bytes", {257, 0}, 252, 1, 252, ".~1~"},
      {"limit 257, one byte more", {257, 0}, 253, 1, 253, "~"},
      {"limit 300, name of the permitted 299 bytes", {300, 0}, 295, 1, 295, ".~1~"},
      {"limit 300, one byte more", {300, 0}, 296, 1, 296, "~"},
      {"smaller limit", {100, 0}, 254, 1, 98, "~"},
      {"limit of one byte", {1, 0}, 254, 1, 0, "~"},
      {"short names are not measured", {100, 0}, 251, 0, 251, ".~1~"},
  };
  // Only names are computed, never files created, so bases longer than the real file system would
  // accept, such as 300 bytes, can be tested.
  backup_name_limit = scripted_name_limit;
  struct stat d;
  ASSERT_EQ(stat(dir.path().c_str(), &d), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scripted_limit = c.answer;
    limit_queries = 0;
    limit_queried_directory = 0;
    std::string base(c.base_length, 'b');
    EXPECT_EQ(take(backup_name_of(dir_fd, base.c_str(), numbered_backups)),
              base.substr(0, c.kept) + c.suffix);
    EXPECT_EQ(limit_queries, c.queries);
    // Rows without a query leave the inode at the 0 set above, so there is nothing to compare.
    if (c.queries > 0) {
      EXPECT_EQ(limit_queried_directory, d.st_ino) << "the limit of the file's directory";
    }
  }
}

TEST_F(BackupName, LimitOfAnUnreadableDirectoryIsAskedThroughTheGivenDescriptor) {
  SKIP_UNLESS_ROOT("to drop to nobody, for whom the directory is unreadable");
  chmod(dir.path().c_str(), 0755);
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(chmod(d.c_str(), 0300), 0);  // search and write, no read
  struct stat d_status;
  ASSERT_EQ(stat(d.c_str(), &d_status), 0);
  // 254 + 4 bytes exceeds 255, which makes the limit query necessary.
  std::string base(254, 'b');
  testing::run_options o;
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  o.cwd = "/";  // "d" means nothing here: only dir_fd leads to it
  auto r = testing::run_function([&] {
    backup_name_limit = scripted_name_limit;
    // No limit keeps all 254 bytes, where the usual limit or a failed query would keep 253; the
    // result therefore shows that this answer was used.
    scripted_limit = {-1, 0};
    std::string name = take(backup_name_of(dir_fd, ("d/" + base).c_str(), numbered_backups));
    // The counters change only in the child, so they travel back as text. The expected 1 relies on
    // limit_queries being 0 on entry; the table test above ends on a row that makes no query.
    printf("%s %d %d", name.c_str(), limit_queries,
           limit_queried_directory == d_status.st_ino ? 1 : 0);
    return 0;
  }, o);
  chmod(d.c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "d/" + base + "~ 1 1");
}

// 252 + 4 bytes is too long, so the name is cut to the base and a tilde, which has no number to
// raise. It still comes from the numbered policy and may not replace, so a taken name ends in
// EEXIST after one attempt, with both files untouched.
TEST_F(BackupName, CutNameAlreadyTakenIsTriedOnce) {
  std::string base(252, 'b');
  write_file(dir / base, "data");
  write_file(dir / (base + "~"), "old");
  rename_seen seen;
  backup_before_rename = record_rename;
  backup_before_rename_arg = &seen;
  errno = 0;
  EXPECT_EQ(rename_to_backup(dir_fd, base.c_str(), numbered_backups), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(read_file(dir / (base + "~")), "old");
  EXPECT_EQ(read_file(dir / base), "data");
}

TEST_F(BackupName, UnreadableDirectoryStillGetsCutNames) {
  SKIP_UNLESS_ROOT("to drop to nobody, for whom the directory is unreadable");
  errno = 0;
  if (pathconf(dir.path().c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "the scratch directory's name limit is not 255";
  chmod(dir.path().c_str(), 0755);
  std::string base(252, 'b');
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/" + base, "data");
  ASSERT_EQ(chown(d.c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(chmod(d.c_str(), 0300), 0);  // search and write, no read
  int d_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d_fd, 0);
  testing::run_options o;
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  auto r = testing::run_function([&] {
    // Without a directory stream the name is measured and renamed through
    // the given descriptor and the whole relative names.
    printf("%s", take(rename_to_backup(d_fd, ("d/" + base).c_str(), numbered_backups)).c_str());
    return 0;
  }, o);
  close(d_fd);
  chmod(d.c_str(), 0755);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "d/" + base + "~");
  EXPECT_EQ(read_file(d + "/" + base + "~"), "data");
}

using testing::address_space_size;

// Covers both ways of running out of memory: make_backup_name returns null with ENOMEM, while
// backup_name_of prints a message and ends the process with status 1.
TEST_F(BackupName, OutOfMemoryIsNullOrTheFatalExit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#else
  auto r = testing::run_function([&] {
    // The name itself is made before the cap; its backup name needs as
    // much again, which the capped address space no longer has.
    std::string name(64 << 20, 'n');
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Leaves 1 MiB above what is in use: enough for small allocations, far too little for another
    // 64 MiB name.
    limit.rlim_cur = address_space_size() + (1 << 20);
    // Status 77 tells the parent to skip, here because the size could not be read or the cap could
    // not be set.
    if (address_space_size() == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
      return 77;
    // Confirms that the cap works before anything is concluded from it; if a block of this size
    // can still be had, the test proves nothing.
    if (void *probe = malloc(name.size())) {
      free(probe);
      return 77;
    }
    errno = 0;
    char *result = make_backup_name(dir_fd, name.c_str(), numbered_backups, true);
    printf("%s %s|", result ? "name" : "null", errno == ENOMEM ? "ENOMEM" : "other");
    backup_name_of(dir_fd, name.c_str(), suffixed_backups);
    // Reached only if backup_name_of returns, in which case the status of 0 fails the check for 1
    // in the parent.
    return 0;
  });
  if (r.status == 77)
    GTEST_SKIP() << "the allocation cannot be made to fail here";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "null ENOMEM|");
  EXPECT_EQ(r.err, testing::diagnostic_line("memory exhausted"));
#endif
}

}
}
