/* Start-up benchmark driver.

   measure RUNS FILE FLOOR PROGRAM...

   Runs FLOOR and each PROGRAM as "NAME -f FILE", interleaved (one run of
   each per round, the order rotating every round), RUNS rounds after a
   warm-up. For each program it prints the median wall time per run, the
   median over rounds of its time divided by the floor's time in the same
   round, and the median peak resident set (ru_maxrss from wait4).

   Exit status: 0 when the first PROGRAM is within the targets (ratio at most
   1.10, peak memory at most 10% above the floor's), 1 when it misses one,
   2 on a usage or system error. Later programs are only reported. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static const double max_ratio = 1.10;
static const double max_memory_ratio = 1.10;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* One run of program; stores its wall time and peak memory. */
static int run_once(const char *program, const char *file, double *seconds, long *maxrss_kb) {
  char *argv[] = {(char *)program, (char *)"-f", (char *)file, NULL};
  pid_t pid;
  double start = now();
  if (posix_spawn(&pid, program, NULL, NULL, argv, environ) != 0) {
    perror(program);
    return -1;
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("wait4");
    return -1;
  }
  *seconds = now() - start;
  *maxrss_kb = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s -f %s: exit status %d, expected 0\n", program, file, status);
    return -1;
  }
  return 0;
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int n) {
  qsort(values, n, sizeof *values, compare_doubles);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s RUNS FILE FLOOR PROGRAM...\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  const char *file = argv[2];
  char **programs = argv + 3;
  int count = argc - 3;
  if (runs < 1)
    return 2;

  double *times = calloc((size_t)runs * count, sizeof *times);
  double *memory = calloc((size_t)runs * count, sizeof *memory);
  double *scratch = calloc(runs, sizeof *scratch);
  if (!times || !memory || !scratch)
    return 2;

  int warm_up = runs / 10 + 10;
  for (int round = -warm_up; round < runs; round++) {
    for (int k = 0; k < count; k++) {
      int p = (k + (round < 0 ? 0 : round)) % count;
      double seconds;
      long kb;
      if (run_once(programs[p], file, &seconds, &kb) != 0)
        return 2;
      if (round >= 0) {
        times[(size_t)p * runs + round] = seconds;
        memory[(size_t)p * runs + round] = kb;
      }
    }
  }

  double floor_time, floor_memory;
  memcpy(scratch, times, runs * sizeof *scratch);
  floor_time = median(scratch, runs);
  memcpy(scratch, memory, runs * sizeof *scratch);
  floor_memory = median(scratch, runs);
  printf("%-52s %10s %8s %10s\n", "program", "median", "ratio", "peak RSS");
  printf("%-52s %8.1fus %8s %7.0f KiB\n", programs[0], floor_time * 1e6, "1.000", floor_memory);

  int status = 0;
  for (int p = 1; p < count; p++) {
    double *t = times + (size_t)p * runs;
    for (int r = 0; r < runs; r++)
      scratch[r] = t[r] / times[r];
    double ratio = median(scratch, runs);
    memcpy(scratch, t, runs * sizeof *scratch);
    double time = median(scratch, runs);
    memcpy(scratch, memory + (size_t)p * runs, runs * sizeof *scratch);
    double mem = median(scratch, runs);
    double mem_ratio = mem / floor_memory;
    const char *verdict = "";
    if (p == 1) {
      int ok = ratio <= max_ratio && mem_ratio <= max_memory_ratio;
      verdict = ok ? "  within target" : "  TARGET MISSED";
      if (!ok)
        status = 1;
    }
    printf("%-52s %8.1fus %8.3f %7.0f KiB (%+.1f%%)%s\n", programs[p], time * 1e6, ratio, mem,
           (mem_ratio - 1) * 100, verdict);
  }
  printf("targets for %s: time ratio <= %.2f, peak memory <= floor + %.0f%%\n", programs[1],
         max_ratio, (max_memory_ratio - 1) * 100);
  return status;
}
