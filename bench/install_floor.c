/* Floor programs for the install benchmarks: the least work each job needs,
   linked like the installer.

   install_floor one SOURCE DEST         copy one file, mode 0644
   install_floor many DIR SOURCE...      copy each SOURCE into DIR, mode 0644
   install_floor plain-one SOURCE DEST   the same two with the plain
   install_floor plain-many DIR SOURCE...  placement (see below)
   install_floor compare DIR SOURCE...   leave each DIR/NAME that is already
                                         a copy of SOURCE with mode 0644 alone
   install_floor dirs PATH...            make each PATH with one mkdir, 0755
   install_floor mkdirs PATH             make PATH and its ancestors, 0755

   A file is copied as install copies it: the source opened, the new file
   made unnamed in the destination's directory (O_TMPFILE, 0600), the data
   moved in the kernel (read and write when that is refused), the final mode
   set by descriptor, and the file linked into place under its name; when
   the name is taken, it is linked under a random name beside it and renamed
   over the destination. The plain placement creates the destination
   exclusively by name instead (7 system calls per new file). Exit 0, or 1
   with a message on the first failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char *what, const char *name) {
  fprintf(stderr, "install_floor: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static int copy_data(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0);
    if (n == 0)
      return 0;
    if (n < 0)
      break;
  }
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return -1;
  static char buf[1 << 17];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, n) != n)
      return -1;
  return n < 0 ? -1 : 0;
}

/* Links the unnamed file out as dir/dest, replacing what is there. */
static int place(int out, int dir, const char *dest) {
  if (linkat(out, "", dir, dest, AT_EMPTY_PATH) == 0)
    return 0;
  char proc[32];
  int by_proc = errno == ENOENT || errno == EPERM;
  if (by_proc) {
    /* No AT_EMPTY_PATH for this caller: name the descriptor instead. */
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
    if (linkat(AT_FDCWD, proc, dir, dest, AT_SYMLINK_FOLLOW) == 0)
      return 0;
  }
  if (errno != EEXIST)
    return -1;
  for (;;) {
    unsigned long long random;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
      return -1;
    char name[32];
    snprintf(name, sizeof name, ".floor-%llx", random);
    int linked = by_proc ? linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW)
                         : linkat(out, "", dir, name, AT_EMPTY_PATH);
    if (linked == 0)
      return renameat(dir, name, dir, dest);
    if (errno != EEXIST)
      return -1;
  }
}

/* Copies source to dest in dir; the new file is made in dir_name (dir's
   name, or "." for dest's own directory when dir is AT_FDCWD). */
static int copy_one(const char *source, int dir, const char *dir_name, const char *dest,
                    int plain) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail("open", source);
  int out = plain ? openat(dir, dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                  : openat(dir, dir_name, O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
  if (out < 0)
    return fail("create", dest);
  if (copy_data(in, out) != 0 || fchmod(out, 0644) != 0 || (!plain && place(out, dir, dest) != 0) ||
      close(out) != 0)
    return fail("copy", dest);
  close(in);
  return 0;
}

/* 1 when the two open files have the same content, 0 when not, -1. */
static int same_content(int a, int b) {
  static char x[1 << 16], y[1 << 16];
  for (;;) {
    ssize_t n = read(a, x, sizeof x);
    if (n < 0)
      return -1;
    if (n == 0)
      return read(b, y, 1) == 0;
    for (ssize_t got = 0; got < n;) {
      ssize_t m = read(b, y + got, n - got);
      if (m <= 0)
        return m < 0 ? -1 : 0;
      got += m;
    }
    if (memcmp(x, y, n) != 0)
      return 0;
  }
}

/* The least install -C needs for a destination that is already the copy:
   both opened, both statuses, the size, type, mode and owner compared, the
   contents compared; nothing written. */
static int compare_one(const char *source, int dir, const char *dest) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail("open", source);
  int out = openat(dir, dest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0)
    return fail("open", dest);
  struct stat s, d;
  if (fstat(in, &s) != 0 || fstat(out, &d) != 0)
    return fail("status", dest);
  int same = S_ISREG(d.st_mode) && (d.st_mode & 07777) == 0644 && d.st_uid == geteuid() &&
             d.st_gid == getegid() && d.st_size == s.st_size ? same_content(in, out) : 0;
  if (same < 0)
    return fail("read", dest);
  close(out);
  close(in);
  if (!same) {
    errno = 0;
    fprintf(stderr, "install_floor: %s differs from %s\n", dest, source);
    return 1;
  }
  return 0;
}

static int make_dirs(char *path) {
  int dir = AT_FDCWD;
  for (char *component = path; *component;) {
    char *slash = strchr(component, '/');
    if (slash)
      *slash = '\0';
    if (mkdirat(dir, component, 0755) != 0 && errno != EEXIST)
      return fail("mkdir", component);
    int next = openat(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return fail("open", component);
    if (dir != AT_FDCWD)
      close(dir);
    dir = next;
    if (!slash)
      break;
    component = slash + 1;
  }
  return 0;
}

static int copy_job(const char *source, int dir, const char *dest, int plain) {
  return copy_one(source, dir, ".", dest, plain);
}

static int each_in_dir(int argc, char **argv, int (*job)(const char *, int, const char *, int),
                       int plain) {
  int dir = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return fail("open", argv[2]);
  for (int i = 3; i < argc; i++) {
    const char *slash = strrchr(argv[i], '/');
    if (job(argv[i], dir, slash ? slash + 1 : argv[i], plain) != 0)
      return 1;
  }
  return 0;
}

static int compare_job(const char *source, int dir, const char *dest, int unused) {
  (void)unused;
  return compare_one(source, dir, dest);
}

int main(int argc, char **argv) {
  umask(0);
  const char *mode = argc > 1 ? argv[1] : "";
  int plain = strncmp(mode, "plain-", 6) == 0;
  if (plain)
    mode += 6;
  if (argc == 4 && strcmp(mode, "one") == 0) {
    /* The directory by name, as the file's own directory is not open. */
    char *dir_name = strdup(argv[3]);
    char *slash = strrchr(dir_name, '/');
    if (!slash)
      strcpy(dir_name, ".");
    else
      slash[slash == dir_name] = '\0';
    return copy_one(argv[2], AT_FDCWD, dir_name, argv[3], plain);
  }
  if (argc >= 4 && strcmp(mode, "many") == 0)
    return each_in_dir(argc, argv, copy_job, plain);
  if (argc >= 4 && !plain && strcmp(mode, "compare") == 0)
    return each_in_dir(argc, argv, compare_job, 0);
  if (argc >= 3 && !plain && strcmp(mode, "dirs") == 0) {
    for (int i = 2; i < argc; i++)
      if (mkdir(argv[i], 0755) != 0)
        return fail("mkdir", argv[i]);
    return 0;
  }
  if (argc == 3 && !plain && strcmp(mode, "mkdirs") == 0)
    return make_dirs(argv[2]);
  fprintf(stderr, "usage: install_floor [plain-]one SOURCE DEST | [plain-]many DIR SOURCE...\n"
                  "     | compare DIR SOURCE... | dirs PATH... | mkdirs PATH\n");
  return 2;
}
