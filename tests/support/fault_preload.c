/* Preloaded into a program under test (LD_PRELOAD) to fail, or to attack,
   the calls that put a new file in place, on any file system: faultfs
   cannot make unnamed files, so the unnamed file's close, link and
   rename are reached only this way. What it does is chosen by the
   environment; each variable unset leaves its calls alone.

   KESTREL_FAIL_CLOSE_UNDER=DIR   close(2) of a regular file whose name
                                  (/proc/self/fd) lies below DIR, unnamed
                                  ones included: closed, then EIO.
   KESTREL_FAIL_LINK_UNNAMED=1    linkat(2) of an unnamed file (by
                                  AT_EMPTY_PATH or through /proc): EIO.
   KESTREL_FAIL_RENAME_TO=NAME    renameat(2) and renameat2(2) to a name
                                  whose last component is NAME: EIO,
                                  nothing renamed.
   KESTREL_REFUSE_EXCHANGE=1      renameat2(2) with RENAME_EXCHANGE:
                                  EINVAL, as file systems without it say.
   KESTREL_SWAP_FROM=DIR          what the writer of DIR can do: just
   KESTREL_SWAP_TARGET=PATH       before a rename from a name in DIR
                                  beginning with ".kestrel-", that name
                                  is replaced by a symbolic link to PATH. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1U << 1)
#endif

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static int fail_with(int error) {
  errno = error;
  return -1;
}

/* The name of descriptor fd, or "" when it has none. */
static void name_of_fd(int fd, char *buf, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, size - 1);
  buf[n < 0 ? 0 : n] = '\0';
}

static int below(const char *name, const char *dir) {
  size_t length = strlen(dir);
  return strncmp(name, dir, length) == 0 && name[length] == '/';
}

static const char *last_component(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

int close(int fd) {
  static int (*real_close)(int);
  if (!real_close)
    real_close = (int (*)(int))next("close");
  const char *dir = getenv("KESTREL_FAIL_CLOSE_UNDER");
  struct stat st;
  int chosen = 0;
  if (dir && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char name[PATH_MAX];
    name_of_fd(fd, name, sizeof name);
    chosen = below(name, dir);
  }
  int result = real_close(fd);
  return chosen && result == 0 ? fail_with(EIO) : result;
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
  static int (*real_linkat)(int, const char *, int, const char *, int);
  if (!real_linkat)
    real_linkat = (int (*)(int, const char *, int, const char *, int))next("linkat");
  int unnamed = (flags & AT_EMPTY_PATH) || strncmp(oldpath, "/proc/self/fd/", 14) == 0;
  if (unnamed && getenv("KESTREL_FAIL_LINK_UNNAMED"))
    return fail_with(EIO);
  return real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

/* The attack of KESTREL_SWAP_FROM, and whether the rename to newpath is to
   fail. */
static int before_rename(int olddirfd, const char *oldpath, const char *newpath) {
  const char *swap_dir = getenv("KESTREL_SWAP_FROM");
  const char *target = getenv("KESTREL_SWAP_TARGET");
  if (swap_dir && target && strncmp(last_component(oldpath), ".kestrel-", 9) == 0) {
    char dir[PATH_MAX];
    name_of_fd(olddirfd, dir, sizeof dir);
    if (strcmp(dir, swap_dir) == 0 && unlinkat(olddirfd, oldpath, 0) == 0)
      symlinkat(target, olddirfd, oldpath);
  }
  const char *fail_to = getenv("KESTREL_FAIL_RENAME_TO");
  return fail_to && strcmp(last_component(newpath), fail_to) == 0;
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
  static int (*real_renameat)(int, const char *, int, const char *);
  if (!real_renameat)
    real_renameat = (int (*)(int, const char *, int, const char *))next("renameat");
  if (before_rename(olddirfd, oldpath, newpath))
    return fail_with(EIO);
  return real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

/* The programs call renameat2 through syscall(2), which older C libraries
   need. */
long syscall(long number, ...) {
  static long (*real_syscall)(long, ...);
  if (!real_syscall)
    real_syscall = (long (*)(long, ...))next("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; i++)
    a[i] = va_arg(args, long);
  va_end(args);
  if (number == SYS_renameat2) {
    if (((unsigned int)a[4] & RENAME_EXCHANGE) && getenv("KESTREL_REFUSE_EXCHANGE"))
      return fail_with(EINVAL);
    if (before_rename((int)a[0], (const char *)a[1], (const char *)a[3]))
      return fail_with(EIO);
  }
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
