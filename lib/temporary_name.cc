#include "lib/temporary_name.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "lib/temporary_name_testing.h"

namespace kestrel {

ssize_t getrandom_bytes(void *buffer, size_t length, unsigned int flags) {
  return getrandom(buffer, length, flags);
}

constinit random_bytes_fn temporary_name_random_bytes = getrandom_bytes;

namespace {

constexpr char name_characters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t base = sizeof name_characters - 1;  // 62

// 62^10: one random value supplies ten base-62 digits.
constexpr uint64_t digits_per_value = 10;
constexpr uint64_t base_to_the_digits = 839299365868340224ULL;
static_assert(base_to_the_digits == base * base * base * base * base * base * base * base * base *
                                        base);

// The largest value that still gives every digit the same chance: values
// above it come from an incomplete last round of 62^10 and are read again.
constexpr uint64_t fair_limit = UINT64_MAX / base_to_the_digits * base_to_the_digits - 1;
static_assert(fair_limit == 17625286683235144703ULL);

constexpr unsigned attempts_max = base * base * base;  // 238328

// Stirs the clock into the previous value when no random bytes are to be
// had, so names still differ from one attempt and one process to the next.
uint64_t mix_in(uint64_t v, uint64_t t) {
  return (v * 2862933555777941757ULL + 3037000493ULL) ^ t;
}

uint64_t time_derived_value(uint64_t v) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  v = mix_in(v, static_cast<uint64_t>(now.tv_sec));
  v = mix_in(v, static_cast<uint64_t>(now.tv_nsec));
  return mix_in(v, static_cast<uint64_t>(clock()));
}

uint64_t next_random_value(uint64_t previous) {
  uint64_t v = previous;
  do {
    uint64_t fresh;
    // Non-blocking: early in boot, waiting for entropy would hang the copy.
    if (temporary_name_random_bytes(&fresh, sizeof fresh, GRND_NONBLOCK) == sizeof fresh)
      v = fresh;
    else
      v = time_derived_value(v);
  } while (v > fair_limit);
  return v;
}

}

int try_temporary_names(char *tmpl, int suffix_len, void *arg, temporary_name_attempt_fn attempt,
                        size_t x_count) {
  int saved_errno = errno;
  size_t length = strlen(tmpl);
  size_t suffix = suffix_len < 0 ? SIZE_MAX : static_cast<size_t>(suffix_len);
  if (suffix == SIZE_MAX || length < x_count || length - x_count < suffix) {
    errno = EINVAL;
    return -1;
  }
  char *x = tmpl + length - suffix - x_count;
  if (strspn(x, "X") < x_count) {
    errno = EINVAL;
    return -1;
  }

  uint64_t v = 0;
  uint64_t digits_left = 0;
  for (unsigned count = 0; count < attempts_max; count++) {
    for (size_t i = 0; i < x_count; i++) {
      if (digits_left == 0) {
        v = next_random_value(v);
        digits_left = digits_per_value;
      }
      x[i] = name_characters[v % base];
      v /= base;
      digits_left--;
    }
    int result = attempt(tmpl, arg);
    if (result >= 0) {
      errno = saved_errno;
      return result;
    }
    if (errno != EEXIST)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

}
