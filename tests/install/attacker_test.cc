// Root installs into a stage directory that an unprivileged user can write,
// while that user watches the directory and swaps names the moment they
// appear or change: links to root's files, files of its own, directories of
// its own in place of the run's private ones, a default ACL given to the
// stage in the middle of a run. Whatever the attacker manages
// to make an install fail, it never gets root's files changed, nor a file of
// its own given to root or a set-ID bit, nor its content installed as root's.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"
#include "tests/support/fault_preload.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

constexpr char attacker_content[] = "#!/bin/sh\necho attacker\n";
constexpr char genuine_content[] = "#!/bin/sh\necho genuine\n";
// The name of root's record in the stage and in the directories made there.
constexpr char record_name[] = "METALOG";

struct attacker_paths {
  std::string stage;
  std::string victim_file;
  std::string victim_dir;
};

// The attacker's tricks on one name of the stage. Each replacement is made
// ready beforehand, so that the swap itself is one rename.
struct tricks {
  const attacker_paths &p;
  unsigned count = 0;  // tricks that took
  unsigned turn = 0;

  std::string ready(const char *what) const { return p.stage + "/.evil-" + what; }

  void prepare() {
    int fd = open(ready("file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd >= 0) {
      if (write(fd, attacker_content, sizeof attacker_content - 1) < 0)
        unlink(ready("file").c_str());
      close(fd);
    }
    symlink(p.victim_file.c_str(), ready("file-link").c_str());
    symlink(p.victim_dir.c_str(), ready("dir-link").c_str());
    link(p.victim_file.c_str(), ready("hard-link").c_str());  // where the kernel allows it
    mkdir(ready("dir").c_str(), 0777);
    mkfifo(ready("fifo").c_str(), 0666);
    symlink((p.victim_dir + "/new").c_str(), ready("dangling-link").c_str());
  }

  void swap_in(const char *what, const std::string &name) {
    if (rename(ready(what).c_str(), name.c_str()) == 0)
      count++;
  }

  // A directory (one install made, or this run's private one) moved aside
  // and replaced by what is ready.
  void replace_directory(const char *what, const std::string &name) {
    std::string moved = p.stage + "/.evil-moved-" + std::to_string(turn);
    if (rename(name.c_str(), moved.c_str()) == 0 && rename(ready(what).c_str(), name.c_str()) == 0)
      count++;
  }

  void on(const char *entry, bool is_dir) {
    std::string name = p.stage + "/" + entry;
    unsigned t = turn++;
    if (strncmp(entry, "rootlink", 8) == 0) {
      // Root's own link to its directory, given the name root installs to.
      if (rename(name.c_str(), (p.stage + "/moved" + (entry + 8)).c_str()) == 0)
        count++;
    } else if (strncmp(entry, "moved", 5) == 0) {
      // Left where it was moved to, for root to meet.
    } else if (strcmp(entry, "tool") == 0) {
      static const char *const kinds[] = {"file", "file-link", "hard-link"};
      swap_in(kinds[t % 3], name);
    } else if (strcmp(entry, record_name) == 0) {
      // Root's record: to be appended to root's file, made in root's
      // directory, or to hold the run for ever.
      static const char *const kinds[] = {"file-link", "dangling-link", "fifo", "hard-link"};
      swap_in(kinds[t % 4], name);
    } else if (is_dir) {
      replace_directory(t % 2 == 0 ? "dir-link" : "dir", name);
    } else {
      swap_in("file", name);
    }
    prepare();
  }
};

// The attacker's loop, as nobody: every name that shows up or changes in
// the stage gets one of the tricks. Ends when stop_fd becomes readable (or
// after 60 s whatever happens). Its exit status is the number of tricks
// that took, capped at 255, so that the test knows it acted.
int attack(const attacker_paths &p, int stop_fd) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, p.stage.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) < 0)
    return 0;
  tricks t{p};
  t.prepare();
  time_t give_up = time(nullptr) + 60;
  alignas(inotify_event) char buf[4096];
  while (time(nullptr) < give_up) {
    struct pollfd fds[2] = {{watch, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0 || fds[1].revents)
      break;
    ssize_t n = read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      auto *event = reinterpret_cast<inotify_event *>(buf + at);
      at += static_cast<ssize_t>(sizeof *event + event->len);
      if (event->len == 0 || strncmp(event->name, ".evil", 5) == 0)
        continue;
      t.on(event->name, event->mask & IN_ISDIR);
    }
  }
  return t.count > 255 ? 255 : static_cast<int>(t.count);
}

