#include "src/copy/compare_times.h"

#include <fcntl.h>
#include <sys/vfs.h>

#include "lib/fd_above_stdio.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

constexpr long billion = 1000000000;

int compare_timespec(struct timespec a, struct timespec b) {
  if (a.tv_sec != b.tv_sec)
    return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec)
    return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

long destination_resolution(const struct stat *dst, int dest_dir_fd, const char *dest_rel_name) {
  // O_PATH opens neither devices nor fifos, and O_NOFOLLOW keeps a link
  // destination on its own file system.
  unique_fd fd(openat_above_stdio(dest_dir_fd, *dest_rel_name ? dest_rel_name : ".",
                                  O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct statfs fs;
  if (fd && fstatfs(fd.get(), &fs) == 0) {
    long known = known_timestamp_resolution(static_cast<long>(fs.f_type));
    if (known)
      return known;
  }
  return timestamp_resolution_from(dst);
}

}

long known_timestamp_resolution(long fs_type) {
  switch (static_cast<unsigned long>(fs_type) & 0xffffffffUL) {
  case 0x4d44:      // FAT: modification times in steps of two seconds
    return 2 * billion;
  case 0x2011bab0:  // exFAT: 10 ms
    return 10000000;
  case 0x5346544e:  // NTFS: 100 ns
    return 100;
  case 0x9660:      // ISO 9660: seconds
    return billion;
  case 0x01021994:  // tmpfs
  case 0x9123683e:  // btrfs
  case 0x58465342:  // xfs
  case 0xf2f52010:  // f2fs
    return 1;
  default:          // ext2/3/4 and others depend on how they were made
    return 0;
  }
}

// The largest power of ten up to a second that divides the nanoseconds of
// all three timestamps. The change time cannot be set from user space, so a
// file system of finer resolution shows it through that stamp at least; the
// guess errs only towards a coarser resolution, by chance one time in ten
// per digit.
long timestamp_resolution_from(const struct stat *st) {
  long stamps[3] = {st->st_atim.tv_nsec, st->st_mtim.tv_nsec, st->st_ctim.tv_nsec};
  long resolution = billion;
  while (resolution > 1) {
    bool divides = true;
    for (long ns : stamps)
      divides = divides && ns % resolution == 0;
    if (divides)
      break;
    resolution /= 10;
  }
  return resolution;
}

struct timespec truncate_time(struct timespec t, long resolution) {
  if (resolution <= 1)
    return t;
  if (resolution < billion) {
    t.tv_nsec -= t.tv_nsec % resolution;
    return t;
  }
  long seconds = resolution / billion;
  // Floor, also for times before 1970.
  time_t rem = t.tv_sec % seconds;
  if (rem < 0)
    rem += seconds;
  t.tv_sec -= rem;
  t.tv_nsec = 0;
  return t;
}

int compare_times_for_update(const struct stat *dst, const struct stat *src, int dest_dir_fd,
                             const char *dest_rel_name, bool truncate_source) {
  struct timespec source_time = src->st_mtim;
  if (truncate_source)
    source_time = truncate_time(source_time, destination_resolution(dst, dest_dir_fd,
                                                                     dest_rel_name));
  return compare_timespec(dst->st_mtim, source_time);
}

}
