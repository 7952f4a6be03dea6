// The parent directory of the names one run makes, kept open from one name
// to the next: a sibling of the name before is made in it with one mkdirat
// instead of a walk from the start through every ancestor again. Before each
// use the parent's name is looked up once more, without making anything, and
// must still lead to the directory kept open, as the walk would have reached
// it: as root through no symbolic link at all (a link trusted_links.h trusts, which
// the walk follows, leaves the name to the walk), otherwise as the system
// follows links. A name swapped in between two names of the run, a link or
// another directory, is therefore never used: the walk takes that name, with
// its own rules.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/unique_fd.h"

namespace kestrel {

struct parent_dir_cache {
  // The parent as the names spell it: their text before the last component,
  // without the slashes that end it. Empty before the first name.
  std::string name;
  // Looked up relative to the working directory: the first component with
  // the leading slashes, then one component each.
  std::vector<std::string> components;
  // As root one descriptor (O_PATH) per component, each opened without
  // following a link, and its device and inode; otherwise only the last, as
  // the system reached it. Empty until a second name with this parent comes.
  std::vector<unique_fd> dirs;
  std::vector<dev_t> devices;
  std::vector<ino_t> inodes;
  bool links_checked = false;  // opened as root, component by component
  // Opening the parent failed, or it cannot be kept (a link on the way as
  // root, "." or ".." in it, too deep): its names are walked.
  bool refused = false;
  // What mkdir gave the last sibling whose result was looked at: made with
  // creation_mode while the parent's permission bits were parent_mode, it
  // got made_mode. Siblings made the same way get the same: only the
  // file-creation mask and the parent's default ACL decide otherwise, and
  // neither is changed by the run. (mode_t) -1: nothing looked at yet.
  mode_t creation_mode = static_cast<mode_t>(-1);
  mode_t parent_mode = 0;
  mode_t made_mode = 0;
};

// An O_PATH descriptor, owned by cache, of the directory parent names
// (relative to the working directory, which must be the one of the names
// before when parent is relative), with its status in *status: when parent
// is the one of the name before and still leads to the directory kept open.
// A parent met for the first time is only remembered; the second time it is
// opened. -1 (errno unspecified) when the name is to be walked instead.
int cached_parent_dir(parent_dir_cache &cache, std::string_view parent, struct stat *status);

// Forgets the directory kept open, so that the next name with the same
// parent opens it again.
void drop_parent_dir(parent_dir_cache &cache);

}
