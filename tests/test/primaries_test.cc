/*
 * Checks the file, string and terminal primaries, mostly by running the built program and
 * comparing its exit status and standard error. FileFixture fills a scratch directory before each
 * of its tests and makes it the program's working directory, so the words can be plain relative
 * names. Its expect method serves cases that print nothing; cases with a diagnostic call
 * expect_run directly. Where a run needs a terminal as input or differing real and effective IDs,
 * a child process arranges that and then calls execve. Two operator functions are also called
 * directly, and the permission tests are skipped without root.
 */
#include "src/test/primaries.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/test/parser_state.h"
#include "tests/support/argv.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"
#include "tests/test/run_test_program.h"

namespace kestrel {
namespace {

using testing::expect_run;
using testing::run_options;
using testing::temp_dir;

// utimensat takes the access time first and the modification time second. With AT_SYMLINK_NOFOLLOW
// a symbolic link would get the times itself, not its target. A failed assertion returns only from
// this helper, so the calling test carries on.
void set_times(const std::string &path, timespec atime, timespec mtime) {
  timespec times[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One of every kind of file the unary tests tell apart, in a scratch
// directory that is also the program's working directory.
class FileFixture : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_file(dir / "file", "data");
    testing::write_file(dir / "empty", "");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    // Link targets are resolved relative to the directory holding the link, so the bare name
    // "file" works whatever the test process's own working directory is.
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("dir", (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    make_socket(dir / "socket");
    testing::write_file(dir / "setuid", "", 04755);
    testing::write_file(dir / "setgid", "", 02755);
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 01777), 0);
    // mkdir applies the umask to its mode, so a umask of 022 would leave 0755 permissions; chmod
    // then sets exactly 01777, sticky bit included.
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    testing::write_file(dir / "script", "", 0755);
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "hardlink").c_str()), 0);
    here.cwd = dir.path();
  }

  // Binding a Unix socket to a path creates the socket file, and closing the descriptor does not
  // remove it. The file therefore stays for -S to find, although nobody listens on it.
  void make_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is strict because the terminating zero byte must fit too: the copy below
    // takes path.size() + 1 bytes. A very long temporary directory name fails here instead of
    // overrunning the array.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
  }

  // Fits only statuses 0 and 1, since it also demands an empty standard error; an expected status
  // of 2 needs its message checked through expect_run.
  void expect(const std::vector<std::string> &words, int status) {
    expect_run(words, {status, ""}, "C", here);
  }

  temp_dir dir;
  run_options here;
};

TEST_F(FileFixture, UnaryTestsTellKindsOfFileApart) {
  // For each operator, names in yes must give status 0 and names in no status 1. Apart from -h and
  // -L, the operators follow links: "dangling" fails -e but passes -h, and "link" passes -s
  // because its target holds four bytes.
  struct {
    const char *op;
    std::vector<const char *> yes, no;
  } cases[] = {
      {"-e", {"file", "empty", "dir", "link", "fifo", "socket", "/dev/null"}, {"missing", "dangling", ""}},
      {"-f", {"file", "empty", "link", "hardlink"}, {"dir", "fifo", "socket", "dangling", "/dev/null", "missing"}},
      {"-d", {"dir", "dirlink", "sticky", "/"}, {"file", "link", "missing"}},
      {"-h", {"link", "dangling", "dirlink"}, {"file", "dir", "missing"}},
      {"-L", {"link", "dangling"}, {"file", "hardlink", "missing"}},
      {"-p", {"fifo"}, {"file", "socket", "missing"}},
      {"-S", {"socket"}, {"fifo", "file", "missing"}},
      {"-c", {"/dev/null"}, {"file", "dir", "fifo", "missing"}},
      {"-s", {"file", "link"}, {"empty", "missing", "dangling"}},
      {"-u", {"setuid"}, {"setgid", "file", "missing"}},
      {"-g", {"setgid"}, {"setuid", "file", "missing"}},
      {"-k", {"sticky"}, {"dir", "file", "missing"}},
  };
  for (const auto &c : cases) {
    for (const char *name : c.yes)
      expect({c.op, name}, 0);
    for (const char *name : c.no)
      expect({c.op, name}, 1);
  }
}

