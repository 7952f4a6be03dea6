/* Floor programs for the install benchmarks: the least work each job needs,
   linked like the installer (the system library, libacl and libattr loaded
   at start-up).

   install_floor one SOURCE DEST         copy one file, mode 0644
   install_floor many DIR SOURCE...      copy each SOURCE into DIR, mode 0644
   install_floor mkdirs PATH             make PATH and its ancestors, 0755

   A file is copied as install copies it: the source opened, the destination
   created exclusively with 0600, the data moved in the kernel (read and
   write when that is refused), the final mode set by descriptor. Exit 0, or
   1 with a message on the first failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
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

static int copy_one(const char *source, int dir, const char *dest) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return fail("open", source);
  int out = openat(dir, dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0)
    return fail("create", dest);
  if (copy_data(in, out) != 0 || fchmod(out, 0644) != 0 || close(out) != 0)
    return fail("copy", dest);
  close(in);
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

int main(int argc, char **argv) {
  umask(0);
  if (argc == 4 && strcmp(argv[1], "one") == 0)
    return copy_one(argv[2], AT_FDCWD, argv[3]);
  if (argc >= 4 && strcmp(argv[1], "many") == 0) {
    int dir = open(argv[2], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
      return fail("open", argv[2]);
    for (int i = 3; i < argc; i++) {
      const char *slash = strrchr(argv[i], '/');
      if (copy_one(argv[i], dir, slash ? slash + 1 : argv[i]) != 0)
        return 1;
    }
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "mkdirs") == 0)
    return make_dirs(argv[2]);
  fprintf(stderr, "usage: install_floor one SOURCE DEST | many DIR SOURCE... | mkdirs PATH\n");
  return 2;
}
