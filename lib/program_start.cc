#include "lib/program_start.h"

#include <locale.h>

#include "lib/gettext.h"
#include "lib/program_name.h"

namespace kestrel {

void start_program(const char *argv0) {
  set_command_name(argv0);
  setlocale(LC_ALL, "");
  bindtextdomain(text_domain, locale_dir);
  textdomain(text_domain);
}

}
