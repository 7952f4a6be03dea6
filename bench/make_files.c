/* Makes the source trees of the install benchmarks without a process per
   file.

   make_files DIR COUNT     DIR/f1 ... DIR/fCOUNT, mode 0644, of 1-8 KiB
                            (1024 + (i * 7919) % 7169 bytes), random content

   DIR must exist. Exit 0, or 1 with a message. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_files DIR COUNT\n");
    return 2;
  }
  long count = atol(argv[2]);
  static char data[8193];
  umask(022);
  for (long i = 1; i <= count; i++) {
    size_t size = 1024 + (size_t)(i * 7919 % 7169);
    if (getrandom(data, size, 0) != (ssize_t)size) {
      perror("getrandom");
      return 1;
    }
    char name[4096];
    snprintf(name, sizeof name, "%s/f%ld", argv[1], i);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size || close(fd) != 0) {
      fprintf(stderr, "make_files: %s: %s\n", name, strerror(errno));
      return 1;
    }
  }
  return 0;
}
