/*
 * Checks that hard and symbolic links are made, or put in place of an existing name, without
 * leaving a temporary name behind or the destination missing in between. Tables of cases run
 * through link_replacing, symlink_replacing and make_hard_link, each case starting from a fresh
 * scratch directory holding "src" and "other". Inode numbers taken before and after a call show
 * whether the destination changed, and a full directory listing shows any leftover. Cases that
 * check messages or need another user run in a child process.
 */
#include "src/copy/links.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/temporary_name_testing.h"
#include "tests/support/case_name.h"
#include "tests/support/expected_messages.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::entries_of;
using testing::read_file;
using testing::temp_dir;
using testing::write_file;

using testing::program_prefix;

// Does not follow a symbolic link, so a link and its target give different numbers. A name that
// cannot be examined gives 0, which the tests read as absent.
ino_t inode_at(int dir, const char *name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

// readlinkat adds no terminating null, so the string is built from the returned length. A target
// longer than the buffer would be cut at 256 bytes. The text for a failure contains words no test
// uses as a target.
std::string link_target_at(int dir, const char *name) {
  char buf[256];
  ssize_t n = readlinkat(dir, name, buf, sizeof buf);
  return n < 0 ? std::string("(not a link)") : std::string(buf, static_cast<size_t>(n));
}

class Links : public ::testing::Test {
protected:
  void SetUp() override {
    // O_PATH is enough for a descriptor that only serves as the starting directory of the *at
    // calls.
    fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_file(dir / "src", "source");
    write_file(dir / "other", "other");
  }
  void TearDown() override {
    close(fd);
    // The random source is a global that a test may replace; without this the replacement would
    // reach the tests that run later.
    temporary_name_random_bytes = getrandom_bytes;
  }
  temp_dir dir;
  int fd = -1;
};

// What stands at the destination name before the call.
enum dest_state { dest_absent, dest_file, dest_link_of_source, dest_directory, dest_symlink };

// A failing ASSERT here returns from this helper only; the calling test carries on with the
// failure recorded.
void make_dest(const temp_dir &dir, dest_state state) {
  std::string dst = dir / "dst";
  switch (state) {
  case dest_absent:
    break;
  case dest_file:
    write_file(dst, "old");
    break;
  case dest_link_of_source:
    ASSERT_EQ(link((dir / "src").c_str(), dst.c_str()), 0);
    break;
  case dest_directory:
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    // The file inside lets the test see that a refused replacement did not empty the directory
    // either.
    write_file(dst + "/inside", "x");
    break;
  case dest_symlink:
    ASSERT_EQ(symlink("old-target", dst.c_str()), 0);
    break;
  }
}

// Shared by both tables. For symbolic links src is the text stored in the link, not a name that
// has to exist.
struct link_case {
  const char *what;
  dest_state dest;
  const char *src;
  const char *dst;
  bool replace;
  int expected;   // 0 or an errno
  bool replaced;  // an existing name was replaced
};

// The error column fixes the order of outcomes: a directory at the destination gives EISDIR even
// with replace, and a missing source gives ENOENT while the old destination stays. A destination
// that is already a link of the source still counts as replaced.
const link_case hard_link_cases[] = {
    {"new name", dest_absent, "src", "dst", false, 0, false},
    {"new name with replace", dest_absent, "src", "dst", true, 0, false},
    {"existing file without replace", dest_file, "src", "dst", false, EEXIST, false},
    {"existing file replaced", dest_file, "src", "dst", true, 0, true},
    {"existing symlink replaced", dest_symlink, "src", "dst", true, 0, true},
    {"already a link of the source", dest_link_of_source, "src", "dst", true, 0, true},
    {"directory in the way", dest_directory, "src", "dst", true, EISDIR, false},
    {"missing directory", dest_absent, "src", "nodir/dst", true, ENOENT, false},
    {"missing source", dest_file, "missing", "dst", true, ENOENT, false},
};

class HardLinkCases : public Links, public ::testing::WithParamInterface<link_case> {};

TEST_P(HardLinkCases, ResultAndNoTemporaryNameLeft) {
  const link_case &c = GetParam();
  make_dest(dir, c.dest);
  ino_t src_ino = inode_at(fd, "src");
  // Is 0 when nothing stands there, so the comparison after a failure also proves that no name
  // appeared.
  ino_t old_ino = inode_at(fd, "dst");
  // src and other, and dst unless the link to a new name failed.
  std::vector<std::string> after = {"other", "src"};
  // "dst" is put in front because the expected list is in alphabetical order: dst, other, src.
  if (c.dest != dest_absent || c.expected == 0)
    after.insert(after.begin(), "dst");

  // Starts as the opposite of the expected value, so the check passes only if the call sets it, on
  // failures too.
  bool replaced = !c.replaced;
  // The -1 means that the caller has made no attempt yet, so the function makes the first one
  // itself.
  EXPECT_EQ(link_replacing(fd, c.src, fd, c.dst, 0, c.replace, -1, &replaced), c.expected);
  EXPECT_EQ(replaced, c.replaced);
  EXPECT_EQ(entries_of(dir.path()), after);
  if (c.expected == 0) {
    EXPECT_EQ(inode_at(fd, "dst"), src_ino);
  } else {
    EXPECT_EQ(inode_at(fd, "dst"), old_ino) << "a failed link leaves the old name alone";
  }
  if (c.dest == dest_directory) {
    EXPECT_EQ(entries_of(dir / "dst"), std::vector<std::string>{"inside"});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HardLinkCases, ::testing::ValuesIn(hard_link_cases),
                         testing::described_by(&link_case::what));

// An empty target is refused by the system with ENOENT, so that case fails even though the
// destination name is free. "target" itself does not exist, which a symbolic link does not mind.
const link_case symlink_cases[] = {
    {"new name", dest_absent, "target", "dst", false, 0, false},
    {"existing file without replace", dest_file, "target", "dst", false, EEXIST, false},
    {"existing file replaced", dest_file, "target", "dst", true, 0, true},
    {"existing symlink replaced", dest_symlink, "target", "dst", true, 0, true},
    {"directory in the way", dest_directory, "target", "dst", true, EISDIR, false},
    {"missing directory", dest_absent, "target", "nodir/dst", true, ENOENT, false},
    {"empty contents", dest_absent, "", "dst", true, ENOENT, false},
};

class SymlinkCases : public Links, public ::testing::WithParamInterface<link_case> {};

TEST_P(SymlinkCases, ResultAndNoTemporaryNameLeft) {
  const link_case &c = GetParam();
  make_dest(dir, c.dest);
  ino_t old_ino = inode_at(fd, "dst");
  // src and other, and dst where it was or the link was made.
  std::vector<std::string> after = {"other", "src"};
  if (c.dest != dest_absent || c.expected == 0)
    after.insert(after.begin(), "dst");

  // Opposite of the expected value again, to show that the call sets it in every case.
  bool replaced = !c.replaced;
  EXPECT_EQ(symlink_replacing(c.src, fd, c.dst, c.replace, -1, &replaced), c.expected);
  EXPECT_EQ(replaced, c.replaced);
  EXPECT_EQ(entries_of(dir.path()), after);
  if (c.expected == 0) {
    EXPECT_EQ(link_target_at(fd, "dst"), c.src);
  } else {
    EXPECT_EQ(inode_at(fd, "dst"), old_ino) << "a failed link leaves the old name alone";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SymlinkCases, ::testing::ValuesIn(symlink_cases),
                         testing::described_by(&link_case::what));

TEST_F(Links, EarlierErrnoSkipsTheFirstAttempt) {
  // A failure the caller already had is returned without trying again.
  EXPECT_EQ(link_replacing(fd, "src", fd, "dst", 0, true, EACCES, nullptr), EACCES);
  // The destination is free here, so an attempt would have succeeded; getting EPERM back and
  // finding no "dst" shows that none was made. The flag pointer may be null.
  EXPECT_EQ(symlink_replacing("t", fd, "dst", true, EPERM, nullptr), EPERM);
  EXPECT_EQ(inode_at(fd, "dst"), 0u);
  // EEXIST without replace stays a failure; with replace the name is replaced.
  write_file(dir / "dst", "old");
  // Set to true so that the failing call must clear it.
  bool replaced = true;
  EXPECT_EQ(link_replacing(fd, "src", fd, "dst", 0, false, EEXIST, &replaced), EEXIST);
  EXPECT_FALSE(replaced);
  // The earlier EEXIST stands for the first attempt, so the call goes on to the replacement.
  EXPECT_EQ(link_replacing(fd, "src", fd, "dst", 0, true, EEXIST, &replaced), 0);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(inode_at(fd, "dst"), inode_at(fd, "src"));
  replaced = false;
  // "dst" is now a hard link of "src"; replacing it by a symbolic link must leave "src" itself in
  // place, which the listing below confirms.
  EXPECT_EQ(symlink_replacing("t", fd, "dst", true, EEXIST, &replaced), 0);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(link_target_at(fd, "dst"), "t");
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"dst", "other", "src"}));
}

