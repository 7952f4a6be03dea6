/*
 * Gives each test a private scratch directory, helpers for small files and the identity to drop
 * privileges to. The constructor makes the directory, and the destructor walks the tree twice,
 * first restoring access and then deleting. Problems are recorded as gtest failures, not thrown,
 * so the calling test goes on after them.
 */
#include "tests/support/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrel::testing {

temp_dir::temp_dir() {
  const char *base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X characters in place, so it needs a
  // mutable string.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kestrel-test.XXXXXX";
  if (!mkdtemp(templ.data()))
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = templ;
}

static int remove_one(const char *path, const struct stat *, int type, FTW *) {
  // FTW_DP marks a directory whose contents have been visited already, so rmdir finds it empty.
  if (type == FTW_DP)
    return rmdir(path);
  return unlink(path);
}

static int open_up(const char *path, const struct stat *st, int type, FTW *) {
  // Tests take permissions away; give them back so everything can go.
  if (type == FTW_D || type == FTW_DNR)
    chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

temp_dir::~temp_dir() {
  if (path_.empty())
    return;
  // FTW_PHYS keeps both walks from following symbolic links: a link is removed, not its target.
  nftw(path_.c_str(), open_up, 32, FTW_PHYS);
  nftw(path_.c_str(), remove_one, 32, FTW_PHYS | FTW_DEPTH);
}

std::string temp_dir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void temp_dir::hand_to(uid_t uid, gid_t gid) const {
  if (chown(path_.c_str(), uid, gid) != 0 || chmod(path_.c_str(), 0755) != 0)
    ADD_FAILURE() << "hand_to: " << strerror(errno);
}

void write_file(const std::string &path, std::string_view contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  // open() cuts the mode by the umask and ignores it for an existing file, so it is set again
  // here.
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty, so callers cannot tell it from an empty one.
  if (fd < 0)
    return data;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    data.append(buf, n);
  close(fd);
  return data;
}

bool running_as_root() { return geteuid() == 0; }

const unprivileged_identity &unprivileged_user() {
  static const unprivileged_identity user = [] {
    const passwd *pw = getpwnam("nobody");
    if (!pw) {
      // Going on would leave the children that should drop their privileges
      // running as whoever runs the tests.
      fprintf(stderr, "no user \"nobody\" to run unprivileged tests as\n");
      abort();
    }
    return unprivileged_identity{pw->pw_uid, pw->pw_gid};
  }();
  return user;
}

}
