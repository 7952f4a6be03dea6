/* faultfs: a FUSE file system for tests that passes every call through to a
 * backing directory and fails the calls it is told to fail, so that a
 * program's handling of I/O errors meets the errors a real kernel returns.
 *
 *   faultfs [FAULT...] BACKING MOUNTPOINT
 *
 * Faults, each given at most once:
 *   --read-error=NAME         reads of the file NAME (a path below the root,
 *                             without a leading slash) fail with EIO
 *   --write-error-after=BYTES every file opened for writing takes BYTES bytes
 *                             (the write that crosses the limit is cut short
 *                             there), then its writes fail with EIO
 *   --close-error             closing a descriptor of a file opened for
 *                             writing fails with EIO (the FUSE flush, whose
 *                             answer close(2) returns)
 *   --sync-error              fsync and fdatasync of a file fail with EIO, as
 *                             after a write-back that could not be done
 *   --dir-sync-error          fsync of a directory fails with EIO
 *
 * O_TMPFILE is always refused (EOPNOTSUPP): libfuse's high-level interface
 * has no operation for it, and the kernel says so to the caller.
 *
 * It runs in the foreground, single-threaded, until the mount point is
 * unmounted. Files are opened for direct I/O so that no read or write is
 * answered from the page cache without reaching the faults; inode numbers
 * are the backing files' own, and nothing is cached, so the backing
 * directory and the mount agree at every moment. */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

struct faults {
  const char *read_error_name;  /* NULL: none */
  long long write_limit;        /* -1: none */
  int close_error;
  int sync_error;
  int dir_sync_error;
};

static struct faults faults = {NULL, -1, 0, 0, 0};
static int backing_fd = -1;

/* One open file. */
struct open_file {
  int fd;
  int fail_reads;
  int writable;
  long long written;
};

/* The backing name of a FUSE path: "/" is ".", "/a/b" is "a/b". */
static const char *rel(const char *path) {
  if (path == NULL || path[0] == '\0' || strcmp(path, "/") == 0)
    return ".";
  return path[0] == '/' ? path + 1 : path;
}

static struct open_file *file_of(const struct fuse_file_info *fi) {
  return (struct open_file *)(uintptr_t)fi->fh;
}

static int fail(void) { return -errno; }

static void *ff_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->nullpath_ok = 1;
  /* An unlinked open file is not kept under a hidden name, which would be
   * a name left in the directory. */
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  return NULL;
}

static int ff_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  int r = fi ? fstat(file_of(fi)->fd, st)
             : fstatat(backing_fd, rel(path), st, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

static int ff_readlink(const char *path, char *buf, size_t size) {
  ssize_t n = readlinkat(backing_fd, rel(path), buf, size - 1);
  if (n < 0)
    return fail();
  buf[n] = '\0';
  return 0;
}

static int ff_mknod(const char *path, mode_t mode, dev_t dev) {
  return mknodat(backing_fd, rel(path), mode, dev) == 0 ? 0 : fail();
}

static int ff_mkdir(const char *path, mode_t mode) {
  return mkdirat(backing_fd, rel(path), mode) == 0 ? 0 : fail();
}

static int ff_unlink(const char *path) {
  return unlinkat(backing_fd, rel(path), 0) == 0 ? 0 : fail();
}

static int ff_rmdir(const char *path) {
  return unlinkat(backing_fd, rel(path), AT_REMOVEDIR) == 0 ? 0 : fail();
}

static int ff_symlink(const char *target, const char *path) {
  return symlinkat(target, backing_fd, rel(path)) == 0 ? 0 : fail();
}

static int ff_rename(const char *from, const char *to, unsigned int flags) {
  return renameat2(backing_fd, rel(from), backing_fd, rel(to), flags) == 0 ? 0 : fail();
}

static int ff_link(const char *from, const char *to) {
  return linkat(backing_fd, rel(from), backing_fd, rel(to), 0) == 0 ? 0 : fail();
}

static int ff_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int r = fi ? fchmod(file_of(fi)->fd, mode) : fchmodat(backing_fd, rel(path), mode, 0);
  return r == 0 ? 0 : fail();
}

