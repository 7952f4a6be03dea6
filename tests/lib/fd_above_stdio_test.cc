/*
 * Checks that the library's opening functions hand out descriptors numbered 3 or higher even while
 * 0, 1 or 2 is free, with the right close-on-exec state, the right errno on failure and nothing
 * left open. Openers sit in a table of functions that open, record and release, so one loop can
 * run them against several sets of closed standard streams. Tests that close standard streams or
 * lower the descriptor limit do so inside run_function, whose callback reports a problem through
 * child_failure and success as status 0. The remaining tests run in the test process and compare
 * descriptor counts or file modes directly.
 */
#include "lib/fd_above_stdio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/save_cwd.h"
#include "lib/savewd.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::open_descriptor_count;

// F_GETFD only reads the descriptor's flags, so probing changes nothing about it. On a closed
// number it fails and sets errno to EBADF, so read any errno of interest before calling this.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Gives the number the next opening above stdio should receive, so it must be called before that
// opening. With 0 to 3 and 5 open it returns 4. Free numbers below 3 are ignored.
int lowest_free_above_stdio() {
  int fd = 3;
  while (is_open(fd))
    fd++;
  return fd;
}

// The ways of getting a descriptor. Each opens something in dir, records
// the number it got and whether that descriptor is close-on-exec, and
// releases it again; -1 when the opening failed.
struct opener {
  const char *what;
  int (*open)(const char *dir, bool *close_on_exec);
  bool close_on_exec;  // expected state of the descriptor handed out
};

// The number is returned after the descriptor is closed, for comparison only. The flag has to be
// read before close. A negative fd leaves *close_on_exec as the caller set it.
int release_fd(int fd, bool *close_on_exec) {
  if (fd >= 0) {
    *close_on_exec = fcntl(fd, F_GETFD) & FD_CLOEXEC;
    close(fd);
  }
  return fd;
}

// The descriptor belongs to the stream, so closedir closes it too. Its number and flag must be
// taken first, because the stream cannot be used afterwards.
int release_stream(DIR *stream, bool *close_on_exec) {
  if (!stream)
    return -1;
  int fd = dirfd(stream);
  *close_on_exec = fcntl(fd, F_GETFD) & FD_CLOEXEC;
  closedir(stream);
  return fd;
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in opener.
// Variants with and without O_CLOEXEC are both listed because duplicating a descriptor does not
// carry that flag over by itself: a move has to set it when asked for and leave it off otherwise.
const opener openers[] = {
    {"open_above_stdio", [](const char *dir, bool *cloexec) {
       std::string name = std::string(dir) + "/file";
       return release_fd(open_above_stdio(name.c_str(), O_RDONLY | O_CLOEXEC), cloexec);
     }, true},
    {"open_above_stdio without O_CLOEXEC", [](const char *dir, bool *cloexec) {
       std::string name = std::string(dir) + "/file";
       return release_fd(open_above_stdio(name.c_str(), O_RDONLY), cloexec);
     }, false},
    {"open_above_stdio with O_TMPFILE", [](const char *dir, bool *cloexec) {
       return release_fd(open_above_stdio(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600), cloexec);
     }, true},
    {"openat_above_stdio with O_CLOEXEC", [](const char *dir, bool *cloexec) {
       std::string name = std::string(dir) + "/file";
       return release_fd(openat_above_stdio(AT_FDCWD, name.c_str(), O_RDONLY | O_CLOEXEC),
                         cloexec);
     }, true},
    {"open_above_stdio with O_CREAT", [](const char *dir, bool *cloexec) {
       std::string name = std::string(dir) + "/created";
       // The same directory serves each set of closed streams, so a file from an earlier round
       // would make O_EXCL fail with EEXIST.
       unlink(name.c_str());
       return release_fd(open_above_stdio(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640),
                         cloexec);
     }, false},
    {"openat_above_stdio", [](const char *dir, bool *cloexec) {
       std::string name = std::string(dir) + "/file";
       int fd = openat_above_stdio(AT_FDCWD, name.c_str(), O_RDONLY);
       return release_fd(fd, cloexec);
     }, false},
    {"open_directory_at", [](const char *dir, bool *cloexec) {
       int fd = -1;
       // fd starts at -1 so that a stream returned without its number being stored is caught by
       // the comparison below.
       DIR *stream = open_directory_at(AT_FDCWD, dir, 0, &fd);
       if (stream && dirfd(stream) != fd)
         return -1;
       return release_stream(stream, cloexec);
     }, true},
    {"opendir_above_stdio", [](const char *dir, bool *cloexec) {
       return release_stream(opendir_above_stdio(dir), cloexec);
     }, true},
};

class FdAboveStdio : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_file(dir / "file", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  }
  testing::temp_dir dir;
};