TEST_F(Links, FollowingASymbolicLinkSource) {
  ASSERT_EQ(symlinkat("src", fd, "sym"), 0);
  bool replaced = true;
  // With AT_SYMLINK_FOLLOW the new name is a link of the file that "sym" points to; without it, as
  // for "itself" below, it is a second name of the symbolic link.
  EXPECT_EQ(link_replacing(fd, "sym", fd, "followed", AT_SYMLINK_FOLLOW, false, -1, &replaced),
            0);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(inode_at(fd, "followed"), inode_at(fd, "src"));
  EXPECT_EQ(link_replacing(fd, "sym", fd, "itself", 0, false, -1, nullptr), 0);
  EXPECT_EQ(inode_at(fd, "itself"), inode_at(fd, "sym"));
  write_file(dir / "dst", "old");
  // The flag has to hold on the replacing path as well, where the link is first made under a
  // temporary name.
  EXPECT_EQ(link_replacing(fd, "sym", fd, "dst", AT_SYMLINK_FOLLOW, true, -1, &replaced), 0);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(inode_at(fd, "dst"), inode_at(fd, "src"));
}

TEST_F(Links, TemporaryNameLivesInTheDestinationsDirectory) {
  // The second case has a directory part too long for the name buffer on
  // the stack.
  std::string long_dir = std::string(200, 'd') + "/" + std::string(200, 'e');
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // A single name may have at most 255 bytes on common file systems, so the long path is made of
  // two parts of 200, together 401 characters with the slash.
  ASSERT_EQ(mkdir((dir / std::string(200, 'd')).c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / long_dir).c_str(), 0755), 0);
  for (std::string sub : {std::string("sub"), long_dir}) {
    std::string dst = sub + "/dst";
    write_file(dir / dst, "old");
    bool hard_replaced = false, soft_replaced = false;
    EXPECT_EQ(link_replacing(fd, "src", fd, dst.c_str(), 0, true, -1, &hard_replaced), 0);
    EXPECT_TRUE(hard_replaced);
    EXPECT_EQ(inode_at(fd, dst.c_str()), inode_at(fd, "src"));
    EXPECT_EQ(symlink_replacing("t", fd, dst.c_str(), true, -1, &soft_replaced), 0);
    EXPECT_TRUE(soft_replaced);
    EXPECT_EQ(link_target_at(fd, dst.c_str()), "t");
    // A temporary name left behind would show up here; the listing after the loop makes sure that
    // none was left in the starting directory instead.
    EXPECT_EQ(entries_of(dir / sub), std::vector<std::string>{"dst"});
  }
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{std::string(200, 'd'), "other", "src", "sub"}));
}

