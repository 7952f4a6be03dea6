#include "src/copy/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>

#include "lib/current_umask.h"
#include "lib/fd_above_stdio.h"
#include "lib/file_status.h"
#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/unique_fd.h"
#include "src/copy/block_size.h"
#include "src/copy/extent_copy.h"
#include "src/copy/holes.h"
#include "src/copy/metadata.h"
#include "src/copy/staged_file.h"
#include "src/copy/stream_copy.h"

namespace kestrel {

namespace {

constexpr mode_t set_id_and_sticky_bits = S_ISUID | S_ISGID | S_ISVTX;
constexpr mode_t permission_bits = 07777;
constexpr size_t default_hole_granularity = 512;

// Every descriptor of the copy is close-on-exec and never 0, 1 or 2.
int open_for_copy(int dir_fd, const char *name, int flags, mode_t mode = 0) {
  return openat_above_stdio(dir_fd, name, flags | O_CLOEXEC, static_cast<int>(mode));
}

// One call's arguments and the state that its steps share.
struct regular_copy {
  const char *source_name;
  const char *dest_name;
  int dest_dir_fd;
  const char *dest_at_name;  // dest_rel_name, with "" as "."
  const copy_options &options;
  copy_run &run;
  mode_t dest_mode;
  mode_t omitted_permissions;
  bool *new_dest;
  const struct stat *source_status;
  pending_backup *backup;