// With any one standard stream closed, or all three, every opener returns
// the lowest free descriptor above 2, leaves the closed numbers closed, and
// leaves nothing else open.
TEST_F(FdAboveStdio, NeverHandsOutAStandardStreamNumber) {
  struct closed_set {
    bool in, out, err;
  } sets[] = {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}};
  for (const opener &o : openers) {
    for (const closed_set &s : sets) {
      testing::run_options options;
      options.close_stdin = s.in;
      options.close_stdout = s.out;
      options.close_stderr = s.err;
      testing::run_result r = testing::run_function([&] {
        // Both readings come before the opening: afterwards the lowest free number and the count
        // could already reflect a leaked descriptor.
        int expected = lowest_free_above_stdio();
        int before = open_descriptor_count();
        // Starts as the opposite of the expected value, so an opener that never records the flag
        // fails the check instead of passing by chance.
        bool close_on_exec = !o.close_on_exec;
        int fd = o.open(dir.path().c_str(), &close_on_exec);
        // Also catches a failed opening, since -1 is never the expected number.
        if (fd != expected)
          return testing::child_failure("not the lowest free descriptor above stdio");
        if (close_on_exec != o.close_on_exec)
          return testing::child_failure("wrong close-on-exec flag");
        // Only streams closed for this round are probed; the others are meant to stay open.
        if ((s.in && is_open(0)) || (s.out && is_open(1)) || (s.err && is_open(2)))
          return testing::child_failure("a closed standard stream was opened");
        if (open_descriptor_count() != before)
          return testing::child_failure("a descriptor was left behind");
        return 0;
      }, options);
      EXPECT_EQ(r.status, 0) << o.what << " with closed stdin/out/err " << s.in << s.out << s.err
                             << ": " << r.err;
    }
  }
}

