/*
 * Reads a directory's names with readdir, which returns them in no set order, and sorts them so
 * that a caller can compare the whole list with an expected one.
 */
#include "tests/support/file_probes.h"

#include <dirent.h>

#include <algorithm>

namespace kestrel::testing {

std::vector<std::string> entries_of(const std::string &dir) {
  std::vector<std::string> names;
  DIR *stream = opendir(dir.c_str());
  if (!stream) {
    ADD_FAILURE() << "opendir " << dir << ": " << strerror(errno);
    return names;
  }
  while (dirent *entry = readdir(stream))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

}