TEST_F(FileFixture, BlockSpecial) {
  std::string device = dir / "block";
  // Creating a device node needs privilege, so an unprivileged run falls back to an existing block
  // device and skips if there is none. The node is only examined by file type, never opened.
  if (mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) {
    device = "/dev/loop0";
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
      GTEST_SKIP() << "no block device to test with";
  }
  expect({"-b", device}, 0);
  expect({"-c", device}, 1);
  expect({"-b", "/dev/null"}, 1);
  expect({"-b", "file"}, 1);
}

TEST_F(FileFixture, ModificationAfterAccessToTheNanosecond) {
  // The test is strict: equal times give 1. In the fourth row the nanoseconds alone would say the
  // opposite, 999999999 against 0, but second 99 comes before 100, so the file counts as modified
  // after access.
  struct {
    timespec atime, mtime;
    int status;
  } cases[] = {
      {{100, 5}, {100, 6}, 0},
      {{100, 6}, {100, 5}, 1},
      {{100, 5}, {100, 5}, 1},
      {{99, 999999999}, {100, 0}, 0},
      {{101, 0}, {100, 999999999}, 1},  // seconds decide first
  };
  for (const auto &c : cases) {
    set_times(dir / "file", c.atime, c.mtime);
    expect({"-N", "file"}, c.status);
  }
  expect({"-N", "missing"}, 1);
}

TEST_F(FileFixture, NewlyWrittenFileIsModifiedSinceRead) {
  // Starting with equal times makes -N false. The append then moves only the modification time to
  // the present and leaves the access time at 1000, so the result turns true without reading the
  // file.
  set_times(dir / "file", {1000, 0}, {1000, 0});
  int fd = open((dir / "file").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  expect({"-N", "file"}, 0);
}

TEST_F(FileFixture, NewerAndOlderCompareModificationTimes) {
  testing::write_file(dir / "old", "");
  testing::write_file(dir / "new", "");
  testing::write_file(dir / "twin", "");
  // UTIME_OMIT leaves the access time alone, since only modification times matter here. "old" and
  // "new" differ by a single nanosecond, 499 against 500, while "twin" equals "new" and so is
  // neither newer nor older.
  set_times(dir / "old", {0, UTIME_OMIT}, {1000, 499});
  set_times(dir / "new", {0, UTIME_OMIT}, {1000, 500});
  set_times(dir / "twin", {0, UTIME_OMIT}, {1000, 500});
  // A missing file counts as older than an existing one: "new -nt missing" and "missing -ot new"
  // are both true. When both are missing, neither comparison holds.
  struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{"new", "-nt", "old"}, 0},
      {{"old", "-nt", "new"}, 1},
      {{"new", "-nt", "twin"}, 1},
      {{"old", "-ot", "new"}, 0},
      {{"new", "-ot", "old"}, 1},
      {{"new", "-ot", "twin"}, 1},
      {{"new", "-nt", "missing"}, 0},
      {{"missing", "-nt", "new"}, 1},
      {{"missing", "-nt", "other"}, 1},
      {{"missing", "-ot", "new"}, 0},
      {{"new", "-ot", "missing"}, 1},
      {{"missing", "-ot", "other"}, 1},
  };
  for (const auto &c : cases)
    expect(c.words, c.status);

  // Seconds decide before nanoseconds.
  set_times(dir / "old", {0, UTIME_OMIT}, {999, 999999999});
  // Comparing nanoseconds first would reverse these results, as 999999999 is greater than 0
  // although second 999 is before second 1000.
  set_times(dir / "new", {0, UTIME_OMIT}, {1000, 0});
  expect({"new", "-nt", "old"}, 0);
  expect({"old", "-ot", "new"}, 0);
}

