#include "lib/parent_dir_cache.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/fd_above_stdio.h"
#include "lib/trusted_links.h"

namespace kestrel {

namespace {

// As root each component keeps a descriptor open: deeper parents are
// walked, as they were before.
constexpr size_t component_limit = 32;

bool same_directory(const struct stat &st, dev_t device, ino_t inode) {
  return S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// Splits cache.name into its components; false for "." and "..", which the
// walk treats apart, and for a name of slashes alone.
bool split_components(parent_dir_cache &cache) {
  const std::string &name = cache.name;
  size_t start = 0;
  size_t at = name.find_first_not_of('/');
  while (at != std::string::npos) {
    size_t end = name.find('/', at);
    if (end == std::string::npos)
      end = name.size();
    std::string_view component(name.data() + at, end - at);
    if (component == "." || component == "..")
      return false;
    cache.components.emplace_back(name, start, end - start);
    start = name.find_first_not_of('/', end);
    at = start;
  }
  return !cache.components.empty();
}

// Opens what cache.name leads to, as cache.h describes; false when it
// cannot be kept.
bool open_parent(parent_dir_cache &cache, struct stat *status) {
  bool check_links = cache.links_checked;
  if (!split_components(cache) || (check_links && cache.components.size() > component_limit))
    return false;
  int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  if (!check_links) {
    cache.dirs.emplace_back(open_above_stdio(cache.name.c_str(), flags));
  } else {
    // O_NOFOLLOW with O_DIRECTORY fails on a link.
    for (const std::string &component : cache.components) {
      int at = cache.dirs.empty() ? AT_FDCWD : cache.dirs.back().get();
      cache.dirs.emplace_back(openat_above_stdio(at, component.c_str(), flags | O_NOFOLLOW));
      if (!cache.dirs.back())
        return false;
      if (&component != &cache.components.back()) {
        struct stat st;
        if (fstat(cache.dirs.back().get(), &st) != 0)
          return false;
        cache.devices.push_back(st.st_dev);
        cache.inodes.push_back(st.st_ino);
      }
    }
  }
  if (!cache.dirs.back() || fstat(cache.dirs.back().get(), status) != 0)
    return false;
  cache.devices.push_back(status->st_dev);
  cache.inodes.push_back(status->st_ino);
  return true;
}

// Whether cache.name still leads to the directories kept open.
bool still_there(const parent_dir_cache &cache, struct stat *status) {
  if (!cache.links_checked) {
    return fstatat(AT_FDCWD, cache.name.c_str(), status, 0) == 0 &&
           same_directory(*status, cache.devices.back(), cache.inodes.back());
  }
  for (size_t i = 0; i < cache.components.size(); i++) {
    int at = i == 0 ? AT_FDCWD : cache.dirs[i - 1].get();
    if (fstatat(at, cache.components[i].c_str(), status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_directory(*status, cache.devices[i], cache.inodes[i]))
      return false;
  }
  return true;
}

}

void drop_parent_dir(parent_dir_cache &cache) {
  cache.components.clear();
  cache.dirs.clear();
  cache.devices.clear();
  cache.inodes.clear();
  cache.refused = false;
  cache.creation_mode = static_cast<mode_t>(-1);
}

int cached_parent_dir(parent_dir_cache &cache, std::string_view parent, struct stat *status) {
  if (parent != cache.name) {
    drop_parent_dir(cache);
    cache.name.assign(parent);
    return -1;
  }
  if (cache.refused)
    return -1;
  if (cache.dirs.empty()) {
    // Whether this is root is asked once per parent kept.
    cache.links_checked = links_need_owner_check();
    if (!open_parent(cache, status)) {
      drop_parent_dir(cache);
      cache.refused = true;
      return -1;
    }
    return cache.dirs.back().get();
  }
  if (still_there(cache, status))
    return cache.dirs.back().get();
  // Something else has taken the name: the walk deals with it, and the next
  // name opens whatever the parent is then.
  drop_parent_dir(cache);
  return -1;
}

}
