// Digest speed of each SHA-256 compression function, for the record
// benchmark (bench/install_record.sh).
//   sha256_speed ROUNDS MIB
// Digests MIB MiB of random bytes once per engine per round, interleaved
// (the order alternating every round), after one warm-up round, and prints
// each engine's median MB/s (10^6 bytes a second). Engines the CPU lacks are
// reported as such. Exit 0, or 2 on a usage error.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <memory>

#include "bench_timing.h"
#include "lib/sha256.h"
#include "lib/sha256_testing.h"

int main(int argc, char **argv) {
  using kestrel::sha256_engine;
  int rounds = argc == 3 ? atoi(argv[1]) : 0;
  size_t size = argc == 3 ? static_cast<size_t>(atol(argv[2])) << 20 : 0;
  if (rounds < 1 || size == 0) {
    fprintf(stderr, "usage: sha256_speed ROUNDS MIB\n");
    return 2;
  }
  std::unique_ptr<unsigned char[]> data(new unsigned char[size]);
  for (size_t at = 0; at < size;) {
    ssize_t n = getrandom(data.get() + at, size - at, 0);
    if (n <= 0) {
      perror("getrandom");
      return 2;
    }
    at += static_cast<size_t>(n);
  }
  const struct {
    sha256_engine engine;
    const char *name;
  } engines[] = {{sha256_engine::portable, "portable"},
                 {sha256_engine::sha_extensions, "sha-extensions"}};
  constexpr int count = sizeof engines / sizeof engines[0];
  std::unique_ptr<double[]> speeds(new double[static_cast<size_t>(rounds) * count]);
  char digests[count][65] = {};
  for (int round = -1; round < rounds; round++) {
    for (int k = 0; k < count; k++) {
      int e = (k + (round < 0 ? 0 : round)) % count;
      if (!kestrel::sha256_use_engine(engines[e].engine))
        continue;
      double start = bench_now();
      kestrel::sha256 h;
      h.update(data.get(), size);
      h.finish_hex(digests[e]);
      double seconds = bench_now() - start;
      if (round >= 0)
        speeds[static_cast<size_t>(e) * rounds + round] = size / seconds / 1e6;
    }
  }
  for (int e = 0; e < count; e++) {
    if (!kestrel::sha256_engine_available(engines[e].engine)) {
      printf("  %-16s not on this CPU\n", engines[e].name);
      continue;
    }
    printf("  %-16s median %8.0f MB/s\n", engines[e].name,
           bench_median(speeds.get() + static_cast<size_t>(e) * rounds, rounds));
  }
  // Both engines digested the same bytes.
  if (digests[1][0] && strcmp(digests[0], digests[1]) != 0) {
    fprintf(stderr, "sha256_speed: the engines disagree: %s, %s\n", digests[0], digests[1]);
    return 2;
  }
  return 0;
}