TEST_F(FdAboveStdio, CreatedFileGetsTheGivenMode) {
  // Without this the process umask could strip bits from the mode: 077 would turn 0604 into 0600.
  // It is restored right after the opening, before an assertion can leave the test.
  mode_t old = umask(0);
  int fd = open_above_stdio((dir / "created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0604);
  umask(old);
  ASSERT_GE(fd, 3);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat((dir / "created").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// O_TMPFILE reads the mode as O_CREAT does.
TEST_F(FdAboveStdio, UnnamedTemporaryFileGetsTheGivenMode) {
  mode_t old = umask(0);
  // Two modes with different group and other bits, so a fixed or ignored mode cannot match both.
  for (mode_t mode : {0604u, 0640u}) {
    int fd = openat_above_stdio(AT_FDCWD, dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                                static_cast<int>(mode));
    if (fd < 0 && errno == EOPNOTSUPP) {
      // GTEST_SKIP returns from the test, so the umask has to be put back first.
      umask(old);
      GTEST_SKIP() << "no O_TMPFILE on this file system";
    }
    ASSERT_GE(fd, 3) << strerror(errno);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    close(fd);
  }
  umask(old);
}

// Every descriptor the library keeps for its own use is close-on-exec, also
// when it had to be moved away from a standard stream's number: a child
// program sees the standard streams only (and the descriptor with which it
// lists its own).
TEST_F(FdAboveStdio, ChildProgramsInheritOnlyTheStandardStreams) {
  std::string d = dir.path();
  std::string sub = dir / "sub";
  testing::run_result r = testing::run_function([&] {
    // Nothing the test process itself inherited may blur the listing.
    close_range(3, ~0U, 0);
    // These objects and the descriptors opened below are deliberately kept until execl. Closing
    // them earlier would hide a missing close-on-exec flag.
    saved_cwd cwd;
    savewd wd, kept;
    int open_result[2];
    DIR *streams[2];
    int stream_fd = -1;
    // Each opening takes descriptor 0 and has to be moved above it.
    const std::function<bool()> openings[] = {
        [&] { return open_above_stdio(d.c_str(), O_RDONLY | O_CLOEXEC) >= 3; },
        [&] { return openat_above_stdio(AT_FDCWD, d.c_str(), O_PATH | O_CLOEXEC) >= 3; },
        [&] { return open_above_stdio(d.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) >= 3; },
        [&] { return (streams[0] = open_directory_at(AT_FDCWD, d.c_str(), 0, &stream_fd)); },
        [&] { return (streams[1] = opendir_above_stdio(d.c_str())); },
        [&] { return cwd_save(&cwd) == 0 && cwd.desc >= 3; },
        [&] {
          savewd_start(&wd);
          return savewd_chdir(&wd, sub.c_str(), 0, nullptr) == 0 && wd.state == wd_moved;
        },
        [&] {
          savewd_start(&kept);
          return savewd_chdir(&kept, d.c_str(), chdir_skip_if_open, open_result) == 0 &&
                 open_result[0] >= 3;
        },
    };
    for (const auto &open_one : openings) {
      // Frees 0 again before each opening, so that the kernel's lowest-number rule hands it out
      // first. Descriptors from earlier openings stay open above it.
      close(0);
      if (!open_one()) {
        return testing::child_failure("opening %d failed: %s",
                                      static_cast<int>(&open_one - openings), strerror(errno));
      }
    }
    // The loop leaves 0 closed, so this opening must receive it; another result means 0 was still
    // occupied. O_CLOEXEC is left out so that stdin survives execl.
    if (open("/dev/null", O_RDONLY) != 0)
      return testing::child_failure("cannot open /dev/null as stdin: %s", strerror(errno));
    execl(KESTREL_LIST_FDS, "list_fds", static_cast<char *>(nullptr));
    // Reached only when execl fails, as a successful call does not return.
    return testing::child_failure("%s: %s", KESTREL_LIST_FDS, strerror(errno));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // Once the close-on-exec descriptors are gone, 3 is the lowest free number and goes to the
  // listing itself. A descriptor inherited as 5 would add a line "5"; one inherited as 3 would
  // push the listing to 4.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n") << r.err;
}

TEST_F(FdAboveStdio, DescriptorsAboveStdioAndNegativesPassThrough) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(move_fd_above_stdio(fd), fd);
  EXPECT_TRUE(is_open(fd));
  close(fd);

  errno = ENOENT;
  // A failed open's result can thus be passed straight in without losing its errno.
  EXPECT_EQ(move_fd_above_stdio(-1), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Failures keep the errno of the call that failed and leave no descriptor
// behind.
TEST_F(FdAboveStdio, FailuresKeepErrnoAndLeakNothing) {
  struct failing {
    const char *what;
    // A std::function is needed here because the lambdas capture the fixture to reach dir.
    std::function<bool()> fails;
    int expected_errno;
  } cases[] = {
      {"open of a missing name", [&] {
         return open_above_stdio((dir / "missing").c_str(), O_RDONLY) == -1;
       }, ENOENT},
      {"openat of a missing name", [&] {
         return openat_above_stdio(AT_FDCWD, (dir / "missing").c_str(), O_RDONLY) == -1;
       }, ENOENT},
      {"directory stream of a file", [&] {
         // An arbitrary marker: a failed call must leave the caller's variable untouched.
         int fd = 12345;
         return open_directory_at(AT_FDCWD, (dir / "file").c_str(), 0, &fd) == nullptr &&
                fd == 12345;
       }, ENOTDIR},
      {"directory stream of a missing name", [&] {
         return opendir_above_stdio((dir / "missing").c_str()) == nullptr;
       }, ENOENT},
  };
  for (const failing &c : cases) {
    int before = open_descriptor_count();
    errno = 0;
    EXPECT_TRUE(c.fails()) << c.what;
    // Checked before the descriptors are counted again, since counting makes calls of its own that
    // may change errno.
    EXPECT_EQ(errno, c.expected_errno) << c.what << ": " << strerror(errno);
    EXPECT_EQ(open_descriptor_count(), before) << c.what;
  }
}

// When no duplicate above 2 can be made, the low descriptor is still
// closed and the duplication's error is the one reported.
TEST_F(FdAboveStdio, FailedDuplicationClosesTheLowDescriptor) {
  testing::run_options options;
  // With 0 free, the opening itself succeeds and receives 0, which forces the duplication that is
  // to fail.
  options.close_stdin = true;
  std::string sub = dir / "sub";
  std::string file = dir / "file";
  // Everything between the lowering of the limit and its restoration, so
  // that the child's exit (and a sanitizer's own descriptors) are unaffected.
  auto with_three_descriptors = [&] {
    errno = 0;
    // EINVAL identifies the failing step: F_DUPFD reports it when the requested minimum is not
    // below the limit, whereas an open that ran out of numbers would give EMFILE.
    if (open_above_stdio(file.c_str(), O_RDONLY) != -1 || errno != EINVAL)
      return testing::child_failure("open_above_stdio did not fail with EINVAL: %s",
                                    strerror(errno));
    if (is_open(0))
      return testing::child_failure("open_above_stdio left descriptor 0 open");
    errno = 0;
    if (opendir_above_stdio(sub.c_str()) != nullptr || errno != EINVAL)
      return testing::child_failure("opendir_above_stdio did not fail with EINVAL: %s",
                                    strerror(errno));
    if (is_open(0))
      return testing::child_failure("opendir_above_stdio left descriptor 0 open");
    // A marker other than -1, so that storing -1 on failure would also be noticed.
    int fd = -7;
    errno = 0;
    if (open_directory_at(AT_FDCWD, sub.c_str(), 0, &fd) != nullptr || errno != EINVAL ||
        fd != -7)
      return testing::child_failure(
          "open_directory_at did not fail with EINVAL or changed the descriptor: %s",
          strerror(errno));
    if (is_open(0))
      return testing::child_failure("open_directory_at left descriptor 0 open");
    return 0;
  };
  testing::run_result r = testing::run_function([&] {
    // Only descriptors 0 to 2 may exist: F_DUPFD with 3 fails with EINVAL.
    for (int fd = 3; fd < 1024; fd++)
      close(fd);
    rlimit saved;
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
      return testing::child_failure("getrlimit: %s", strerror(errno));
    // A limit of 3 allows the numbers 0 to 2. Only the soft limit is lowered; keeping the hard
    // limit lets an unprivileged process raise it again. Lowering it does not close descriptors
    // already open, hence the loop above.
    rlimit limit = {3, saved.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return testing::child_failure("setrlimit: %s", strerror(errno));
    // The result is held back so that the limit is restored on success and on failure alike.
    int status = with_three_descriptors();
    setrlimit(RLIMIT_NOFILE, &saved);
    return status;
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
