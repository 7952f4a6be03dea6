#include "lib/savewd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/make_directory_path.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

// Device and inode of a directory, to tell where the process is.
struct dir_id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const dir_id &) const = default;
};

dir_id id_of(const std::string &name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0)
    return {};
  return {st.st_dev, st.st_ino};
}

dir_id cwd_id() { return id_of("."); }

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Starts every test in a scratch directory and puts the process back where it
// was afterwards.
class SavewdTest : public ::testing::Test {
protected:
  void SetUp() override {
    start_ = open(".", O_PATH | O_CLOEXEC);
    ASSERT_GE(start_, 0);
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(start_), 0);
    close(start_);
  }
  temp_dir dir;
  int start_ = -1;
};

TEST_F(SavewdTest, ChdirRecordsAndRestoreReturns) {
  savewd wd;
  savewd_start(&wd);
  EXPECT_EQ(wd.state, wd_initial);
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  ASSERT_EQ(savewd_chdir(&wd, "a", 0, nullptr), 0);
  EXPECT_EQ(wd.state, wd_moved);
  EXPECT_EQ(cwd_id(), id_of(dir / "a"));
  int saved = wd.val.fd;
  EXPECT_GT(saved, 2);

  ASSERT_EQ(savewd_chdir(&wd, "b", chdir_no_follow, nullptr), 0);
  EXPECT_EQ(cwd_id(), id_of(dir / "a/b"));
  EXPECT_EQ(wd.val.fd, saved);

  EXPECT_EQ(savewd_restore(&wd, 7), 0);
  EXPECT_EQ(wd.state, wd_saved);
  EXPECT_EQ(cwd_id(), id_of(dir.path()));
  EXPECT_EQ(savewd_error_code(&wd), 0);

  savewd_finish(&wd);
  EXPECT_EQ(wd.state, wd_final);
  EXPECT_FALSE(fd_is_open(saved));

  // Once finished, changes of directory are no longer recorded.
  ASSERT_EQ(savewd_chdir(&wd, "a", 0, nullptr), 0);
  EXPECT_EQ(wd.state, wd_final);
  EXPECT_EQ(cwd_id(), id_of(dir / "a"));
}

TEST_F(SavewdTest, NoFollowRefusesSymbolicLink) {
  ASSERT_EQ(symlink("a", "link"), 0);
  savewd wd;
  savewd_start(&wd);
  EXPECT_EQ(savewd_chdir(&wd, "link", chdir_no_follow, nullptr), -1);
  EXPECT_TRUE(errno == ENOTDIR || errno == ELOOP) << strerror(errno);
  // The failed open comes before anything is saved or changed.
  EXPECT_EQ(wd.state, wd_initial);
  EXPECT_EQ(cwd_id(), id_of(dir.path()));

  // Without the option the link is followed.
  ASSERT_EQ(savewd_chdir(&wd, "link", 0, nullptr), 0);
  EXPECT_EQ(cwd_id(), id_of(dir / "a"));
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  savewd_finish(&wd);
}