  unique_fd source{};
  bool source_status_is_open_file = false;  // *source_status came from source itself
  unique_fd dest{};
  // Under staging the new file is built here, away from the destination's
  // name; dest holds its descriptor while the data and metadata go in.
  bool staging = false;
  staged_file staged{};
  struct stat source_now{};   // the open source
  struct stat dest_status{};  // the open destination, when taken
  bool dest_status_taken = false;
  // dest_status is the run's steady_new_file, alike but for the inode.
  bool dest_identity_unknown = false;
  mode_t extra_permissions = 0;
  bool data_copied = false;     // by the clone, or nothing to copy
  bool created_here = false;    // this call made the destination file
  bool created_through_link = false;
  bool unfinished = false;      // a failure left the destination incomplete
  mode_t source_mode = 0;         // the mode the permission step gives
  copy_buffer buffer{};
};

bool fail_unfinished(regular_copy *c) {
  c->unfinished = true;
  return false;
}

// The source opened must be the file copy_entry examined: one replaced in
// between is refused.
bool check_source(regular_copy *c) {
  if (c->source_status_is_open_file) {
    c->source_now = *c->source_status;
    return true;
  }
  if (fd_status(c->source.get(), &c->source_now) != 0) {
    report_error(0, errno, _("cannot fstat %s"), quote_name(c->source_name));
    return false;
  }
  if (c->source_now.st_dev != c->source_status->st_dev
      || c->source_now.st_ino != c->source_status->st_ino) {
    report_error(0, 0, _("skipping file %s, as it was replaced while being copied"),
                 quote_name(c->source_name));
    return false;
  }
  return true;
}

// Unlinks an existing destination that could not be opened, so that a new
// file can be created in its place.
bool remove_unopenable_dest(regular_copy *c) {
  if (unlinkat(c->dest_dir_fd, c->dest_at_name, 0) == 0) {
    if (c->options.report_actions)
      printf(_("removed %s\n"), quote_name(c->dest_name));
    return true;
  }
  if (errno == ENOENT)
    return true;
  report_error(0, errno, _("cannot remove %s"), quote_name(c->dest_name));
  return false;
}

// An existing destination is opened (and truncated) in place.
bool open_existing_dest(regular_copy *c) {
  const copy_options &options = c->options;
  int flags = O_WRONLY | (options.copy_contents ? O_TRUNC : 0);
  c->dest.reset(open_for_copy(c->dest_dir_fd, c->dest_at_name, flags));
  if (c->dest) {
    c->omitted_permissions = 0;
    c->extra_permissions = 0;
    if ((options.target_context || options.keep_context)
        && !label_dest_file(c->dest_name, false, options) && options.strict_keep_context)
      return false;
    return true;
  }
  int open_errno = errno;
  if (open_errno != ENOENT && options.remove_dest_on_open_error) {
    if (!remove_unopenable_dest(c))
      return false;
    open_errno = ENOENT;
  }
  if (open_errno != ENOENT) {
    report_error(0, open_errno, _("cannot create regular file %s"), quote_name(c->dest_name));
    return false;
  }
  *c->new_dest = true;
  if (options.target_context
      && !prepare_creation_context(c->source_name, c->dest_name, c->dest_mode, true, options))
    return false;
  return true;
}

bool ends_in_slash(const char *name) {
  size_t length = strlen(name);
  return length > 0 && name[length - 1] == '/';
}

// The new file is built where only this run can reach it.
bool stage_dest(regular_copy *c, mode_t mode) {
  if (stage_file(c->staged, c->dest_dir_fd, c->dest_at_name, mode,
                 c->options.staging == STAGE_NAMED) != 0) {
    report_error(0, errno, _("cannot create regular file %s"), quote_name(c->dest_name));
    return false;
  }
  c->dest = std::move(c->staged.fd);
  return true;
}

// A new destination is created exclusively; only a dangling
// symbolic link in its place may be written through, when allowed.
bool create_dest(regular_copy *c) {
  const copy_options &options = c->options;
  mode_t mode = c->dest_mode & ~c->omitted_permissions;
  // Copying extended attributes needs write permission on the file.
  if (options.keep_xattrs && !options.privileged_owner)
    mode |= S_IWUSR;
  if (c->staging) {
    if (!stage_dest(c, mode))
      return false;
    c->created_here = true;
    c->extra_permissions = mode & ~c->dest_mode;
    return true;
  }
  int fd = open_for_copy(c->dest_dir_fd, c->dest_at_name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST && !options.moving) {
    char byte;
    if (readlinkat(c->dest_dir_fd, c->dest_at_name, &byte, 1) >= 0) {
      if (!options.write_through_dangling) {
        report_error(0, 0, _("not writing through dangling symlink %s"), quote_name(c->dest_name));
        return false;
      }
      fd = open_for_copy(c->dest_dir_fd, c->dest_at_name, O_WRONLY | O_CREAT, mode);
      c->created_through_link = true;
    } else {
      errno = EEXIST;
    }
  }
  if (fd < 0) {
    if (errno == EISDIR && ends_in_slash(c->dest_name))
      errno = ENOTDIR;
    report_error(0, errno, _("cannot create regular file %s"), quote_name(c->dest_name));
    return false;
  }
  c->dest.reset(fd);
  c->created_here = true;
  c->extra_permissions = mode & ~c->dest_mode;
  return true;
}

// Whether the file is being built unnamed directly in the run's steady
// destination directory, the one place what earlier files showed holds for.
bool unnamed_in_steady_dir(const regular_copy &c) {
  return c.staging && !c.staged.named() && c.dest_dir_fd >= 0 &&
         c.dest_dir_fd == c.run.steady_dest_dir_fd && !strchr(c.dest_at_name, '/');
}

// Whether the new file, still empty, is alike to every other made unnamed
// in the run's steady directory (copy_run::new_files_alike), and its own
// identity is never needed.
bool made_alike(const regular_copy &c) {
  return c.run.new_files_alike && !c.run.dest_name_recurs && *c.new_dest && !c.data_copied &&
         !c.options.keep_owner && unnamed_in_steady_dir(c);
}

// The open destination's status, for the devices of the clone pair and for
// examine_dest, which then needs no second look. A new file alike to the
// first one made so takes that one's status.
bool take_dest_status(regular_copy *c) {
  bool alike = made_alike(*c);
  if (alike && c->run.steady_new_file_known) {
    c->dest_status = c->run.steady_new_file;
    c->dest_status_taken = true;
    c->dest_identity_unknown = true;
    return true;
  }
  if (fd_status(c->dest.get(), &c->dest_status) != 0) {
    report_error(0, errno, _("cannot fstat %s"), quote_name(c->dest_name));
    return fail_unfinished(c);
  }
  c->dest_status_taken = true;
  c->dest_identity_unknown = false;
  if (alike) {
    c->run.steady_new_file = c->dest_status;
    c->run.steady_new_file_known = true;
  }
  return true;
}

// Whether the destination's name, not followed, still is the file open as
// the destination.
bool name_is_open_dest(const regular_copy &c) {
  struct stat open_file, named;
  return fd_status(c.dest.get(), &open_file) == 0
         && fstatat(c.dest_dir_fd, c.dest_at_name, &named, AT_SYMLINK_NOFOLLOW) == 0
         && named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

// Shares the source's blocks by cloning. Returns false when the file fails;
// true also when the clone was refused and the data is still to be copied.
bool clone_data(regular_copy *c) {
  const copy_options &options = c->options;
  // Under REFLINK_ALWAYS every file reports its own refusal.
  bool remembered = options.reflink_mode == REFLINK_AUTO;
  if (remembered && c->run.refused_clones.any()) {
    if (!take_dest_status(c))
      return false;
    if (c->run.refused_clones.refused_before(c->source_now.st_dev, c->dest_status.st_dev)) {
      c->run.transfer_report.clone_state = REPORT_UNSUPPORTED;
      return true;
    }
  }
  if (ioctl(c->dest.get(), FICLONE, c->source.get()) == 0) {
    c->run.transfer_report.clone_state = REPORT_YES;
    c->data_copied = true;
    c->dest_status_taken = false;  // taken before the blocks were shared
    return true;
  }
  int clone_errno = errno;
  if (options.reflink_mode != REFLINK_ALWAYS && clone_errno != EIO && clone_errno != ENOMEM
      && clone_errno != ENOSPC && clone_errno != EDQUOT) {
    c->run.transfer_report.clone_state = REPORT_UNSUPPORTED;
    if (remembered && clone_errno == EOPNOTSUPP) {
      if (!c->dest_status_taken && !take_dest_status(c))
        return false;
      c->run.refused_clones.record(c->source_now.st_dev, c->dest_status.st_dev);
    }
    return true;
  }
  report_error(0, clone_errno, _("failed to clone %s from %s"), quote_name(c->dest_name),
               quote_name(1, c->source_name));
  c->unfinished = true;
  // The empty file goes only while the name still is that file: a name that
  // is a symbolic link written through (or one swapped meanwhile) is not
  // what this call made, and unlinking it would not remove the file anyway.
  if (*c->new_dest && !c->staging && options.reflink_mode == REFLINK_ALWAYS
      && lseek(c->dest.get(), 0, SEEK_END) == 0 && name_is_open_dest(*c)) {
    c->unfinished = false;  // removed here, or reported as not removable
    if (unlinkat(c->dest_dir_fd, c->dest_at_name, 0) != 0 && errno != ENOENT)
      report_error(0, errno, _("cannot remove %s"), quote_name(c->dest_name));
  }
  return false;
}

// The destination's status, and the extra permission bits the umask may
// have taken away put back.
bool examine_dest(regular_copy *c) {
  if (!c->dest_status_taken
      && (!c->data_copied || c->options.keep_owner || c->extra_permissions)
      && !take_dest_status(c))
    return false;
  mode_t dest_permissions = c->dest_status.st_mode & permission_bits;
  if ((c->extra_permissions & ~dest_permissions) != 0
      && fchmod(c->dest.get(), dest_permissions | c->extra_permissions) != 0)
    c->extra_permissions = 0;
  return true;
}

// The read size when no holes are made: a multiple of both files' block
// sizes, and no larger than a small regular source needs.
size_t plain_buffer_size(const regular_copy &c, size_t buffer_size) {
  size_t multiple = common_block_multiple(preferred_block_size(&c.source_now), buffer_size,
                                          SSIZE_MAX);
  if (S_ISREG(c.source_now.st_mode) && c.source_now.st_size >= 0
      && static_cast<uintmax_t>(c.source_now.st_size) < buffer_size)
    buffer_size = static_cast<size_t>(c.source_now.st_size) + 1;
  size_t remainder = buffer_size % multiple;
  if (remainder != 0)
    buffer_size = buffer_size > SIZE_MAX - (multiple - remainder)
                      ? 0 : buffer_size + (multiple - remainder);
  if (buffer_size == 0 || buffer_size > SSIZE_MAX)
    buffer_size = multiple;
  return buffer_size;
}

// The bytes, with holes where the source has them and the
// destination can have them.
bool copy_data(regular_copy *c) {
  const copy_options &options = c->options;
  size_t buffer_size = default_io_block;
  size_t hole_granularity = default_hole_granularity;
  if (c->dest_status.st_blksize > 0) {
    buffer_size = preferred_block_size(&c->dest_status);
    hole_granularity = static_cast<size_t>(c->dest_status.st_blksize);
  }

  hole_scan scan = guess_hole_scan(c->source.get(), &c->source_now);
  if (scan.kind == SCAN_ERROR) {
    report_error(0, errno, _("cannot lseek %s"), quote_name(c->source_name));
    return fail_unfinished(c);
  }
  bool make_holes = S_ISREG(c->dest_status.st_mode)
                    && (options.sparse_mode == SPARSE_ALWAYS
                        || (options.sparse_mode == SPARSE_AUTO && scan.kind != SCAN_PLAIN));
  // Reading ahead cannot change how a source smaller than one buffer is
  // read: the first read asks for all of it.
  if (!S_ISREG(c->source_now.st_mode) || c->source_now.st_size < 0
      || static_cast<uintmax_t>(c->source_now.st_size) >= buffer_size)
    posix_fadvise(c->source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!make_holes) {
    buffer_size = plain_buffer_size(*c, buffer_size);
    hole_granularity = 0;
  }
  c->buffer.size = buffer_size;
  bool allow_offload = options.reflink_mode != REFLINK_NEVER;

  if (scan.kind == SCAN_SEEK) {
    if (!copy_extents(c->source.get(), c->dest.get(), &c->buffer, hole_granularity,
                      scan.first_data, c->source_now.st_size,
                      make_holes ? options.sparse_mode : SPARSE_NEVER, allow_offload,
                      c->source_name, c->dest_name, c->run.transfer_report))
      return fail_unfinished(c);
    return true;
  }
  // The size a regular source's status gives ends the in-kernel copy once
  // reached; a file that reports no size (some kernel-provided ones) is
  // copied until its end is seen.
  uintmax_t expected_size = S_ISREG(c->source_now.st_mode) && c->source_now.st_size > 0
                                ? static_cast<uintmax_t>(c->source_now.st_size)
                                : 0;
  stream_result copied;
  if (!copy_stream(c->source.get(), c->dest.get(), &c->buffer,
                   make_holes ? hole_granularity : 0, options.sparse_mode == SPARSE_ALWAYS,
                   allow_offload, c->source_name, c->dest_name, UINTMAX_MAX, &copied,
                   c->run.transfer_report, expected_size))
    return fail_unfinished(c);
  if (copied.ended_in_hole && ftruncate(c->dest.get(), copied.bytes_read) != 0) {
    report_error(0, errno, _("failed to extend %s"), quote_name(c->dest_name));
    return fail_unfinished(c);
  }
  return true;
}

// Everything up to the data being in place: the source checked, the
// destination opened or created, the blocks shared or the bytes copied.
bool transfer(regular_copy *c) {
  const copy_options &options = c->options;
  if (!check_source(c))
    return false;
  if (!*c->new_dest && !c->staging && !open_existing_dest(c))
    return false;
  if ((*c->new_dest || c->staging) && !c->dest && !create_dest(c))
    return false;
  c->data_copied = !options.copy_contents;
  if (options.copy_contents && options.reflink_mode != REFLINK_NEVER && !clone_data(c))
    return false;
  if (!examine_dest(c))
    return false;
  return c->data_copied || copy_data(c);
}

// Times and owner; their failures skip the rest of the metadata.
bool keep_times_and_owner(regular_copy *c) {
  const copy_options &options = c->options;
  if (options.keep_times) {
    struct timespec times[2] = {c->source_status->st_atim, c->source_status->st_mtim};
    // A staged file is not at the name: only its descriptor reaches it.
    const char *by_name = c->staging ? nullptr : c->dest_at_name;
    if (set_dest_times(c->dest.get(), c->dest_dir_fd, by_name, times, 0) != 0) {
      report_error(0, errno, _("preserving times for %s"), quote_name(c->dest_name));
      if (options.strict_keep)
        return false;
    }
  }
  if (options.keep_owner && (c->source_status->st_uid != c->dest_status.st_uid
                        || c->source_status->st_gid != c->dest_status.st_gid)) {
    owner_outcome owner = set_dest_owner(options, c->dest_name, c->dest_dir_fd,
                                         c->dest_at_name, c->dest.get(), c->source_status,
                                         *c->new_dest, &c->dest_status);
    if (owner == owner_outcome::failed)
      return false;
    if (owner == owner_outcome::tolerated)
      c->source_mode &= ~set_id_and_sticky_bits;
  }
  return true;
}

// Whether the forced mode is already all the destination has: a file this
// call created, whose mode (taken on the open file, and changed by no step
// since) is the forced one, and which has no access ACL - none is handed
// down unless its directory has a default ACL. Setting the ACL of the forced
// mode would then change nothing, and asking costs less than setting. Every
// file is asked for itself: whoever owns the directory can give it a default
// ACL at any moment, and a file made after that carries the entries it hands
// down.
bool forced_mode_in_place(regular_copy *c) {
  const copy_options &options = c->options;
  if (!*c->new_dest || !c->dest_status_taken || options.keep_owner || options.keep_xattrs ||
      (options.forced_mode & set_id_and_sticky_bits) != 0 ||
      (c->dest_status.st_mode & permission_bits) != options.forced_mode)
    return false;
  return fgetxattr(c->dest.get(), "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA;
}

// The permission bits, by the first rule that applies.
bool set_permissions(regular_copy *c) {
  const copy_options &options = c->options;
  int fd = c->dest.get();
  if (options.keep_mode || options.moving)
    return copy_permissions(c->source_name, c->source.get(), c->dest_name, fd,
                            c->source_mode) || !options.strict_keep;
  if (options.use_forced_mode)
    return forced_mode_in_place(c) ||
           apply_permissions(c->dest_name, fd, options.forced_mode);
  if (options.mode_explicitly_dropped && *c->new_dest)
    return apply_permissions(c->dest_name, fd, 0666 & ~current_umask());
  mode_t omitted = c->omitted_permissions & ~current_umask();
  if ((omitted | c->extra_permissions) != 0
      && fchmod(fd, c->dest_mode & ~current_umask()) != 0) {
    report_error(0, errno, _("preserving permissions for %s"), quote_name(c->dest_name));
    return !options.strict_keep;
  }
  return true;
}

// The metadata (times, owner, attributes, permissions), on the open
// destination.
bool apply_metadata(regular_copy *c) {
  const copy_options &options = c->options;
  if (!keep_times_and_owner(c))
    return false;
  bool ok = true;
  if (options.keep_xattrs &&
      !copy_xattrs(c->source_name, c->source.get(), c->dest_name, c->dest.get(), options) &&
      options.strict_keep_xattrs)
    ok = false;
  if (!set_permissions(c))
    ok = false;
  return ok;
}

// Closes source and destination. A failed close of the destination may
// mean its data never reached the file.
bool close_both(regular_copy *c) {
  bool ok = true;
  if (c->dest && c->dest.close_checked() != 0) {
    report_error(0, errno, _("failed to close %s"), quote_name(c->dest_name));
    c->unfinished = true;
    ok = false;
  }
  if (c->source.close_checked() != 0) {
    report_error(0, errno, _("failed to close %s"), quote_name(c->source_name));
    ok = false;
  }
  return ok;
}

// A destination this call created and could not complete is removed, so no
// partly written file stands under the caller's name. Only the file made
// here goes: the name must still be that file (identity taken while it was
// open), and a file reached through a symbolic link is left alone, as
// unlinking the name would remove the link instead.
void remove_unfinished_dest(const regular_copy &c, const struct stat &made) {
  struct stat now;
  int saved_errno = errno;
  if (fstatat(c.dest_dir_fd, c.dest_at_name, &now, AT_SYMLINK_NOFOLLOW) == 0
      && now.st_dev == made.st_dev && now.st_ino == made.st_ino
      && unlinkat(c.dest_dir_fd, c.dest_at_name, 0) != 0 && errno != ENOENT)
    report_error(0, errno, _("cannot remove %s"), quote_name(c.dest_name));
  errno = saved_errno;
}

// The name of the private directory staged_file s made, as the user
// sees it: the destination's directory part followed by its name.
void report_private_dir_left(const char *dest_name, const staged_file &s, int error) {
  const char *slash = strrchr(dest_name, '/');
  size_t dir_length = slash ? static_cast<size_t>(slash + 1 - dest_name) : 0;
  size_t name_length = strlen(s.private_name);
  char *name = static_cast<char *>(must_malloc(dir_length + name_length + 1));
  memcpy(name, dest_name, dir_length);
  memcpy(name + dir_length, s.private_name, name_length + 1);
  report_error(0, error, _("cannot remove %s"), quote_name(name));
  free(name);
}

// The complete file put at the destination's name, the file it displaces
// given its backup name when one is asked for. Prints what failed.
bool place_complete_file(regular_copy *c, const struct stat &made) {
  displaced_keeper keeper = {keep_as_backup, c->backup};
  placement_failure failed;
  if (place_staged_file(c->staged, made, &failed, c->backup ? &keeper : nullptr) == 0)
    return true;
  switch (failed) {
  case placement_failure::closing:
    report_error(0, errno, _("failed to close %s"), quote_name(c->dest_name));
    break;
  case placement_failure::keeping:
    report_error(0, errno, _("cannot backup %s"), quote_name(c->dest_name));
    break;
  case placement_failure::removing:
    report_private_dir_left(c->dest_name, c->staged, errno);
    break;
  default:
    report_error(0, errno, _("cannot create regular file %s"), quote_name(c->dest_name));
    break;
  }
  return false;
}

// The end of a staged copy: the source closed, the caller's last steps,
// and the complete file put at the destination's name. Until then nothing
// at that name has changed, and on every failure nothing does.
bool place_new_file(regular_copy *c, bool ok, struct stat *created_status) {
  const copy_options &options = c->options;
  c->staged.fd = std::move(c->dest);
  if (c->source.close_checked() != 0) {
    report_error(0, errno, _("failed to close %s"), quote_name(c->source_name));
    ok = false;
  }
  if (options.report_debug)
    print_transfer_report(options, c->run.transfer_report);
  if (!ok || (options.finish_new_file &&
              !options.finish_new_file(c->staged, c->dest_name, *c->source_status, options,
                                        options.finish_context)))
    return false;

  // The file's identity, for the table of created names, for the checks
  // that the name holds it after each rename, and for taking the name
  // back after a failed close; the finishing steps may have left a new
  // file in its place. A file alike to the first needs none where it takes
  // a free name: its name is not recorded, and its close cannot fail
  // (copy_run); placing it elsewhere takes its identity then.
  struct stat made = c->dest_status;
  if (c->dest_identity_unknown && !c->staged.named())
    made = {};
  if ((made.st_mode == 0 && c->backup) ||
      (!c->dest_identity_unknown && (!c->dest_status_taken || c->staged.named()))) {
    if (fd_status(c->staged.fd.get(), &made) != 0) {
      report_error(0, errno, _("cannot fstat %s"), quote_name(c->dest_name));
      return false;
    }
  }
  if (!place_complete_file(c, made))
    return false;
  *created_status = made;
  return true;
}

}

bool copy_regular_file(const regular_file_request &request, copy_run &run,
                       regular_file_result *result) {
  const copy_options &options = request.options;
  *result = regular_file_result{.new_dest = request.new_dest};
  run.transfer_report.offload_state = REPORT_UNSET;
  run.transfer_report.clone_state =
      options.reflink_mode == REFLINK_NEVER ? REPORT_NO : REPORT_UNSET;
  run.transfer_report.sparse_scan_state = REPORT_UNSET;

  regular_copy c{.source_name = request.source_name,
                 .dest_name = request.dest_name,
                 .dest_dir_fd = request.dest_dir_fd,
                 .dest_at_name = *request.dest_rel_name ? request.dest_rel_name : ".",
                 .options = options,
                 .run = run,
                 .dest_mode = request.dest_mode,
                 .omitted_permissions = request.omitted_permissions,
                 .new_dest = &result->new_dest,
                 .source_status = request.source_status,
                 .backup = request.backup};
  c.source_mode = request.source_status->st_mode & permission_bits;
  c.staging = options.staging != STAGE_NONE && !ends_in_slash(c.dest_at_name);

  int source_flags = O_RDONLY | O_NOCTTY | (options.follow_mode == FOLLOW_NEVER ? O_NOFOLLOW : 0);
  if (request.opened_source && *request.opened_source) {
    c.source = std::move(*request.opened_source);
    c.source_status_is_open_file = true;
  } else {
    c.source.reset(open_for_copy(AT_FDCWD, request.source_name, source_flags));
  }
  if (!c.source) {
    report_error(0, errno, _("cannot open %s for reading"), quote_name(request.source_name));
    return false;
  }

  bool ok = transfer(&c) && apply_metadata(&c);
  if (c.staging) {
    ok = place_new_file(&c, ok, &result->created_status);
    // What is left of a file that did not take the name goes; a private
    // directory that cannot go is reported.
    if (c.staged.named() && discard_staged_file(c.staged, {}) != 0) {
      report_private_dir_left(request.dest_name, c.staged, errno);
      ok = false;
    }
    release_copy_buffer(&c.buffer);
    return ok;
  }

  // The identity of a file made here, for removing it if a failed close
  // leaves it unfinished; the data steps took it already.
  struct stat made = c.dest_status;
  bool removable = c.created_here && !c.created_through_link && c.dest
                   && (c.dest_status_taken || fd_status(c.dest.get(), &made) == 0);

  if (!close_both(&c))
    ok = false;
  if (!ok && c.unfinished && removable)
    remove_unfinished_dest(c, made);
  if (ok && removable)
    result->created_status = made;

  if (options.report_debug)
    print_transfer_report(options, run.transfer_report);
  release_copy_buffer(&c.buffer);
  return ok;
}

}
