// Helpers for the file-system tests: trees deeper than the system's name
// limit, built and removed through descriptors, and a child process that
// runs without /proc.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kestrel::testing {

// A 99-byte component name: with its slash, 100 bytes of a path.
inline std::string long_component(int i) {
  std::string name(99, 'a' + i % 26);
  name[0] = 'd';
  return name;
}

// Removes name relative to dir with everything below it, never using a
// name longer than one component.
inline void remove_tree_at(int dir, const char *name) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, name, flags);
  if (fd < 0 && errno == EACCES && fchmodat(dir, name, 0700, 0) == 0)
    fd = openat(dir, name, flags);  // tests take permissions away
  if (fd >= 0) {
    if (DIR *d = fdopendir(fd)) {
      while (dirent *e = readdir(d)) {
        std::string child = e->d_name;
        if (child == "." || child == "..")
          continue;
        if (unlinkat(fd, child.c_str(), 0) != 0)
          remove_tree_at(fd, child.c_str());
      }
      closedir(d);
    } else {
      close(fd);
    }
  }
  unlinkat(dir, name, AT_REMOVEDIR);
}

// depth nested directories of 99-byte names made under base, with the
// relative name "d.../d.../..." (100 bytes per level, no trailing slash).
// Removed again on destruction.
class deep_tree {
public:
  deep_tree(const std::string &base, int depth) : base_(base) {
    int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; i++) {
      std::string c = long_component(i);
      int next = -1;
      if (mkdirat(fd, c.c_str(), 0755) == 0)
        next = openat(fd, c.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
      relative_ += (i ? "/" : "") + c;
    }
    if (fd >= 0) {
      fstat(fd, &deepest_);
      close(fd);
      ok_ = true;
    }
  }
  ~deep_tree() {
    int fd = open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    remove_tree_at(fd, long_component(0).c_str());
    close(fd);
  }
  deep_tree(const deep_tree &) = delete;
  deep_tree &operator=(const deep_tree &) = delete;

  bool ok() const { return ok_; }
  const std::string &relative() const { return relative_; }
  std::string absolute() const { return base_ + "/" + relative_; }
  // Status of the deepest directory.
  const struct stat &deepest() const { return deepest_; }

private:
  std::string base_;
  std::string relative_;
  struct stat deepest_ = {};
  bool ok_ = false;
};

// Whether the working directory is the directory st describes.
inline bool cwd_is(const struct stat &st) {
  struct stat here;
  return stat(".", &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino;
}

// For a forked child: a private mount namespace without /proc. Needs root
// (or the capability to make mount namespaces).
inline bool hide_proc() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0 && access("/proc/self", F_OK) != 0;
}

// Exit status of a child that could not set itself up as the test needs.
inline constexpr int child_cannot_set_up = 77;

}
