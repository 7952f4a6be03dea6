#include "src/copy/same_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include "src/copy/tracking.h"

namespace kestrel {

namespace {

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool same_entry(const char *source_name, int dest_dir_fd, const char *dest_rel) {
  return same_directory_entry(AT_FDCWD, source_name, dest_dir_fd, dest_rel);
}

// Both names are symbolic links examined as links (FOLLOW_NEVER).
bool two_links_ok(const char *source_name, const struct stat &src, int dest_dir_fd,
                  const char *dest_rel, const struct stat &dst, const copy_options &options,
                  bool *return_now) {
  if (same_entry(source_name, dest_dir_fd, dest_rel))
    return false;
  if (options.backup_type != disabled_backups)
    return true;
  if (same_inode(src, dst)) {
    // Two hard links of one symbolic link: copying would change nothing,
    // moving would remove the only name left.
    *return_now = true;
    return !options.moving;
  }
  return true;
}

// Whether a source and destination that may be the same file (or links to
// it) can be copied, judged on the statuses of the names themselves (links
// not followed); *return_now is set when there is nothing left to do.
bool links_examined_ok(const char *source_name, const struct stat &src_link, int dest_dir_fd,
                       const char *dest_rel, const struct stat &dst_link,
                       const copy_options &options, bool *return_now) {
  bool same_link = same_inode(src_link, dst_link);
  bool follows = options.follow_mode != FOLLOW_NEVER;

  if (options.backup_type != disabled_backups) {
    if (!same_link)
      return !(!options.moving && follows && S_ISLNK(src_link.st_mode) &&
               !S_ISLNK(dst_link.st_mode));
    return !same_entry(source_name, dest_dir_fd, dest_rel);
  }

  if (options.moving || options.remove_dest_first) {
    if (S_ISLNK(dst_link.st_mode))
      return true;
    // Another hard link of the source: it is removed before the copy is
    // made, so the source keeps its data.
    if (same_link && dst_link.st_nlink > 1 && !same_entry(source_name, dest_dir_fd, dest_rel))
      return !options.moving;
  }

  if (!S_ISLNK(src_link.st_mode) && !S_ISLNK(dst_link.st_mode)) {
    if (!same_link)
      return true;
    if (options.hard_link) {
      *return_now = true;
      return true;
    }
  }

  if (options.moving && S_ISLNK(src_link.st_mode) && dst_link.st_nlink > 1) {
    char *absolute = realpath(source_name, nullptr);
    if (absolute) {
      bool ok = !same_entry(absolute, dest_dir_fd, dest_rel);
      free(absolute);
      return ok;
    }
  }

  if (options.symbolic_link && S_ISLNK(dst_link.st_mode))
    return true;

  if (options.follow_mode == FOLLOW_NEVER) {
    struct stat src_target, dst_target;
    if (stat(source_name, &src_target) != 0 || fstatat(dest_dir_fd, dest_rel, &dst_target, 0) != 0)
      return true;
    if (!same_inode(src_target, dst_target))
      return true;
    if (options.hard_link) {
      *return_now = !S_ISLNK(dst_link.st_mode);
      return true;
    }
  }

  return false;
}

}

bool same_file_ok(const char *source_name, const struct stat *source_status, int dest_dir_fd,
                  const char *dest_rel_name, const struct stat *dest_status,
                  const copy_options &options, bool *return_now) {
  const char *dest_rel = *dest_rel_name ? dest_rel_name : ".";
  bool same = same_inode(*source_status, *dest_status);
  if (same && options.hard_link) {
    *return_now = true;
    return true;
  }

  if (options.follow_mode == FOLLOW_NEVER) {
    if (S_ISLNK(source_status->st_mode) && S_ISLNK(dest_status->st_mode))
      return two_links_ok(source_name, *source_status, dest_dir_fd, dest_rel, *dest_status,
                          options, return_now);
    return links_examined_ok(source_name, *source_status, dest_dir_fd, dest_rel, *dest_status,
                             options, return_now);
  }

  if (!same)
    return true;
  struct stat src_link, dst_link;
  if (lstat(source_name, &src_link) != 0 ||
      fstatat(dest_dir_fd, dest_rel, &dst_link, AT_SYMLINK_NOFOLLOW) != 0)
    return true;
  if (S_ISLNK(src_link.st_mode) && S_ISLNK(dst_link.st_mode) && options.remove_dest_first)
    return true;
  return links_examined_ok(source_name, src_link, dest_dir_fd, dest_rel, dst_link, options,
                           return_now);
}

}
