/* Prints the descriptors this process has open, one number a line in
   increasing order, read from /proc/self/fd; the descriptor of that listing
   itself is among them. For the tests of what a child program inherits.
   Exits 1 when the listing cannot be read. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

static int compare_ints(const void *a, const void *b) {
  int x = *(const int *)a, y = *(const int *)b;
  return (x > y) - (x < y);
}

int main(void) {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) {
    perror("/proc/self/fd");
    return 1;
  }
  int numbers[1024];
  size_t count = 0;
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL && count < sizeof numbers / sizeof numbers[0]) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
      continue;
    numbers[count++] = atoi(entry->d_name);
  }
  qsort(numbers, count, sizeof numbers[0], compare_ints);
  for (size_t i = 0; i < count; i++)
    printf("%d\n", numbers[i]);
  closedir(dir);
  return fflush(stdout) == 0 ? 0 : 1;
}