// Hard links and followed symbolic links reach the same file, so they match. A name that cannot be
// resolved matches nothing, not even itself, which is why the "missing" and "dangling" pairs give
// 1.
TEST_F(FileFixture, SameFile) {
  expect({"file", "-ef", "hardlink"}, 0);
  expect({"file", "-ef", "link"}, 0);
  expect({"file", "-ef", "file"}, 0);
  expect({"file", "-ef", "empty"}, 1);
  expect({"missing", "-ef", "missing"}, 1);
  expect({"file", "-ef", "missing"}, 1);
  expect({"dangling", "-ef", "dangling"}, 1);
}

TEST_F(FileFixture, LengthMarkersAreRefusedByFileComparisons) {
  expect_run({"-l", "abc", "-nt", "x"}, {2, "test: -nt does not accept -l\n"}, "C", here);
  expect_run({"x", "-nt", "-l", "y"}, {2, "test: -nt does not accept -l\n"}, "C", here);
  expect_run({"x", "-ot", "-l", "y"}, {2, "test: -ot does not accept -l\n"}, "C", here);
  expect_run({"-l", "x", "-ef", "y"}, {2, "test: -ef does not accept -l\n"}, "C", here);
  // With no word after it, "-l" is a file name.
  testing::write_file(dir / "-l", "");
  // The file "-l" must exist for these two results: a missing file is older than it, and it is
  // newer than a missing file. Were "-l" taken as a marker, there would be no operand left for the
  // comparison.
  expect({"missing", "-ot", "-l"}, 0);
  expect({"-l", "-nt", "missing"}, 0);
}

TEST(Primaries, StringTests) {
  // String comparisons drop a length marker and compare the word itself: "-l abc = abc" is true,
  // which it would not be if the length 3 were compared with "abc". In "-l = -l" both words are
  // ordinary operands, because the three words leave nothing for a marker to apply to.
  struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{"x", "=", "x"}, 0},  {{"x", "==", "x"}, 0}, {{"x", "!=", "x"}, 1},
      {{"x", "=", "y"}, 1},  {{"x", "!=", "y"}, 0}, {{"", "=", ""}, 0},
      {{"a", "=", "ab"}, 1}, {{"-n", ""}, 1},       {{"-n", "x"}, 0},
      {{"-z", ""}, 0},       {{"-z", "x"}, 1},      {{"-n", "-n"}, 0},
      {{"-l", "abc", "=", "abc"}, 0},
      {{"-l", "abc", "=", "-l"}, 1},
      {{"abc", "=", "-l", "abc"}, 0},
      {{"-l", "abc", "!=", "-l", "abc"}, 1},
      {{"abc", "=", "-l"}, 1},  // no word after the marker: "-l" is the operand
      {{"-l", "=", "-l"}, 0},
  };
  for (const auto &c : cases)
    expect_run(c.words, {c.status, ""});
}

TEST(Primaries, UnaryOperatorErrors) {
  expect_run({"-q", "x"}, {2, "test: '-q': unary operator expected\n"});
  expect_run({"-Q", "x"}, {2, "test: '-Q': unary operator expected\n"});
  // The operator is checked before its operand.
  expect_run({"x", "-a", "-q"}, {2, "test: '-q': unary operator expected\n"});
  // Here -f is a known operator, so the complaint is about its absent operand. The unknown -q
  // above, in the same position, is reported as an operator instead.
  expect_run({"x", "-a", "-f"}, {2, "test: missing argument after '-f'\n"});
  expect_run({"-q", "x"},
             {2, testing::in_locale("test: %Q-q%q: unary operator expected\n", "C.UTF-8")}, "C.UTF-8");
}

