/* Driver of the install benchmarks.

   install_measure [-max RATIO] ROUNDS CLEAN -- FLOOR ARGS... -- PROGRAM ARGS... [-- ...]

   Runs the floor command and each program command once per round,
   interleaved (the order rotating every round), ROUNDS rounds after one
   warm-up round. Before every run CLEAN is removed with everything in it
   and, when it ends in "/", made again as an empty directory, so each run
   starts from the same tree; that work is not timed. Prints, for each
   command, the median wall time of a run and the median over rounds of its
   time divided by the floor's time in the same round.

   Exit status: 0 when the first program's median ratio is at most RATIO
   (default 1.10), 1 when it is above, 2 on a usage or system error. */
#define _GNU_SOURCE
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_timing.h"

static int remove_one(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)ftw;
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

static int clean(const char *path) {
  if (nftw(path, remove_one, 64, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
    perror(path);
    return -1;
  }
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/' && mkdir(path, 0755) != 0) {
    perror(path);
    return -1;
  }
  return 0;
}

static int run_once(char **argv, double *seconds) {
  int status;
  if (bench_timed_run(argv, seconds, &status) != 0)
    return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: exit status %d, expected 0\n", argv[0], status);
    return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  double max_ratio = 1.10;
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "-max") == 0) {
    max_ratio = atof(argv[arg + 1]);
    arg += 2;
  }
  if (argc - arg < 5) {
    fprintf(stderr, "usage: %s [-max RATIO] ROUNDS CLEAN -- FLOOR ARGS... -- PROGRAM ARGS...\n",
            argv[0]);
    return 2;
  }
  int rounds = atoi(argv[arg]);
  const char *clean_path = argv[arg + 1];
  if (rounds < 1 || strcmp(argv[arg + 2], "--") != 0)
    return 2;

  /* Split the rest at each "--" into commands. */
  char ***commands = calloc(argc, sizeof *commands);
  int count = 0;
  for (int i = arg + 2; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (i + 1 < argc)
        commands[count++] = argv + i + 1;
    }
  }
  if (count < 2)
    return 2;

  double *times = calloc((size_t)rounds * count, sizeof *times);
  for (int round = -1; round < rounds; round++) {
    for (int k = 0; k < count; k++) {
      int c = (k + (round < 0 ? 0 : round)) % count;
      double seconds;
      if (clean(clean_path) != 0 || run_once(commands[c], &seconds) != 0)
        return 2;
      if (round >= 0)
        times[(size_t)round * count + c] = seconds;
    }
  }
  clean(clean_path);

  double *column = calloc(rounds, sizeof *column);
  double first_ratio = 0;
  for (int c = 0; c < count; c++) {
    for (int r = 0; r < rounds; r++)
      column[r] = times[(size_t)r * count + c];
    double time = bench_median(column, rounds);
    for (int r = 0; r < rounds; r++)
      column[r] = times[(size_t)r * count + c] / times[(size_t)r * count];
    double ratio = bench_median(column, rounds);
    if (c == 1)
      first_ratio = ratio;
    const char *name = strrchr(commands[c][0], '/');
    printf("  %-26s median %10.3f ms   ratio to floor %.3f\n",
           c == 0 ? "floor" : name ? name + 1 : commands[c][0], time * 1e3, ratio);
  }
  if (first_ratio > max_ratio) {
    printf("  target missed: %.3f > %.2f (by %.1f%%)\n", first_ratio, max_ratio,
           (first_ratio / max_ratio - 1) * 100);
    return 1;
  }
  printf("  within target: %.3f <= %.2f\n", first_ratio, max_ratio);
  return 0;
}
