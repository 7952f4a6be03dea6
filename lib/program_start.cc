#include "lib/program_start.h"

#include <new>

#include "lib/locale_setup.h"
#include "lib/must_alloc.h"
#include "lib/program_name.h"

namespace kestrel {

// C++ allocations end the same way as the C ones: the library's operator
// new asks the new handler. The programs' own operator new (lib/runtime)
// ends a failed request itself and replaces this with a function that does
// nothing, so that their start never runs the library's code for it.
[[gnu::weak]] void route_failed_allocations() { std::set_new_handler(die_memory_exhausted); }

void start_program(const char *argv0) {
  set_command_name(argv0);
  route_failed_allocations();
  defer_locale_setup();
}

}