TEST_F(SavewdTest, OpenResultArray) {
  savewd wd;
  savewd_start(&wd);

  // Skip-if-open hands the descriptor over and neither saves nor moves.
  int result[2] = {-7, -7};
  ASSERT_EQ(savewd_chdir(&wd, "a", chdir_skip_if_open | chdir_no_follow, result), 0);
  EXPECT_EQ(wd.state, wd_initial);
  EXPECT_EQ(cwd_id(), id_of(dir.path()));
  ASSERT_GT(result[0], 2);
  struct stat st;
  ASSERT_EQ(fstat(result[0], &st), 0);
  EXPECT_EQ((dir_id{st.st_dev, st.st_ino}), id_of(dir / "a"));
  close(result[0]);

  // Without skip-if-open the directory is entered and the descriptor still
  // belongs to the caller.
  ASSERT_EQ(savewd_chdir(&wd, "a", 0, result), 0);
  EXPECT_EQ(wd.state, wd_moved);
  EXPECT_EQ(cwd_id(), id_of(dir / "a"));
  EXPECT_TRUE(fd_is_open(result[0]));
  close(result[0]);

  EXPECT_EQ(savewd_chdir(&wd, "missing", 0, result), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(result[0], -1);
  EXPECT_EQ(result[1], ENOENT);
  EXPECT_EQ(cwd_id(), id_of(dir / "a"));

  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  EXPECT_EQ(cwd_id(), id_of(dir.path()));
  savewd_finish(&wd);
}

// When "." cannot be opened for another reason than permission, directory
// changes still happen but the start is lost for good.
TEST_F(SavewdTest, UnopenableStartIsPermanentError) {
  testing::run_options in_dir;
  in_dir.cwd = dir.path();
  testing::run_result r = testing::run_function([] {
    // Every descriptor number is taken: the open of "." fails with EMFILE.
    struct rlimit old_lim, lim;
    if (getrlimit(RLIMIT_NOFILE, &old_lim) != 0)
      return testing::child_failure("getrlimit: %s", strerror(errno));
    lim = {3, old_lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return testing::child_failure("setrlimit: %s", strerror(errno));
    savewd wd;
    savewd_start(&wd);
    int chdir_result = savewd_chdir(&wd, "a", 0, nullptr);
    // The sanitizers' run-time needs descriptors of its own.
    setrlimit(RLIMIT_NOFILE, &old_lim);
    if (chdir_result != 0)
      return testing::child_failure("savewd_chdir into a failed: %s", strerror(errno));
    if (wd.state != wd_error || savewd_error_code(&wd) != EMFILE)
      return testing::child_failure("the start was not lost with EMFILE");
    if (savewd_restore(&wd, 0) != -1 || errno != EMFILE)
      return testing::child_failure("savewd_restore did not fail with EMFILE: %s", strerror(errno));
    if (access("b", F_OK) != 0)  // still inside a
      return testing::child_failure("the process is not inside a");
    savewd_finish(&wd);
    return wd.state == wd_final && savewd_error_code(&wd) == 0
               ? 0
               : testing::child_failure("savewd_finish did not leave the final state");
  }, in_dir);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A failed restore closes the descriptor and turns into the error state.
TEST_F(SavewdTest, RestoreFailureBecomesError) {
  savewd wd;
  savewd_start(&wd);
  ASSERT_EQ(savewd_chdir(&wd, "a", 0, nullptr), 0);
  // Swap in a descriptor that fchdir refuses.
  int not_dir = open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(not_dir, 0);
  close(wd.val.fd);
  wd.val.fd = not_dir;
  EXPECT_EQ(savewd_restore(&wd, 0), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(wd.state, wd_error);
  EXPECT_EQ(savewd_error_code(&wd), ENOTDIR);
  EXPECT_FALSE(fd_is_open(not_dir));
  EXPECT_EQ(savewd_restore(&wd, 0), -1);
  EXPECT_EQ(errno, ENOTDIR);
  savewd_finish(&wd);
}

// What each action saw.
struct visit {
  std::string name;
  int state;
  dir_id cwd;
  pid_t pid;
};

struct apply_log {
  std::vector<visit> visits;
  std::vector<int> statuses;  // returned by the actions, by call order
};

int recording_action(char *name, savewd *wd, void *data) {
  auto *log = static_cast<apply_log *>(data);
  int status = log->statuses[log->visits.size()];
  log->visits.push_back({name, wd->state, cwd_id(), getpid()});
  // Work relative to the name's own directory, as a directory maker would.
  std::string parent(name);
  parent.resize(parent.rfind('/'));
  if (savewd_chdir(wd, parent.c_str(), 0, nullptr) != 0)
    return 99;
  return status;
}

TEST_F(SavewdTest, ApplyRestoresBeforeEachRelativeName) {
  std::string abs = dir / "a/b/y";
  std::vector<std::string> text = {"a/x", abs, "a/b/z", "a/w"};
  std::vector<char *> names;
  for (auto &t : text)
    names.push_back(t.data());

  apply_log log;
  log.statuses = {0, 2, 1, 0};
  EXPECT_EQ(savewd_apply_to_names(names.size(), names.data(), recording_action, &log), 2);

  dir_id start = id_of(dir.path());
  ASSERT_EQ(log.visits.size(), 4u);
  // The first name starts from the start, with nothing saved yet.
  EXPECT_EQ(log.visits[0].state, wd_initial);
  EXPECT_EQ(log.visits[0].cwd, start);
  // An absolute name follows without a restore.
  EXPECT_EQ(log.visits[1].state, wd_moved);
  EXPECT_EQ(log.visits[1].cwd, id_of(dir / "a"));
  // Back at the start before the next relative name.
  EXPECT_EQ(log.visits[2].state, wd_saved);
  EXPECT_EQ(log.visits[2].cwd, start);
  // The last relative name needs nothing afterwards: the record is finished.
  EXPECT_EQ(log.visits[3].state, wd_final);
  EXPECT_EQ(log.visits[3].cwd, start);
  for (const visit &v : log.visits)
    EXPECT_EQ(v.pid, getpid());
}

TEST_F(SavewdTest, ApplyWithoutRelativeNamesFinishesFirst) {
  std::string a = dir / "a/x", b = dir / "a/b/y";
  char *names[] = {a.data(), b.data()};
  apply_log log;
  log.statuses = {3, 0};
  EXPECT_EQ(savewd_apply_to_names(2, names, recording_action, &log), 3);
  ASSERT_EQ(log.visits.size(), 2u);
  EXPECT_EQ(log.visits[0].state, wd_final);
  EXPECT_EQ(log.visits[1].state, wd_final);
  EXPECT_EQ(savewd_apply_to_names(0, names, recording_action, &log), 0);
}

// Programming errors end the process with an assertion naming this unit and
// the operation.
TEST_F(SavewdTest, MisuseFailsAssertion) {
  struct misuse_case {
    void (*misuse)();
    const char *operation;
  } cases[] = {
      {[] {
         savewd wd;
         savewd_start(&wd);
         savewd_finish(&wd);
         savewd_finish(&wd);
       },
       "savewd_finish"},
      {[] {
         savewd wd;
         savewd_start(&wd);
         savewd_finish(&wd);
         savewd_restore(&wd, 0);
       },
       "savewd_restore"},
      {[] {
         savewd wd;
         wd.state = 6;
         savewd_save(&wd);
       },
       "savewd_save"},
      {[] {
         savewd wd;
         wd.state = wd_forking;
         wd.val.child = 12345;
         savewd_finish(&wd);
       },
       "savewd_finish"},
  };
  for (const misuse_case &c : cases) {
    testing::run_result r = testing::run_function([&] {
      c.misuse();
      return 0;
    });
    EXPECT_EQ(r.status, 128 + SIGABRT) << c.operation;
    EXPECT_NE(r.err.find("lib/savewd.cc:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(c.operation) + ": Assertion"), std::string::npos) << r.err;
  }
}

int make_ancestor_0755(const char *, const char *component, void *) {
  return mkdir(component, 0755);
}

// What install -d -m 600 does with one operand.
int make_private_directory(char *name, savewd *wd, void *) {
  return make_directory_path(name, wd, make_ancestor_0755, nullptr, 0600, nullptr, 07777,
                             static_cast<uid_t>(-1), static_cast<gid_t>(-1), false)
             ? 0
             : 1;
}

// The operand x/.. sets the mode 0600 on the start itself, so an
// unprivileged user can no longer return there once the absolute operand has
// moved elsewhere. The failed return is a failure, and the relative operand
// after it is refused rather than made wherever the process happens to be.
TEST_F(SavewdTest, LostStartFailsAndKeepsLaterRelativeNamesAway) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  for (const char *d : {"start", "abs"}) {
    ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / d).c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  }
  testing::run_options o;
  o.cwd = dir / "start";
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  std::string abs = dir / "abs/y";
  testing::run_result r = testing::run_function([&] {
    char first[] = "x/..", last[] = "c";
    char *names[] = {first, abs.data(), last};
    return savewd_apply_to_names(3, names, make_private_directory, nullptr);
  }, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, std::string(program_invocation_short_name) +
                       ": cannot create directory 'c': Permission denied\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "start").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "x/.. did not reach the start";
  EXPECT_EQ(stat((dir / "abs/y").c_str(), &st), 0) << "the absolute name was not made";
  for (const char *wrong : {"start/c", "start/x/c", "abs/c", "abs/y/c", "c"})
    EXPECT_NE(lstat((dir / wrong).c_str(), &st), 0) << wrong << " was made";
}

// The worker-child path: the child starts in "locked", a directory it may
// not search, so "." cannot be opened even with O_PATH (search permission
// alone would be enough to open it). As root the child runs as nobody, whom
// the root-owned "locked" shuts out; as an ordinary user it runs as itself
// and takes the search bit of "locked" away once inside.
class SavewdForkTest : public SavewdTest {
protected:
  void SetUp() override {
    SavewdTest::SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
    if (testing::running_as_root()) {
      dir.hand_to(testing::nobody_uid, testing::nobody_gid);
      ASSERT_EQ(chown((dir / "a").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
    }
  }
  // Runs body in a child whose start is "locked", as described above.
  testing::run_result run_locked_out(const std::function<int()> &body) const {
    testing::run_options o;
    o.cwd = dir / "locked";
    const bool root = testing::running_as_root();
    if (root) {
      o.uid = testing::nobody_uid;
      o.gid = testing::nobody_gid;
    }
    return testing::run_function([&]() -> int {
      if (!root && chmod(".", 0) != 0)
        return testing::child_failure("chmod of the start directory: %s", strerror(errno));
      int probe = open(".", O_PATH | O_CLOEXEC);
      if (probe >= 0) {
        close(probe);
        return testing::child_failure("the start directory can still be opened");
      }
      return body();
    }, o);
  }
};

struct fork_log {
  std::string abs_dir;  // where the child works
  int child_status;
  int signal;  // raised by the child, or 0
  std::vector<std::string> seen;
};

// For the absolute name: enter it and leave a mark naming the process.
int forking_action(char *name, savewd *wd, void *data) {
  auto *log = static_cast<fork_log *>(data);
  if (name[0] != '/') {
    log->seen.push_back(std::string(name) + " state " + std::to_string(wd->state));
    return 1;
  }
  int r = savewd_chdir(wd, log->abs_dir.c_str(), 0, nullptr);
  if (r == -2) {
    log->seen.push_back("parent skipped");
    return 0;
  }
  if (r != 0 || wd->state != wd_forking || wd->val.child != 0)
    return 50;
  // Output of the child reaches the same standard output once.
  printf("child %d working\n", static_cast<int>(getpid()));
  FILE *mark = fopen("mark", "w");
  if (!mark)
    return 51;
  fprintf(mark, "%d", static_cast<int>(getpid()));
  fclose(mark);
  if (log->signal)
    raise(log->signal);
  return log->child_status;
}

TEST_F(SavewdForkTest, ChildDoesWorkAndParentTakesOverStatus) {
  testing::run_result r = run_locked_out([&] {
    fork_log log{dir / "a", 3, 0, {}};
    std::string abs = dir / "a/x";
    char rel[] = "rel/y";
    char *names[] = {abs.data(), rel};
    printf("before\n");  // pending in the buffer when the child starts
    int status = savewd_apply_to_names(2, names, forking_action, &log);
    std::string mark = testing::read_file(dir / "a/mark");
    for (auto &s : log.seen)
      printf("%s\n", s.c_str());
    printf("status %d, mark by other process %d\n", status,
           !mark.empty() && std::stoi(mark) != getpid());
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The parent skipped the work, the child did it with its own output, the
  // relative name ran in the parent on the finished record, and the child's 3
  // beat the relative name's 1.
  std::string child_line = r.out.substr(7, r.out.find('\n', 7) + 1 - 7);
  EXPECT_EQ(r.out, "before\n" + child_line + "parent skipped\nrel/y state 5\n"
                   "status 3, mark by other process 1\n");
  EXPECT_EQ(child_line.rfind("child ", 0), 0u) << r.out;
}

TEST_F(SavewdForkTest, ParentDiesOfChildsSignal) {
  testing::run_result r = run_locked_out([&] {
    fork_log log{dir / "a", 0, SIGUSR1, {}};
    std::string abs = dir / "a/x";
    char rel[] = "rel/y";
    char *names[] = {abs.data(), rel};
    savewd_apply_to_names(2, names, forking_action, &log);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGUSR1);
}

// A parent that ignores the signal survives it, but the child's work was cut
// short all the same: that is no success.
TEST_F(SavewdForkTest, ChildKilledBySignalParentIgnoresIsFailure) {
  testing::run_result r = run_locked_out([&] {
    signal(SIGUSR1, SIG_IGN);
    savewd wd;
    savewd_start(&wd);
    std::string a = dir / "a";
    int c = savewd_chdir(&wd, a.c_str(), 0, nullptr);
    if (c == 0) {
      signal(SIGUSR1, SIG_DFL);
      raise(SIGUSR1);
      return testing::child_failure("the worker survived its signal");
    }
    if (c != -2)
      return testing::child_failure("savewd_chdir did not fork a worker: %s", strerror(errno));
    int status = savewd_restore(&wd, 0);
    savewd_finish(&wd);
    return status == 0
               ? testing::child_failure("savewd_restore succeeded after the worker was killed")
               : status;
  });
  EXPECT_EQ(r.status, 1) << r.err;
}

TEST_F(SavewdForkTest, ForksAgainAfterEachRestore) {
  testing::run_result r = run_locked_out([&] {
    savewd wd;
    savewd_start(&wd);
    std::string a = dir / "a";
    std::vector<pid_t> children;
    for (int round = 0; round < 2; round++) {
      int c = savewd_chdir(&wd, a.c_str(), 0, nullptr);
      if (c == 0) {
        // In the child: hand back a status telling the round.
        savewd_restore(&wd, 20 + round);
        return testing::child_failure("savewd_restore in the worker did not end it");
      }
      if (c != -2 || wd.state != wd_forking || wd.val.child <= 0)
        return testing::child_failure("savewd_chdir did not fork a worker: %s", strerror(errno));
      children.push_back(wd.val.child);
      if (savewd_restore(&wd, 0) != 20 + round || wd.val.child != -1)
        return testing::child_failure("savewd_restore did not hand back the worker's status");
    }
    savewd_finish(&wd);
    return children[0] != children[1] ? 0
                                      : testing::child_failure("both rounds had the same worker");
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