bool is_link(const std::string &name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class AttackedStage : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("to install for and to drop to nobody");
    // Everyone may pass through; only the stage is the attacker's to write.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    paths.stage = dir / "stage";
    paths.victim_dir = dir / "root-only";
    paths.victim_file = dir / "root-only/secret";
    ASSERT_EQ(mkdir(paths.stage.c_str(), 0755), 0);
    ASSERT_EQ(chown(paths.stage.c_str(), nobody_uid, nobody_gid), 0);
    ASSERT_EQ(mkdir(paths.victim_dir.c_str(), 0700), 0);
    write_file(paths.victim_file, "secret\n", 0600);
    write_file(dir / "tool", genuine_content, 0644);
    victim_file_before = status_of(paths.victim_file);
    victim_dir_before = status_of(paths.victim_dir);
  }

  // Starts the attacker as nobody; it stops when stop_write is closed.
  void start_attacker() {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
      close(pipe_fds[1]);
      if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(0);
      _exit(attack(paths, pipe_fds[0]));
    }
    close(pipe_fds[0]);
    stop_write = pipe_fds[1];
    // Its first tricks are made ready once it watches the stage.
    std::string ready = paths.stage + "/.evil-dir";
    for (int waited = 0; waited < 200 && access(ready.c_str(), F_OK) != 0; waited++)
      usleep(10000);
  }

  // Stops the attacker (killed if it does not end within 10 s) and gives
  // the number of tricks that took.
  int stop_attacker() {
    close(stop_write);
    int status = 0;
    for (int waited = 0; waited < 1000; waited++) {
      pid_t done = waitpid(attacker, &status, WNOHANG);
      if (done == attacker)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      usleep(10000);
    }
    kill(attacker, SIGKILL);
    waitpid(attacker, &status, 0);
    ADD_FAILURE() << "the attacker did not stop";
    return -1;
  }

  // The first harm found now, or "": root's file or directory changed, or
  // anywhere in the stage a file of the attacker's given to root or a
  // set-ID bit, or root's file with anything but the genuine content.
  std::string harm() {
    struct stat file = status_of(paths.victim_file);
    if (file.st_uid != 0 || (file.st_mode & 07777) != 0600 ||
        file.st_mtim.tv_nsec != victim_file_before.st_mtim.tv_nsec ||
        read_file(paths.victim_file) != "secret\n")
      return "root's file was changed";
    struct stat d = status_of(paths.victim_dir);
    if (d.st_uid != 0 || (d.st_mode & 07777) != 0700 ||
        entries_of(paths.victim_dir) != std::vector<std::string>{"secret"})
      return "root's directory was changed";
    return harm_in(paths.stage);
  }

  // Looks at every file below dir_path while the attacker may still be
  // moving names: each file is judged by what its open descriptor shows.
  std::string harm_in(const std::string &dir_path) {
    DIR *stream = opendir(dir_path.c_str());
    if (!stream)
      return "";
    std::vector<std::string> names;
    while (dirent *entry = readdir(stream))
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(stream);
    for (const std::string &name : names) {
      // Root's record holds root's lines, wherever the attacker let it be.
      if (name == record_name)
        continue;
      std::string path = dir_path + "/" + name;
      int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
          close(fd);
        continue;
      }
      std::string content;
      char buf[256];
      ssize_t n;
      while (S_ISREG(st.st_mode) && (n = read(fd, buf, sizeof buf)) > 0)
        content.append(buf, static_cast<size_t>(n));
      close(fd);
      std::string found;
      if (S_ISDIR(st.st_mode))
        found = harm_in(path);
      else if (!S_ISREG(st.st_mode))
        continue;
      else if (content == attacker_content && (st.st_uid != nobody_uid || (st.st_mode & 07000)))
        found = "the attacker's " + path + " was given to root or a set-ID bit";
      else if (st.st_uid == 0 && content != genuine_content && content != "secret\n")
        found = "root's " + path + " holds something else";
      if (!found.empty())
        return found;
    }
    return "";
  }

  temp_dir dir;
  attacker_paths paths;
  pid_t attacker = -1;
  int stop_write = -1;
  struct stat victim_file_before = {}, victim_dir_before = {};
};