static int ff_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  int r = fi ? fchown(file_of(fi)->fd, uid, gid)
             : fchownat(backing_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

static int ff_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi)
    return ftruncate(file_of(fi)->fd, size) == 0 ? 0 : fail();
  int fd = openat(backing_fd, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return fail();
  int r = ftruncate(fd, size) == 0 ? 0 : fail();
  close(fd);
  return r;
}

static int ff_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  int r = fi ? futimens(file_of(fi)->fd, tv)
             : utimensat(backing_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

static int open_backing(const char *path, int fd, struct fuse_file_info *fi) {
  if (fd < 0)
    return fail();
  struct open_file *f = calloc(1, sizeof *f);
  if (f == NULL) {
    close(fd);
    return -ENOMEM;
  }
  f->fd = fd;
  f->fail_reads = faults.read_error_name && strcmp(rel(path), faults.read_error_name) == 0;
  f->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
  fi->fh = (uintptr_t)f;
  fi->direct_io = 1;
  return 0;
}

/* The kernel has already handled O_CREAT and O_EXCL against the name. */
static int open_flags(int flags) {
  return (flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW)) | O_CLOEXEC;
}

static int ff_open(const char *path, struct fuse_file_info *fi) {
  return open_backing(path, openat(backing_fd, rel(path), open_flags(fi->flags)), fi);
}

static int ff_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  int flags = (fi->flags & ~O_NOCTTY) | O_CREAT | O_CLOEXEC;
  return open_backing(path, openat(backing_fd, rel(path), flags, mode), fi);
}

static int ff_read(const char *path, char *buf, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
  (void)path;
  struct open_file *f = file_of(fi);
  if (f->fail_reads)
    return -EIO;
  ssize_t n = pread(f->fd, buf, size, offset);
  return n < 0 ? fail() : (int)n;
}

static int ff_write(const char *path, const char *buf, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  (void)path;
  struct open_file *f = file_of(fi);
  if (faults.write_limit >= 0) {
    if (f->written >= faults.write_limit)
      return -EIO;
    if ((long long)size > faults.write_limit - f->written)
      size = (size_t)(faults.write_limit - f->written);
  }
  ssize_t n = pwrite(f->fd, buf, size, offset);
  if (n < 0)
    return fail();
  f->written += n;
  return (int)n;
}

static int ff_statfs(const char *path, struct statvfs *st) {
  (void)path;
  return fstatvfs(backing_fd, st) == 0 ? 0 : fail();
}

static int ff_flush(const char *path, struct fuse_file_info *fi) {
  (void)path;
  return faults.close_error && file_of(fi)->writable ? -EIO : 0;
}

static int ff_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  struct open_file *f = file_of(fi);
  close(f->fd);
  free(f);
  return 0;
}

static int ff_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  int fd = file_of(fi)->fd;
  if (faults.sync_error)
    return -EIO;
  return (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : fail();
}

