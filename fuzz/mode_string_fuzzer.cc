// Arbitrary text as an install -m argument: compiling must never read past the
// text, and an accepted mode applied to any old mode, as a file or as a
// directory, under any mask, must give permission bits only.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "src/install/mode_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first four bytes choose the old mode and the mask; the rest, up to
  // its first zero byte, is the mode text, copied so that the terminator is
  // the last byte the compiler may read.
  if (size < 4)
    return 0;
  const mode_t old_mode = static_cast<mode_t>(data[0] | data[1] << 8) & 0177777;
  const mode_t mask = static_cast<mode_t>(data[2] | data[3] << 8) & 07777;
  std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
  text.resize(strlen(text.c_str()));
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);

  kestrel::perm_change *changes = kestrel::compile_mode_string(copy);
  if (changes) {
    for (bool directory : {false, true}) {
      for (mode_t m : {old_mode, mask}) {
        for (mode_t umask_bits : {static_cast<mode_t>(0), mask}) {
          mode_t touched = 0;
          mode_t result = kestrel::apply_mode_changes(m, directory, umask_bits, changes,
                                                      &touched);
          if ((result & ~07777) || (touched & ~07777))
            abort();
          // Bits outside the touched set come through unchanged.
          if ((result ^ (m & 07777)) & ~touched)
            abort();
          if (kestrel::apply_mode_changes(m, directory, umask_bits, changes, nullptr) != result)
            abort();
        }
      }
    }
    free(changes);
  }
  free(copy);
  return 0;
}