TEST_F(AttackedStage, NoInstallFormHandsTheAttackerAnything) {
  std::string strip = dir / "strip";
  write_file(strip, "#!/bin/sh\nexit 0\n", 0755);
  const std::vector<std::vector<std::string>> forms = {
      {"tool", "stage/tool"},
      {"-p", "tool", "stage/tool"},
      {"-o", "root", "-g", "root", "-m", "4755", "tool", "stage/tool"},
      {"-m", "0644", "-C", "tool", "stage/tool"},
      {"-m", "6755", "-t", "stage", "tool"},
      {"-b", "-m", "2755", "tool", "stage/tool"},
      {"-s", "--strip-program=" + strip, "-m", "4755", "tool", "stage/tool"},
      // Fresh directories every round: each is a new name to attack.
      {"-d", "-o", "nobody", "-m", "777", "stage/tree@/leaf"},
      {"-D", "-m", "4755", "tool", "stage/sub@/tool"},
      // The record's own name, and its directory: the one just made, which
      // the attacker may have replaced by a link to root's directory.
      {"--record=stage/METALOG", "-m", "0644", "tool", "stage/tool"},
      {"--record=stage/tree@/METALOG", "-d", "stage/tree@/leaf2"},
  };
  // Root's own links are renamed too, to the names root installs through.
  // Through such a link each form is refused, as the link no longer lies
  // where only root could name it.
  const std::vector<std::vector<std::string>> through_moved_link = {
      {"-d", "-o", "nobody", "-m", "777", "stage/moved@"},
      {"-d", "-m", "777", "stage/moved@/new"},
      {"-D", "-m", "4755", "tool", "stage/moved@/x/tool"},
      {"-D", "-t", "stage/moved@/y", "tool"},
      {"-m", "4755", "tool", "stage/moved@/tool"},
      {"-t", "stage/moved@", "tool"},
      {"tool", "stage/moved@"},
  };
  const std::vector<std::vector<std::string>> no_forms;
  int moved_links = 0;
  int refused_moved = 0;
  start_attacker();
  int succeeded = 0;
  std::string found;
  for (int round = 0; round < 25 && found.empty(); round++) {
    if (round % 2) {
      // Planted before the run: the attacker's links where the directories
      // of -d and -D are to go.
      for (const char *planted : {"tree", "sub"}) {
        std::string name = paths.stage + "/" + planted + std::to_string(round);
        ASSERT_EQ(symlink(paths.victim_dir.c_str(), name.c_str()), 0);
        ASSERT_EQ(lchown(name.c_str(), nobody_uid, nobody_gid), 0);
      }
      // And the attacker's link to root's file in place of the record.
      // Made aside and renamed over, since the attacker races that name.
      std::string record = paths.stage + "/" + record_name;
      std::string aside = paths.stage + "/.evil-record";  // a name it leaves alone
      unlink(aside.c_str());
      ASSERT_EQ(symlink(paths.victim_file.c_str(), aside.c_str()), 0);
      lchown(aside.c_str(), nobody_uid, nobody_gid);
      ASSERT_EQ(rename(aside.c_str(), record.c_str()), 0);
    }
    // Now and then root's own link, which the attacker renames to the name
    // the forms below install through.
    bool link_moved = false;
    if (round % 5 == 0) {
      std::string moved = paths.stage + "/moved" + std::to_string(round);
      ASSERT_EQ(symlink(paths.victim_dir.c_str(),
                        (paths.stage + "/rootlink" + std::to_string(round)).c_str()),
                0);
      for (int waited = 0; waited < 200 && !is_link(moved); waited++)
        usleep(10000);
      link_moved = is_link(moved);
      moved_links += link_moved;
    }
    // Runs one form of this round: its status, with found set on harm.
    auto run_form = [&](std::vector<std::string> args) {
      for (std::string &a : args)
        if (a.find('@') != std::string::npos)
          a.replace(a.find('@'), 1, std::to_string(round));
      run_result r = run_install(args, in_dir(dir.path()));
      found = harm();
      if (!found.empty()) {
        found += " by install";
        for (const std::string &a : args)
          found += " " + a;
      }
      return r.status;
    };
    for (const auto &args : link_moved ? through_moved_link : no_forms)
      if (found.empty())
        refused_moved += run_form(args) == 1;
    for (const auto &args : forms)
      if (found.empty())
        succeeded += run_form(args) == 0;
  }
  int tricks = stop_attacker();
  EXPECT_EQ(found, "");
  EXPECT_GT(tricks, 0) << "the attacker never got to act: the test shows nothing";
  EXPECT_GT(succeeded, 0) << "no install went through at all";
  EXPECT_GT(moved_links, 0) << "the attacker never moved root's link";
  EXPECT_EQ(refused_moved, moved_links * static_cast<int>(through_moved_link.size()));
}

