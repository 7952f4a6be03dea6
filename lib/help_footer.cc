#include "lib/help_footer.h"

#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "lib/gettext.h"
#include "lib/package_info.h"
#include "lib/program_name.h"

namespace kestrel {

namespace {

struct documentation_node {
  const char *program;
  const char *node;
  const char *page;  // the online page
};

// Programs documented under a node other than "PROGRAM invocation" (and a
// page other than PROGRAM), searched in order up to the empty row. "[" is
// the other name of test. test and install are documented under their own
// names and need no row.
constexpr documentation_node documentation_nodes[] = {
    {"[", "test invocation", "test"},
    {nullptr, nullptr, nullptr},
};

}

void print_try_help_line() {
  fprintf(stderr, _("Try '%s --help' for more information.\n"), command_name);
}

bool wants_translation_report_line(const char *messages_locale) {
  return messages_locale && strncmp(messages_locale, "en_", 3) != 0;
}

void print_help_footer(const char *program) {
  const char *node = program, *page = program;
  for (const documentation_node *entry = documentation_nodes; entry->program; ++entry) {
    if (strcmp(program, entry->program) == 0) {
      node = entry->node;
      page = entry->page;
      break;
    }
  }

  printf(_("\n%s online help: <%s>\n"), package_name, package_home_page);
  if (wants_translation_report_line(setlocale(LC_MESSAGES, nullptr)))
    fputs(_(translation_report_line), stdout);
  printf(_("Full documentation <%s%s>\n"), package_home_page, page);
  // The suffix names the node of a program documented under its own name;
  // it is part of the node's name, not prose, so it is not translated.
  printf(_("or available locally via: info '(kestrel) %s%s'\n"), node,
         node == program ? " invocation" : "");
}

}
