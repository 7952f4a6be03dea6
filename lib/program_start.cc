#include "lib/program_start.h"

#include <new>

#include "lib/locale_setup.h"
#include "lib/must_alloc.h"
#include "lib/program_name.h"

namespace kestrel {

void start_program(const char *argv0) {
  set_command_name(argv0);
  // C++ allocations end the same way as the C ones.
  std::set_new_handler(die_memory_exhausted);
  defer_locale_setup();
}

}