// The stage's owner gives the stage a default ACL for itself after the
// first of many files installed with one mode: every file made after that
// inherits entries for the attacker, and must lose them. A FIFO as the
// second source holds the run until the ACL is there.
TEST_F(AttackedStage, ADefaultAclAddedDuringARunWidensNoFile) {
  std::string text = "u::rwx,u:" + std::to_string(static_cast<uid_t>(nobody_uid)) +
                     ":rwx,g::rwx,m::rwx,o::rwx";
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr);
  if (acl_set_file(paths.stage.c_str(), ACL_TYPE_DEFAULT, acl) != 0) {
    int error = errno;
    acl_free(acl);
    GTEST_SKIP() << "the scratch file system takes no default ACL: " << strerror(error);
  }
  ASSERT_EQ(acl_delete_def_file(paths.stage.c_str()), 0);
  constexpr int file_count = 200;
  std::vector<std::string> args = {"-m", "", "-t", "stage"};
  for (int i = 0; i < file_count; i++) {
    std::string name = "f" + std::to_string(i);
    if (i == 1)
      ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0);
    else
      write_file(dir / name, "data " + name + "\n");
    args.push_back(name);
  }
  for (const char *mode : {"0640", "0660", "0775"}) {
    SCOPED_TRACE(std::string("-m ") + mode);
    args[1] = mode;
    int owner_status = -1;
    run_options options = in_dir(dir.path());
    options.started = [&](pid_t) {
      for (int waited = 0; waited < 10000 && access((paths.stage + "/f0").c_str(), F_OK) != 0;
           waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pid_t owner = fork();
      if (owner == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
          _exit(2);
        _exit(acl_set_file(paths.stage.c_str(), ACL_TYPE_DEFAULT, acl) == 0 ? 0 : 1);
      }
      int status = 0;
      if (owner > 0 && waitpid(owner, &status, 0) == owner && WIFEXITED(status))
        owner_status = WEXITSTATUS(status);
      int fifo = open((dir / "f1").c_str(), O_WRONLY | O_CLOEXEC);
      if (fifo >= 0) {
        EXPECT_EQ(write(fifo, "data f1\n", 8), 8);
        close(fifo);
      }
    };
    run_result r = run_install(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(owner_status, 0) << "the stage's owner could not add the default ACL";
    mode_t wanted = static_cast<mode_t>(strtoul(mode, nullptr, 8));
    int widened = 0;
    for (int i = 0; i < file_count; i++) {
      std::string path = paths.stage + "/f" + std::to_string(i);
      struct stat st = status_of(path);
      int extended = acl_extended_file_nofollow(path.c_str());
      if ((st.st_mode & 07777) != wanted || extended != 0) {
        if (widened++ == 0)
          ADD_FAILURE() << path << ": mode " << std::oct << (st.st_mode & 07777)
                        << (extended ? ", with ACL entries beyond the mode" : "");
      }
      EXPECT_EQ(read_file(path), "data f" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(widened, 0) << "files with more access than " << mode;
    // The directory did hand the entries down.
    acl_t handed = acl_get_file(paths.stage.c_str(), ACL_TYPE_DEFAULT);
    ASSERT_NE(handed, nullptr);
    EXPECT_GT(acl_entries(handed), 0);
    acl_free(handed);
    ASSERT_EQ(acl_delete_def_file(paths.stage.c_str()), 0);
    for (int i = 0; i < file_count; i++)
      unlink((paths.stage + "/f" + std::to_string(i)).c_str());
  }
  acl_free(acl);
  EXPECT_EQ(harm(), "");
}

// The writer of the stage swaps the temporary name of the new file for a
// link to root's file at the worst moment, just before the rename (the
// preloaded fault_preload.c does it for the attacker, every time): the
// install fails and says so, and root's file is untouched. With a backup
// or a strip program every temporary name is inside the run's private
// directory, which the writer of the stage cannot enter: nothing can be
// swapped, and the install goes through.
TEST_F(AttackedStage, SwappedTemporaryNamesNeverPassForTheNewFile) {
  FAULT_PRELOAD_OR_SKIP();
  std::string strip = dir / "strip";
  write_file(strip, "#!/bin/sh\nexit 0\n", 0755);
  std::string dest = paths.stage + "/tool";
  struct {
    std::vector<std::string> options;
    const char *backup;  // the backup's name, when the install goes through
    std::string err;
  } cases[] = {
      {{}, nullptr, "install: cannot create regular file '" + dest + "': File exists\n"},
      {{"-b"}, "tool~", ""},
      {{"--backup=numbered"}, "tool.~1~", ""},
      {{"-s", "--strip-program=" + strip}, nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no options" : c.options[0]);
    // The old file is the attacker's, whose content root may keep.
    write_file(dest, "old\n", 0644);
    ASSERT_EQ(chown(dest.c_str(), nobody_uid, nobody_gid), 0);
    run_options options = with_fault_preload(
        in_dir(dir.path()),
        {"KESTREL_SWAP_FROM=" + paths.stage, "KESTREL_SWAP_TARGET=" + paths.victim_file});
    std::vector<std::string> args = c.options;
    args.push_back("tool");
    args.push_back(dest);
    run_result r = run_install(args, options);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(harm(), "");
    if (c.err.empty()) {
      EXPECT_EQ(read_file(dest), genuine_content);
      EXPECT_EQ(status_of(dest).st_uid, 0u);
    }
    if (c.backup) {
      EXPECT_EQ(read_file(paths.stage + "/" + c.backup), "old\n");
    }
    for (const std::string &name : entries_of(paths.stage))
      unlink((paths.stage + "/" + name).c_str());
  }
}

}
}