TEST(Primaries, TerminalDescriptors) {
  // Standard output is a pipe here.
  expect_run({"-t", "1"}, {1, ""});
  // A well-formed integer that cannot be a descriptor is simply false, whether negative, one past
  // the largest 32-bit int (2147483648), or too long for 64 bits. Only text that is no integer,
  // including the empty string, gives status 2.
  expect_run({"-t", "-1"}, {1, ""});
  expect_run({"-t", "99999999999"}, {1, ""});
  expect_run({"-t", "2147483648"}, {1, ""});
  expect_run({"-t", "99999999999999999999999"}, {1, ""});
  expect_run({"-t", "x"}, {2, "test: invalid integer 'x'\n"});
  expect_run({"-t", ""}, {2, "test: invalid integer ''\n"});
  expect_run({"-t"}, {0, ""});  // a lone word
}

TEST(Primaries, TerminalOnStandardInput) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0)
    GTEST_SKIP() << "no pseudo-terminals here";
  // The slave side can be opened only after grantpt and unlockpt. ptsname returns a buffer that
  // later calls may overwrite, so the name is copied into a string before use.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  std::string program = testing::bin_path("test");
  const std::vector<std::string> env = {"LC_ALL=C"};
  std::vector<char *> envp = testing::null_terminated(env);
  // Surrounding blanks, a plus sign and leading zeros are all accepted as descriptor 0.
  for (const char *word : {"0", " +0 ", "00"}) {
    std::vector<std::string> words = {"-t", word};
    std::vector<char *> argv = testing::argv_of("test", words);
    testing::run_result r = testing::run_function([&] {
      // O_NOCTTY keeps the terminal from becoming the child's controlling terminal. dup2 puts it
      // on descriptor 0, which survives execve, so the program sees a terminal as its standard
      // input.
      int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || dup2(fd, 0) < 0)
        return testing::child_failure("cannot open %s as standard input: %s", slave.c_str(),
                                      strerror(errno));
      execve(program.c_str(), argv.data(), envp.data());
      return testing::child_failure("cannot execute %s: %s", program.c_str(), strerror(errno));
    });
    EXPECT_EQ(r.status, 0) << "[" << word << "] " << r.err;
    EXPECT_EQ(r.err, "");
  }
  // The master stays open until every run is over, because closing it hangs up the slave side that
  // the children use.
  close(master);
}