// Stands in for getrandom: fills the whole buffer and reports the full length, so the caller sees
// a successful call.
ssize_t zero_random_bytes(void *buffer, size_t length, unsigned int) {
  memset(buffer, 0, length);
  return static_cast<ssize_t>(length);
}

TEST_F(Links, EveryTemporaryNameTaken) {
  // With random values of 0 every attempt names "Cuaaaaaa".
  temporary_name_random_bytes = zero_random_bytes;
  write_file(dir / "Cuaaaaaa", "someone else's");
  write_file(dir / "dst", "old");
  ino_t old_ino = inode_at(fd, "dst");
  // Replacement was asked for, so EEXIST here does not mean that "dst" exists but that no free
  // temporary name was found. The checks below show that neither "dst" nor the file holding the
  // temporary name was touched.
  EXPECT_EQ(link_replacing(fd, "src", fd, "dst", 0, true, -1, nullptr), EEXIST);
  EXPECT_EQ(symlink_replacing("t", fd, "dst", true, -1, nullptr), EEXIST);
  EXPECT_EQ(inode_at(fd, "dst"), old_ino);
  EXPECT_EQ(read_file(dir / "Cuaaaaaa"), "someone else's");
  EXPECT_EQ(entries_of(dir.path()),
            (std::vector<std::string>{"Cuaaaaaa", "dst", "other", "src"}));
}

