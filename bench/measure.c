/* Start-up benchmark driver.

   measure RUNS FILE FLOOR PROGRAM...

   Runs FLOOR and each PROGRAM as "NAME -f FILE", interleaved (one run of
   each per round, the order rotating every round), RUNS rounds after a
   warm-up. For each program it prints the median wall time per run, the
   median over rounds of its time divided by the floor's time in the same
   round, and the median peak resident set.

   The peak resident set is read from /proc/PID/status (VmHWM) while the
   program is held at its exit under ptrace, in rounds of their own so that
   tracing does not slow the timed runs. The rusage of wait4 would not do:
   its ru_maxrss includes the resident set the child had before the exec,
   which after posix_spawn is this driver's own.

   Exit status: 0 when the first PROGRAM is within the targets (time ratio
   at most 1.05, peak memory at most 5% above the floor's), 1 when it misses
   one, 2 on a usage or system error. Later programs are only reported. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_timing.h"

static const double max_ratio = 1.05;
static const double max_memory_ratio = 1.05;

static int check_exit(const char *program, const char *file, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s -f %s: wait status %d, expected exit status 0\n", program, file, status);
    return -1;
  }
  return 0;
}

/* One run of program; stores its wall time. */
static int time_once(const char *program, const char *file, double *seconds) {
  char *argv[] = {(char *)program, (char *)"-f", (char *)file, NULL};
  int status;
  if (bench_timed_run(argv, seconds, &status) != 0)
    return -1;
  return check_exit(program, file, status);
}

/* VmHWM of process pid in KiB, or -1. */
static long peak_resident_kb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f)
    return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
      break;
  fclose(f);
  return kb;
}

/* One traced run of program; stores its peak resident set. */
static int measure_memory_once(const char *program, const char *file, long *kb) {
  char *argv[] = {(char *)program, (char *)"-f", (char *)file, NULL};
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return -1;
  }
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execve(program, argv, environ);
    _exit(127);
  }
  int status;
  /* Stopped by the exec; then stop again at the exit, memory still mapped. */
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)) != 0 ||
      ptrace(PTRACE_CONT, pid, NULL, NULL) != 0 || waitpid(pid, &status, 0) != pid) {
    perror("tracing the program");
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  *kb = -1;
  if (WIFSTOPPED(status) && status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
    *kb = peak_resident_kb(pid);
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    if (waitpid(pid, &status, 0) != pid) {
      perror("waitpid");
      return -1;
    }
  }
  if (check_exit(program, file, status) != 0)
    return -1;
  if (*kb < 0) {
    fprintf(stderr, "%s: no peak resident set\n", program);
    return -1;
  }
  return 0;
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
  int memory_runs = runs < 100 ? runs : 100;

  double *times = calloc((size_t)runs * count, sizeof *times);
  double *memory = calloc((size_t)memory_runs * count, sizeof *memory);
  double *scratch = calloc(runs, sizeof *scratch);
  if (!times || !memory || !scratch)
    return 2;

  int warm_up = runs / 10 + 10;
  for (int round = -warm_up; round < runs; round++) {
    for (int k = 0; k < count; k++) {
      int p = (k + (round < 0 ? 0 : round)) % count;
      double seconds;
      if (time_once(programs[p], file, &seconds) != 0)
        return 2;
      if (round >= 0)
        times[(size_t)p * runs + round] = seconds;
    }
  }
  for (int round = 0; round < memory_runs; round++) {
    for (int k = 0; k < count; k++) {
      int p = (k + round) % count;
      long kb;
      if (measure_memory_once(programs[p], file, &kb) != 0)
        return 2;
      memory[(size_t)p * memory_runs + round] = kb;
    }
  }

  double floor_time, floor_memory;
  memcpy(scratch, times, runs * sizeof *scratch);
  floor_time = bench_median(scratch, runs);
  memcpy(scratch, memory, memory_runs * sizeof *scratch);
  floor_memory = bench_median(scratch, memory_runs);
  printf("%-40s %10s %8s %10s\n", "program", "median", "ratio", "peak RSS");
  printf("%-40s %8.1fus %8s %7.0f KiB\n", programs[0], floor_time * 1e6, "1.000", floor_memory);

  int status = 0;
  for (int p = 1; p < count; p++) {
    double *t = times + (size_t)p * runs;
    for (int r = 0; r < runs; r++)
      scratch[r] = t[r] / times[r];
    double ratio = bench_median(scratch, runs);
    memcpy(scratch, t, runs * sizeof *scratch);
    double time = bench_median(scratch, runs);
    memcpy(scratch, memory + (size_t)p * memory_runs, memory_runs * sizeof *scratch);
    double mem = bench_median(scratch, memory_runs);
    double mem_ratio = mem / floor_memory;
    const char *verdict = "";
    if (p == 1) {
      int ok = ratio <= max_ratio && mem_ratio <= max_memory_ratio;
      verdict = ok ? "  within target" : "  TARGET MISSED";
      if (!ok)
        status = 1;
    }
    printf("%-40s %8.1fus %8.3f %7.0f KiB (%+.1f%%)%s\n", programs[p], time * 1e6, ratio, mem,
           (mem_ratio - 1) * 100, verdict);
  }
  printf("targets for %s: time ratio <= %.2f, peak memory <= floor + %.0f%%\n", programs[1],
         max_ratio, (max_memory_ratio - 1) * 100);
  return status;
}