/* Without this operation the kernel takes a directory's fsync for done. */
static int ff_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)fi;
  if (faults.dir_sync_error)
    return -EIO;
  int fd = openat(backing_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail();
  int result = (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : fail();
  close(fd);
  return result;
}

static int ff_fallocate(const char *path, int mode, off_t offset, off_t length,
                        struct fuse_file_info *fi) {
  (void)path;
  return fallocate(file_of(fi)->fd, mode, offset, length) == 0 ? 0 : fail();
}

/* Extended attributes by /proc name, since there are no *at calls for them. */
static void proc_name(char *out, size_t size, const char *path) {
  snprintf(out, size, "/proc/self/fd/%d/%s", backing_fd, rel(path));
}

static int ff_setxattr(const char *path, const char *name, const char *value, size_t size,
                       int flags) {
  char p[PATH_MAX + 64];
  proc_name(p, sizeof p, path);
  return lsetxattr(p, name, value, size, flags) == 0 ? 0 : fail();
}

static int ff_getxattr(const char *path, const char *name, char *value, size_t size) {
  char p[PATH_MAX + 64];
  proc_name(p, sizeof p, path);
  ssize_t n = lgetxattr(p, name, value, size);
  return n < 0 ? fail() : (int)n;
}

static int ff_listxattr(const char *path, char *list, size_t size) {
  char p[PATH_MAX + 64];
  proc_name(p, sizeof p, path);
  ssize_t n = llistxattr(p, list, size);
  return n < 0 ? fail() : (int)n;
}

static int ff_removexattr(const char *path, const char *name) {
  char p[PATH_MAX + 64];
  proc_name(p, sizeof p, path);
  return lremovexattr(p, name) == 0 ? 0 : fail();
}

/* The directory is opened at opendir and kept by its handle: with
   nullpath_ok the later calls on it may come without a path. */
static int ff_opendir(const char *path, struct fuse_file_info *fi) {
  int fd = openat(backing_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail();
  fi->fh = (uint64_t)fd;
  return 0;
}

static int ff_releasedir(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int ff_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  int fd = openat((int)fi->fh, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail();
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return fail();
  }
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st = {0};
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buf, entry->d_name, &st, 0, 0) != 0)
      break;
  }
  closedir(dir);
  return 0;
}

static const struct fuse_operations operations = {
    .getattr = ff_getattr,
    .readlink = ff_readlink,
    .mknod = ff_mknod,
    .mkdir = ff_mkdir,
    .unlink = ff_unlink,
    .rmdir = ff_rmdir,
    .symlink = ff_symlink,
    .rename = ff_rename,
    .link = ff_link,
    .chmod = ff_chmod,
    .chown = ff_chown,
    .truncate = ff_truncate,
    .open = ff_open,
    .read = ff_read,
    .write = ff_write,
    .statfs = ff_statfs,
    .flush = ff_flush,
    .release = ff_release,
    .fsync = ff_fsync,
    .fsyncdir = ff_fsyncdir,
    .setxattr = ff_setxattr,
    .getxattr = ff_getxattr,
    .listxattr = ff_listxattr,
    .removexattr = ff_removexattr,
    .opendir = ff_opendir,
    .readdir = ff_readdir,
    .releasedir = ff_releasedir,
    .init = ff_init,
    .create = ff_create,
    .utimens = ff_utimens,
    .fallocate = ff_fallocate,
};

static int usage(void) {
  fprintf(stderr,
          "usage: faultfs [--read-error=NAME] [--write-error-after=BYTES] [--close-error]"
          " [--sync-error] [--dir-sync-error]"
          " BACKING MOUNTPOINT\n");
  return 2;
}

static int starts_with(const char *text, const char *prefix, const char **rest) {
  size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0)
    return 0;
  *rest = text + n;
  return 1;
}

int main(int argc, char **argv) {
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    const char *value;
    if (starts_with(argv[i], "--read-error=", &value) && *value) {
      faults.read_error_name = value;
    } else if (starts_with(argv[i], "--write-error-after=", &value) && *value) {
      char *end;
      errno = 0;
      faults.write_limit = strtoll(value, &end, 10);
      if (errno || *end || faults.write_limit < 0)
        return usage();
    } else if (strcmp(argv[i], "--close-error") == 0) {
      faults.close_error = 1;
    } else if (strcmp(argv[i], "--sync-error") == 0) {
      faults.sync_error = 1;
    } else if (strcmp(argv[i], "--dir-sync-error") == 0) {
      faults.dir_sync_error = 1;
    } else {
      return usage();
    }
  }
  if (argc - i != 2)
    return usage();
  backing_fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing_fd < 0) {
    fprintf(stderr, "faultfs: %s: %s\n", argv[i], strerror(errno));
    return 1;
  }
  /* Modes are the caller's, already masked by the kernel. */
  umask(0);
  char *fuse_argv[] = {argv[0], "-f", "-s", "-o",
                       "fsname=faultfs,subtype=faultfs,allow_other,default_permissions",
                       argv[i + 1], NULL};
  return fuse_main(6, fuse_argv, &operations, NULL);
}
