/* What the benchmark drivers share: a monotonic clock, one timed run of a
   program, and medians. */
#pragma once

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static inline double bench_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* Runs the program argv[0] with argv and waits for it; stores the wall time
   from spawn to reaping and the wait status. 0, or -1 after saying why. */
static inline int bench_timed_run(char *const argv[], double *seconds, int *status) {
  pid_t pid;
  double start = bench_now();
  if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) {
    perror(argv[0]);
    return -1;
  }
  if (waitpid(pid, status, 0) != pid) {
    perror("waitpid");
    return -1;
  }
  *seconds = bench_now() - start;
  return 0;
}

static inline int bench_compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* The median of n values, which it sorts. */
static inline double bench_median(double *values, int n) {
  qsort(values, n, sizeof *values, bench_compare_doubles);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
