/* Driver of the install benchmarks.

   install_measure [-max RATIO] [-refs N] [-judge K] [-setup PROGRAM ARGS... ;]
                   ROUNDS CLEAN -- FLOOR ARGS... -- PROGRAM ARGS... [-- ...]

   Runs each command once per round, interleaved (the order rotating every
   round), ROUNDS rounds after one warm-up round. Before every run CLEAN is
   removed with everything in it and, when it ends in "/", made again as an
   empty directory, and then the setup command (if any) is run, so each run
   starts from the same tree; then everything written so far is put on the
   disk (sync), so that no run pays for the writeback of the runs and the
   removals before it. None of that work is timed. A command may begin
   with a word @LABEL, the name it is reported under (default: the last
   component of its program's name). The first N commands (default 1) are
   the references: the first is reported as "floor". Prints, for each
   command, the median wall time of a run and the median over rounds of its
   time divided by each reference's time in the same round.

   Exit status: 0 when the median ratio to the first reference of each of
   the K commands after the references (default 1) is at most RATIO
   (default 1.10), 1 when one is above, 2 on a usage or system error. */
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

static int usage(const char *self) {
  fprintf(stderr,
          "usage: %s [-max RATIO] [-refs N] [-judge K] [-setup PROGRAM ARGS... ;]\n"
          "       ROUNDS CLEAN -- FLOOR ARGS... -- PROGRAM ARGS... [-- ...]\n",
          self);
  return 2;
}

int main(int argc, char **argv) {
  double max_ratio = 1.10;
  int refs = 1, judged = 1;
  char **setup = NULL;
  int arg = 1;
  for (;;) {
    if (arg + 1 < argc && strcmp(argv[arg], "-max") == 0)
      max_ratio = atof(argv[arg + 1]);
    else if (arg + 1 < argc && strcmp(argv[arg], "-refs") == 0)
      refs = atoi(argv[arg + 1]);
    else if (arg + 1 < argc && strcmp(argv[arg], "-judge") == 0)
      judged = atoi(argv[arg + 1]);
    else if (arg + 1 < argc && strcmp(argv[arg], "-setup") == 0) {
      setup = argv + arg + 1;
      while (arg < argc && strcmp(argv[arg], ";") != 0)
        arg++;
      if (arg == argc)
        return usage(argv[0]);
      argv[arg++] = NULL;
      continue;
    } else
      break;
    arg += 2;
  }
  if (argc - arg < 5 || refs < 1 || judged < 0)
    return usage(argv[0]);
  int rounds = atoi(argv[arg]);
  const char *clean_path = argv[arg + 1];
  if (rounds < 1 || strcmp(argv[arg + 2], "--") != 0)
    return usage(argv[0]);

  /* Split the rest at each "--" into commands, each with its label. */
  char ***commands = calloc(argc, sizeof *commands);
  const char **labels = calloc(argc, sizeof *labels);
  int count = 0;
  for (int i = arg + 2; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (i + 1 < argc)
        commands[count++] = argv + i + 1;
    }
  }
  for (int c = 0; c < count; c++) {
    if (commands[c][0] && commands[c][0][0] == '@') {
      labels[c] = commands[c][0] + 1;
      commands[c]++;
    } else {
      const char *name = commands[c][0] ? strrchr(commands[c][0], '/') : NULL;
      labels[c] = c == 0 ? "floor" : name ? name + 1 : commands[c][0];
    }
    if (!commands[c][0])
      return usage(argv[0]);
  }
  if (count < refs + judged || count < 2)
    return usage(argv[0]);

  double *times = calloc((size_t)rounds * count, sizeof *times);
  for (int round = -1; round < rounds; round++) {
    for (int k = 0; k < count; k++) {
      int c = (k + (round < 0 ? 0 : round)) % count;
      double seconds, unused;
      if (clean(clean_path) != 0 || (setup && run_once(setup, &unused) != 0))
        return 2;
      /* The removals and writes so far go to the disk now, not during the
         timed run, which would then pay for the run before it. */
      sync();
      if (run_once(commands[c], &seconds) != 0)
        return 2;
      if (round >= 0)
        times[(size_t)round * count + c] = seconds;
    }
  }
  clean(clean_path);

  double *column = calloc(rounds, sizeof *column);
  int missed = 0;
  for (int c = 0; c < count; c++) {
    for (int r = 0; r < rounds; r++)
      column[r] = times[(size_t)r * count + c];
    printf("  %-26s median %10.3f ms ", labels[c], bench_median(column, rounds) * 1e3);
    double first_ratio = 0;
    for (int ref = 0; ref < refs; ref++) {
      for (int r = 0; r < rounds; r++)
        column[r] = times[(size_t)r * count + c] / times[(size_t)r * count + ref];
      double ratio = bench_median(column, rounds);
      if (ref == 0)
        first_ratio = ratio;
      printf("  ratio to %s %.3f", labels[ref], ratio);
    }
    printf("\n");
    if (c >= refs && c < refs + judged) {
      if (first_ratio > max_ratio) {
        printf("  target missed: %s %.3f > %.2f (by %.1f%%)\n", labels[c], first_ratio, max_ratio,
               (first_ratio / max_ratio - 1) * 100);
        missed = 1;
      } else {
        printf("  within target: %s %.3f <= %.2f\n", labels[c], first_ratio, max_ratio);
      }
    }
  }
  return missed;
}
