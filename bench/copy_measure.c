/* Copy benchmark driver.

     copy_measure ROUNDS SOURCE DEST FLOOR PROGRAM [MAX_RATIO [MAX_BLOCKS]]

   Runs "FLOOR SOURCE DEST" and "PROGRAM SOURCE DEST" interleaved (one run of
   each per round, the order alternating), after one warm-up run of each,
   removing DEST after every run (outside the timing). Prints for each the
   median wall time, the median over rounds of PROGRAM's time divided by
   FLOOR's, and the 512-byte blocks DEST had after the last run against the
   source's. Exit status 0; 1 when the ratio is above MAX_RATIO or DEST had
   more than MAX_BLOCKS blocks ("source": the source's); 2 on a usage or
   system error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_timing.h"

/* One run; its wall time, and DEST's blocks before it is removed. */
static int run_once(const char *program, const char *source, const char *dest, double *seconds,
                    long long *blocks) {
  char *argv[] = {(char *)program, (char *)source, (char *)dest, NULL};
  int status;
  if (bench_timed_run(argv, seconds, &status) != 0)
    return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", program);
    return -1;
  }
  struct stat st;
  if (stat(dest, &st) != 0 || unlink(dest) != 0) {
    perror(dest);
    return -1;
  }
  *blocks = (long long)st.st_blocks;
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 6 || argc > 8 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: copy_measure ROUNDS SOURCE DEST FLOOR PROGRAM [MAX_RATIO [MAX_BLOCKS]]\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  const char *source = argv[2], *dest = argv[3], *programs[2] = {argv[4], argv[5]};
  struct stat st;
  if (stat(source, &st) != 0) {
    perror(source);
    return 2;
  }
  double *times[2], *ratios = malloc(sizeof(double) * (size_t)rounds);
  times[0] = malloc(sizeof(double) * (size_t)rounds);
  times[1] = malloc(sizeof(double) * (size_t)rounds);
  long long blocks[2];
  double t;
  for (int p = 0; p < 2; p++)
    if (run_once(programs[p], source, dest, &t, &blocks[p]) != 0)
      return 2;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 2; k++) {
      int p = (r + k) % 2;
      if (run_once(programs[p], source, dest, &times[p][r], &blocks[p]) != 0)
        return 2;
    }
    ratios[r] = times[1][r] / times[0][r];
  }
  printf("  floor   %10.6f s  blocks %lld\n", bench_median(times[0], rounds), blocks[0]);
  printf("  kestrel %10.6f s  blocks %lld  (source %lld)\n", bench_median(times[1], rounds), blocks[1],
         (long long)st.st_blocks);
  double ratio = bench_median(ratios, rounds);
  printf("  ratio   %10.3f (median of %d interleaved rounds)\n", ratio, rounds);
  int status = 0;
  if (argc > 6 && ratio > atof(argv[6])) {
    printf("  target missed: ratio above %s\n", argv[6]);
    status = 1;
  }
  if (argc > 7) {
    long long max_blocks = strcmp(argv[7], "source") == 0 ? (long long)st.st_blocks
                                                          : atoll(argv[7]);
    if (blocks[1] > max_blocks) {
      printf("  target missed: %lld blocks, more than %lld\n", blocks[1], max_blocks);
      status = 1;
    }
  }
  return status;
}