TEST_F(FileFixture, AccessAndOwnershipAsRoot) {
  SKIP_UNLESS_ROOT();
  testing::write_file(dir / "locked", "", 0000);
  testing::write_file(dir / "plain", "", 0644);
  // Giving "file" to nobody provides the negative case for -O and -G, while "plain" keeps root's
  // ownership for the positive one.
  ASSERT_EQ(chown((dir / "file").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  expect({"-r", "locked"}, 0);  // root reads and writes anything
  expect({"-w", "locked"}, 0);
  expect({"-x", "plain"}, 1);  // but executes only what has an execute bit
  expect({"-x", "script"}, 0);
  expect({"-x", "dir"}, 0);
  expect({"-r", "missing"}, 1);
  expect({"-O", "plain"}, 0);
  expect({"-G", "plain"}, 0);
  expect({"-O", "file"}, 1);
  expect({"-G", "file"}, 1);
  expect({"-O", "missing"}, 1);
  expect({"-G", "missing"}, 1);
}

TEST_F(FileFixture, AccessAndOwnershipAsNobody) {
  SKIP_UNLESS_ROOT();
  // The directory is handed over so that nobody can work inside it. The files are written
  // afterwards and belong to root until "mine" is given away below.
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::write_file(dir / "private", "", 0600);  // root's
  testing::write_file(dir / "public", "", 0644);   // root's
  testing::write_file(dir / "mine", "", 0600);
  testing::write_file(dir / "runnable", "", 0755);
  ASSERT_EQ(chown((dir / "mine").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  // Copying here keeps the working directory, and only the IDs change. Mode bits now decide:
  // "private" at 0600 refuses reading and writing, yet -e still succeeds, since existence needs
  // search permission on the directory and none on the file.
  run_options nobody = here;
  nobody.uid = testing::nobody_uid;
  nobody.gid = testing::nobody_gid;
  struct {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{"-r", "private"}, 1}, {{"-w", "private"}, 1}, {{"-r", "public"}, 0},
      {{"-w", "public"}, 1},  {{"-r", "mine"}, 0},    {{"-w", "mine"}, 0},
      {{"-x", "mine"}, 1},    {{"-x", "runnable"}, 0}, {{"-x", "public"}, 1},
      {{"-O", "mine"}, 0},    {{"-G", "mine"}, 0},    {{"-O", "public"}, 1},
      {{"-G", "public"}, 1},  {{"-e", "private"}, 0},
  };
  for (const auto &c : cases)
    expect_run(c.words, {c.status, ""}, "C", nobody);
}

TEST_F(FileFixture, AccessAndOwnershipUseTheEffectiveIds) {
  SKIP_UNLESS_ROOT();
  testing::write_file(dir / "private", "", 0600);  // root's
  std::string program = testing::bin_path("test");
  std::string cwd = dir.path();
  // Real IDs nobody, effective IDs root: root's file is readable, writable
  // and owned by the effective user and group, but not by the real ones.
  for (const char *op : {"-r", "-w", "-O", "-G"}) {
    testing::run_result r = testing::run_function([&] {
      // Only the real IDs become nobody; the effective ones stay 0 and are kept across execve. A
      // check by real IDs, as access() makes, would refuse this 0600 file of root's, so status 0
      // shows that the effective IDs are used.
      if (chdir(cwd.c_str()) != 0 || setregid(testing::nobody_gid, 0) != 0 ||
          setreuid(testing::nobody_uid, 0) != 0)
        return testing::child_failure("cannot enter %s as the real user nobody: %s",
                                      cwd.c_str(), strerror(errno));
      char *argv[] = {const_cast<char *>("test"), const_cast<char *>(op),
                      const_cast<char *>("private"), nullptr};
      char *envp[] = {const_cast<char *>("LC_ALL=C"), nullptr};
      execve(program.c_str(), argv, envp);
      return testing::child_failure("cannot execute %s: %s", program.c_str(), strerror(errno));
    });
    EXPECT_EQ(r.status, 0) << op << " " << r.err;
  }
}

TEST(Primaries, BinaryOperatorWords) {
  for (const char *w : {"=", "==", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"})
    EXPECT_TRUE(is_binary_operator_word(w)) << w;
  // Near misses must fail: shortened ("-g"), lengthened ("-nte", "-gtx") and reversed ("-et",
  // "=!") forms. The connectives -a and -o and the marker -l are not binary operators here either.
  for (const char *w : {"", "-l", "-a", "-o", "!", "===", "=!", "!==", "-n", "-e", "-nte", "-g",
                        "-gtx", "-et", "-oe", "-f", "eq", "<", ">"})
    EXPECT_FALSE(is_binary_operator_word(w)) << w;
  // A null pointer gives false, so a caller may ask about the slot after the last word without
  // checking it first.
  EXPECT_FALSE(is_binary_operator_word(nullptr));
}

TEST(Primaries, UnknownBinaryOperatorIsRefused) {
  // The call must end the process, so it runs in a child; if it returned, the child would give 0
  // and the status check would fail. The vector holds four words counting "test", and index 1 is
  // "a", the left operand.
  testing::run_result r = testing::run_function([] {
    std::vector<std::string> words = {"a", "-zz", "b"};
    std::vector<char *> argv = testing::argv_of("test", words);
    parser_state parser{argv.data(), 4, 1};
    binary_operator(parser, false);
    return 0;
  });
  EXPECT_EQ(r.status, 2);
  // Everything up to the first ": " is cut off, so the comparison does not depend on which program
  // name this process puts before its messages.
  EXPECT_EQ(r.err.substr(r.err.find(": ") + 2), "'-zz': unknown binary operator\n");
}

}
}
