#include "src/install/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/fd_above_stdio.h"
#include "lib/file_status.h"
#include "lib/unique_fd.h"
#include "src/copy/io_retry.h"
#include "src/install/install_settings.h"

namespace kestrel {

namespace {

// The most read at once from each file: a file smaller than this is
// compared after one read of each side, which also meets its end.
constexpr size_t chunk_size = 16384;

constexpr mode_t special_mode_bits = S_ISUID | S_ISGID | S_ISVTX;

// The ID a destination must have: the requested one, or the process's real
// one (looked up once for the run) when none was requested. False when
// that cannot be known.
bool expected_id(uint32_t requested, uint32_t real, uint32_t *id) {
  *id = requested != static_cast<uint32_t>(-1) ? requested : real;
  return *id != static_cast<uint32_t>(-1);
}

// Opens name relative to dir with flags and takes the status of what was
// opened. False when either fails.
bool open_and_examine(int dir, const char *name, int flags, unique_fd *fd, struct stat *st) {
  fd->reset(openat_above_stdio(dir, name, flags));
  return *fd && fd_status(fd->get(), st) == 0;
}

// Whether both descriptors hold the same bytes (size: what both files' status
// gave); any failed read counts as a difference, so that the copy runs and
// reports what is wrong.
bool contents_differ(int source_fd, int dest_fd, off_t size) {
  char source_chunk[chunk_size];
  char dest_chunk[chunk_size];
  // One byte more than the size both files had asks for their ends in the
  // same reads, so that a small file takes one read of each.
  size_t wanted = size >= 0 && static_cast<uintmax_t>(size) < chunk_size
                      ? static_cast<size_t>(size) + 1
                      : chunk_size;
  while (true) {
    // A chunk cut short by an error must not pass for the end of the file:
    // read_all leaves errno 0 only at the end.
    size_t n = read_all(source_fd, source_chunk, wanted);
    if (n < wanted && errno != 0)
      return true;
    if (n == 0)
      return false;
    size_t m = read_all(dest_fd, dest_chunk, wanted);
    if (m != n || memcmp(source_chunk, dest_chunk, n) != 0)
      return true;
    // A chunk short of full: the source ended there.
    if (n < wanted)
      return false;
  }
}

}

bool destination_differs(const char *source, int dir_fd, const char *rel_name,
                         const install_settings &settings, unique_fd *identical,
                         listed_kinds listed) {
  if (listed.dest == listed_kind::absent)
    return true;
  // Both names are seen as regular files (by a look at the name, or in a
  // listing of its directory) before they are opened for reading: a name
  // swapped for a link or a fifo since then is refused (or not waited on)
  // rather than followed, and then simply counts as different.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  struct stat src, dst;
  unique_fd source_fd;
  if (listed.source == listed_kind::regular_file) {
    if (!open_and_examine(AT_FDCWD, source, flags, &source_fd, &src))
      return true;
  } else if (link_status(source, &src) != 0) {
    return true;
  }
  if (!S_ISREG(src.st_mode))
    return true;
  unique_fd dest_fd;
  if (listed.dest == listed_kind::regular_file) {
    // The directory's entry said a regular file: its descriptor tells the
    // rest, and is the very file examined.
    if (!open_and_examine(dir_fd, rel_name, flags, &dest_fd, &dst))
      return true;
  } else if (fstatat(dir_fd, rel_name, &dst, AT_SYMLINK_NOFOLLOW) != 0) {
    return true;
  }
  if (!S_ISREG(dst.st_mode))
    return true;
  if ((src.st_mode | dst.st_mode) & special_mode_bits)
    return true;
  if (src.st_size != dst.st_size)
    return true;
  if ((dst.st_mode & 07777) != settings.file_mode)
    return true;

  uint32_t owner, group;
  // Under --unprivileged the owner and group asked for are never applied.
  uid_t wanted_owner = settings.unprivileged ? no_owner : settings.new_owner;
  gid_t wanted_group = settings.unprivileged ? no_group : settings.new_group;
  if (!expected_id(wanted_owner, settings.real_user, &owner) || dst.st_uid != owner)
    return true;
  if (!expected_id(wanted_group, settings.real_group, &group) || dst.st_gid != group)
    return true;

  if (!source_fd) {
    source_fd.reset(open_above_stdio(source, flags));
    if (!source_fd)
      return true;
  }
  if (!dest_fd) {
    dest_fd.reset(openat_above_stdio(dir_fd, rel_name, flags));
    if (!dest_fd)
      return true;
    // What was opened must be the file examined: another one put under the
    // name meanwhile is not.
    struct stat opened;
    if (fd_status(dest_fd.get(), &opened) != 0 || opened.st_dev != dst.st_dev ||
        opened.st_ino != dst.st_ino)
      return true;
  }
  if (contents_differ(source_fd.get(), dest_fd.get(), src.st_size))
    return true;
  if (identical)
    *identical = std::move(dest_fd);
  return false;
}

}
