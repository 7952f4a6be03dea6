/* The least a program can do to copy one regular file as install does:
   share the blocks when the file system can; otherwise copy the data
   extents in the kernel, leaving the holes; then one fchmod to 0600.
     copy_floor SOURCE DEST */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int copy_extents(int in, int out, off_t size) {
  off_t data = lseek(in, 0, SEEK_DATA);
  while (data >= 0 && data < size) {
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0)
      return -1;
    off_t from = data, to = data;
    while (from < hole) {
      ssize_t n = copy_file_range(in, &from, out, &to, (size_t)(hole - from), 0);
      if (n <= 0)
        return -1;
    }
    data = lseek(in, hole, SEEK_DATA);
  }
  if (data < 0 && errno != ENXIO)
    return -1;
  return ftruncate(out, size);
}

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  struct stat st;
  if (in < 0 || out < 0 || fstat(in, &st) != 0) {
    perror("open");
    return 1;
  }
  if (ioctl(out, FICLONE, in) != 0 && copy_extents(in, out, st.st_size) != 0) {
    perror("copy");
    return 1;
  }
  if (fchmod(out, 0600) != 0 || close(out) != 0) {
    perror("close");
    return 1;
  }
  close(in);
  return 0;
}
