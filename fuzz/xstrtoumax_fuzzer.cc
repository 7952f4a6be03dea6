// Feeds xstrtoumax arbitrary text, bases and suffix lists. Besides memory
// errors it checks that results are consistent: nothing is stored on
// parse_invalid, the end stays inside the text, a result without a bad suffix
// used the whole text, and the consumed part re-parses to the same result.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/xstrtol.h"

using kestrel::number_parse_status;
using kestrel::xstrtoumax;

namespace {

constexpr uintmax_t untouched = 0x5eed5eed5eed5eedu;

// Letters a suffix list may hold: every unit, the refinement flag and a few
// that are no unit.
constexpr char candidates[] = "bBcwkKmMgGtTPEZYRQ0xiD";

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "inconsistent: %s\n", what);
    abort();
  }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4)
    return 0;
  // Bases 0 to 36 only; anything else is a programming error that aborts.
  int base = (data[0] & 0x7f) % 37;
  bool no_list = data[0] & 0x80;
  uint32_t bits = data[1] | (uint32_t{data[2]} << 8) | (uint32_t{data[3]} << 16);
  std::string suffixes;
  for (size_t i = 0; i + 1 < sizeof candidates; i++)
    if (bits & (1u << i))
      suffixes += candidates[i];
  const char *list = no_list ? nullptr : suffixes.c_str();

  // The text ends at the first zero byte, as a C string would. A heap copy
  // of exactly that length lets the sanitizer see any read past its end.
  std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
  text.resize(strlen(text.c_str()));
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);

  uintmax_t value = untouched;
  char *end = nullptr;
  number_parse_status status = xstrtoumax(copy, &end, base, &value, list);

  check(status >= kestrel::parse_ok && status <= kestrel::parse_invalid, "status out of range");
  if (status == kestrel::parse_invalid) {
    check(value == untouched, "value stored on parse_invalid");
    free(copy);
    return 0;
  }
  check(end && end >= copy && end <= copy + text.size(), "end outside the text");
  if (status & kestrel::parse_overflow)
    check(value == UINTMAX_MAX, "overflow without saturation");
  if (list && !(status & kestrel::parse_bad_suffix))
    check(*end == '\0', "accepted text not used up");

  if (end == copy) {
    // Only a listed letter that is no unit, standing where the number
    // should be, is taken as one of nothing: the unscaled 1.
    check(list && status == kestrel::parse_bad_suffix && value == 1, "nothing consumed");
    free(copy);
    return 0;
  }

  // The part that was consumed means the same on its own.
  std::string consumed(copy, static_cast<size_t>(end - copy));
  uintmax_t again = untouched;
  char *again_end = nullptr;
  number_parse_status again_status =
      xstrtoumax(consumed.c_str(), &again_end, base, &again, list);
  check(again_status == (status & ~kestrel::parse_bad_suffix), "consumed part parses differently");
  check(again == value, "consumed part gives another value");
  check(again_end == consumed.c_str() + consumed.size(), "consumed part not used up");

  // The value itself round-trips through its decimal form.
  char decimal[32];
  snprintf(decimal, sizeof decimal, "%ju", value);
  uintmax_t round_trip = untouched;
  check(xstrtoumax(decimal, nullptr, 10, &round_trip, "") == kestrel::parse_ok,
        "decimal form rejected");
  check(round_trip == value, "decimal form gives another value");

  free(copy);
  return 0;
}
