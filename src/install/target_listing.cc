#include "src/install/target_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/unique_dir.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

// A directory with more names than this many per file of the run costs
// more to read than the looks it saves.
constexpr size_t names_per_operand = 16;

// What a directory entry's type says of the name.
listed_kind kind_of_type(unsigned char type) {
  return type == DT_REG ? listed_kind::regular_file : listed_kind::unknown;
}

// File systems whose names are compared byte for byte, unless a directory
// is marked to fold case.
bool compares_names_exactly(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
  case EXT4_SUPER_MAGIC:  // also ext2 and ext3
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
  case TMPFS_MAGIC:
    break;
  default:
    return false;
  }
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
    return errno == ENOTTY || errno == EOPNOTSUPP;
  return (flags & FS_CASEFOLD_FL) == 0;
}

}

void target_listing::take(int dir_fd, size_t operand_count) {
  taken_ = false;
  names_.clear();
  if (operand_count < fewest_operands)
    return;
  unique_fd fd(openat_above_stdio(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || !compares_names_exactly(fd.get()))
    return;
  unique_dir stream(fdopendir(fd.get()));
  if (!stream)
    return;
  fd.release();
  size_t most = operand_count * names_per_operand;
  // Room for what the directory may hold and for the names the run uses.
  names_.reserve(operand_count * 2);
  errno = 0;
  while (dirent *entry = readdir(stream.get())) {
    if (names_.size() >= most) {
      names_.clear();
      return;
    }
    names_.insert(entry->d_name, entry->d_type);
  }
  if (errno != 0) {
    names_.clear();
    return;
  }
  taken_ = true;
}

bool target_listing::answers_for(std::string_view name) const {
  return taken_ && !name.empty() && name.size() <= name_table::longest_name &&
         name.find('/') == std::string_view::npos;
}

listed_kind target_listing::kind_of(std::string_view name) const {
  if (!answers_for(name))
    return listed_kind::unknown;
  const unsigned char *type = names_.find(name);
  return type ? kind_of_type(*type) : listed_kind::absent;
}

listed_kind target_listing::use(std::string_view name) {
  if (!answers_for(name))
    return listed_kind::unknown;
  auto [type, added] = names_.insert(name, DT_UNKNOWN);
  if (added)
    return listed_kind::absent;
  listed_kind was = kind_of_type(*type);
  *type = DT_UNKNOWN;
  return was;
}

void target_listing::count_names(char *const *sources, size_t count) {
  counted_ = false;
  source_names_.clear();
  if (!taken_)
    return;
  source_names_.reserve(count);
  for (size_t i = 0; i < count; i++) {
    std::string_view name = final_component(sources[i]);
    if (!answers_for(name)) {
      source_names_.clear();
      return;
    }
    auto [uses, added] = source_names_.insert(name, 1);
    if (!added)
      *uses = 2;
  }
  counted_ = true;
}

bool target_listing::named_once(std::string_view name) const {
  if (!counted_ || !answers_for(name))
    return false;
  const unsigned char *uses = source_names_.find(name);
  return uses && *uses == 1;
}

}