TEST_F(Links, UnwritableDirectoryLeavesEverythingAsItWas) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  // Scratch directories may be closed to others; the child needs search permission to reach the
  // names at all.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Owned by root: nobody can read the names but create none. The source
  // belongs to nobody, so the hard-link restrictions for other users' files
  // do not decide the outcome.
  ASSERT_EQ(chown((dir / "src").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  write_file(dir / "dst", "old");
  std::vector<std::string> before = entries_of(dir.path());
  ino_t old_ino = inode_at(fd, "dst");
  testing::run_options o;
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  auto r = testing::run_function([&] {
    int hard = link_replacing(fd, "src", fd, "dst", 0, true, -1, nullptr);
    int soft = symlink_replacing("t", fd, "dst", true, -1, nullptr);
    // A free name fails at the first attempt, while the two calls above first meet the existing
    // "dst" and then cannot create the temporary name. The result is EACCES on both paths.
    int fresh = symlink_replacing("t", fd, "fresh", true, -1, nullptr);
    printf("%d %d %d", hard, soft, fresh);
    return 0;
  }, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(EACCES) + " " + std::to_string(EACCES) + " " +
                       std::to_string(EACCES));
  EXPECT_EQ(entries_of(dir.path()), before);
  EXPECT_EQ(inode_at(fd, "dst"), old_ino);
  EXPECT_EQ(read_file(dir / "dst"), "old");
}

// A child that examines the name over and over until the pipe closes, and
// exits with 1 when it ever found the name missing.
pid_t start_watcher(const std::string &name, int *stop_fd) {
  // The pipe carries no data. The parent holds the write end, and closing it is the signal to
  // stop.
  int p[2];
  if (pipe(p) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // While the child kept its own copy of the write end, the parent's close would never be seen
    // as the end of the pipe.
    close(p[1]);
    struct pollfd pfd = {p[0], POLLIN, 0};
    bool missing = false;
    long looks = 0;
    // With a timeout of 0 poll returns 0 at once while the pipe is open and empty, and 1 when the
    // other end is closed, so the loop looks as often as it can.
    while (poll(&pfd, 1, 0) == 0) {
      struct stat st;
      // lstat, because the symbolic links tested have targets that do not exist; following them
      // would report the name as missing.
      if (lstat(name.c_str(), &st) != 0)
        missing = true;
      looks++;
    }
    // Status 2 tells a watcher that never looked from one that found nothing wrong. _exit leaves
    // the test program's exit handlers to the parent.
    _exit(missing ? 1 : looks > 0 ? 0 : 2);
  }
  close(p[0]);
  *stop_fd = p[1];
  return pid;
}

// Closing must come before waiting, or the child would loop forever and the wait would not end.
int finish_watcher(pid_t pid, int stop_fd) {
  close(stop_fd);
  return testing::wait_for_child(pid, "the watcher");
}

TEST_F(Links, ReplacedNameIsNeverMissing) {
  write_file(dir / "dst", "old");
  int stop = -1;
  pid_t watcher = start_watcher(dir / "dst", &stop);
  ASSERT_GT(watcher, 0);
  ino_t src_ino = inode_at(fd, "src");
  ino_t other_ino = inode_at(fd, "other");
  // Collected in one flag, so that a fault in the loops gives one failure and not thousands, and
  // the watcher is still stopped.
  bool inodes_right = true;
  // Alternating the sources gives "dst" a different inode in each round, so a call that did
  // nothing would be noticed.
  for (int i = 0; i < 2000; i++) {
    bool even = i % 2 == 0;
    bool replaced = false;
    if (link_replacing(fd, even ? "src" : "other", fd, "dst", 0, true, -1, &replaced) != 0 ||
        !replaced)
      inodes_right = false;
    if (inode_at(fd, "dst") != (even ? src_ino : other_ino))
      inodes_right = false;
  }
  // The first round replaces the hard link left by the loop above, the later ones replace symbolic
  // links. A new target each time shows that the replacement took place.
  for (int i = 0; i < 2000; i++) {
    std::string target = "target" + std::to_string(i);
    bool replaced = false;
    if (symlink_replacing(target.c_str(), fd, "dst", true, -1, &replaced) != 0 || !replaced ||
        link_target_at(fd, "dst") != target)
      inodes_right = false;
  }
  EXPECT_EQ(finish_watcher(watcher, stop), 0) << "a reader found the name missing";
  EXPECT_TRUE(inodes_right);
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"dst", "other", "src"}));
}

