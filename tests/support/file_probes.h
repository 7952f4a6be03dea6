// Looking at what a test left in the file system: a name's status and
// permission bits (without following a final symbolic link), whether the
// name exists, and the names in a directory.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrel::testing {

// The status of name, not following a final link; a name that cannot be
// examined fails the test (non-fatally) and gives an all-zero status.
inline struct stat status_of(const std::string &name) {
  struct stat st = {};
  if (lstat(name.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << name << ": " << strerror(errno);
    st = {};
  }
  return st;
}

// The permission bits (07777) of name, as status_of finds them.
inline mode_t mode_of(const std::string &name) { return status_of(name).st_mode & 07777; }

// Whether anything (a dangling symbolic link too) has the name.
inline bool exists(const std::string &name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// The names in a directory but "." and "..", sorted (the test fails,
// non-fatally, when it cannot be read).
std::vector<std::string> entries_of(const std::string &dir);

}
