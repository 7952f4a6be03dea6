#include "lib/program_start.h"

#include <locale.h>

#include <new>

#include "lib/gettext.h"
#include "lib/must_alloc.h"
#include "lib/program_name.h"

namespace kestrel {

void start_program(const char *argv0) {
  set_command_name(argv0);
  // C++ allocations end the same way as the C ones.
  std::set_new_handler(die_memory_exhausted);
  setlocale(LC_ALL, "");
  bindtextdomain(text_domain, locale_dir);
  textdomain(text_domain);
}

}