struct hard_link_message_case {
  const char *what;
  // When null, the message builds the source's name from the destination's directory:
  // "top/out/dst" without "dst", followed by "missing", gives "top/out/missing".
  const char *src_name;  // for messages, or null
  const char *src_rel;
  const char *dst_name;
  const char *dst_rel;
  bool existing;
  bool replace;
  bool announce;
  int expected_status;  // make_hard_link's result as an exit status: 0 true, 1 false
  std::string out;
  std::string err;  // after the program-name prefix
};

// The shown names differ from the relative names on purpose, so a message built from the wrong one
// fails. In the last case both names appear in one message and only one needs escaping, which
// would expose a quoting buffer used twice.
const hard_link_message_case message_cases[] = {
    {"new link, silent", "in/src", "src", "out/dst", "dst", false, true, true, 0, "", ""},
    {"replacement announced", "in/src", "src", "out/dst", "dst", true, true, true, 0,
     "removed 'out/dst'\n", ""},
    {"replacement not announced", "in/src", "src", "out/dst", "dst", true, true, false, 0, "",
     ""},
    {"existing without replace", "in/src", "src", "out/dst", "dst", true, false, true, 1, "",
     "cannot create hard link 'out/dst' to 'in/src': File exists\n"},
    {"source shown through the destination's directory", nullptr, "missing", "top/out/dst",
     "dst", false, true, true, 1, "",
     "cannot create hard link 'top/out/dst' to 'top/out/missing': No such file or directory\n"},
    {"names quoted each in its own slot", "it's $x", "missing", "a b", "dst", false, true, true,
     1, "", "cannot create hard link 'a b' to 'it'\\''s $x': No such file or directory\n"},
};

class HardLinkMessages : public Links,
                         public ::testing::WithParamInterface<hard_link_message_case> {};

TEST_P(HardLinkMessages, ResultAndOutput) {
  const hard_link_message_case &c = GetParam();
  if (c.existing)
    write_file(dir / "dst", "old");
  // Run in a child to capture its output; the links it makes stay in the scratch directory and are
  // examined afterwards.
  auto r = testing::run_function([&] {
    return make_hard_link(c.src_name, fd, c.src_rel, c.dst_name, fd, c.dst_rel, c.replace,
                          c.announce, false)
               ? 0
               : 1;
  });
  EXPECT_EQ(r.status, c.expected_status);
  EXPECT_EQ(r.out, c.out);
  // Silence has to be complete, so the program prefix is expected only together with a message.
  EXPECT_EQ(r.err, c.err.empty() ? "" : program_prefix() + c.err);
  if (c.expected_status == 0) {
    EXPECT_EQ(inode_at(fd, "dst"), inode_at(fd, "src"));
  }
  std::vector<std::string> expected = {"other", "src"};
  if (c.existing || c.expected_status == 0)
    expected.insert(expected.begin(), "dst");
  EXPECT_EQ(entries_of(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HardLinkMessages, ::testing::ValuesIn(message_cases),
                         testing::described_by(&hard_link_message_case::what));

// rename does nothing and reports success when both names are links of the same file, so here the
// temporary name does not vanish by itself and has to be removed separately.
TEST_F(Links, ReplacingALinkOfTheSourceItselfIsAnnouncedAndLeavesNoTemporaryName) {
  ASSERT_EQ(linkat(fd, "src", fd, "dst", 0), 0);
  auto r = testing::run_function([&] {
    return make_hard_link("src", fd, "src", "dst", fd, "dst", true, true, false) ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'dst'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(inode_at(fd, "dst"), inode_at(fd, "src"));
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"dst", "other", "src"}));
}

// The last argument decides whether the source is followed: "a" becomes a link of the file, "b" a
// second name of the symbolic link.
TEST_F(Links, HardLinkFollowsOnlyWhenAsked) {
  ASSERT_EQ(symlinkat("src", fd, "sym"), 0);
  EXPECT_TRUE(make_hard_link("sym", fd, "sym", "a", fd, "a", false, false, true));
  EXPECT_EQ(inode_at(fd, "a"), inode_at(fd, "src"));
  EXPECT_TRUE(make_hard_link("sym", fd, "sym", "b", fd, "b", false, false, false));
  EXPECT_EQ(inode_at(fd, "b"), inode_at(fd, "sym"));
}

}
}
