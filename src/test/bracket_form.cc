#include "src/test/bracket_form.h"

#include <string.h>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "src/test/expression.h"
#include "src/test/syntax_error.h"
#include "src/test/test_help.h"

namespace kestrel {

int evaluate_bracket_arguments(evaluation &run, int argc, char **argv) {
  // Only a lone word asks for help or the version: "[ --help ]" is the
  // one-word expression "--help", true as every non-empty word is.
  if (argc == 2) {
    if (strcmp(argv[1], "--help") == 0)
      print_test_help();
    if (strcmp(argv[1], "--version") == 0)
      print_test_version("[");
  }
  if (argc < 2 || strcmp(argv[argc - 1], "]") != 0)
    fail_syntax(_("missing %s"), quote_for_message("]"));
  // The evaluator's words end with a null entry, as the program's own do.
  argv[argc - 1] = nullptr;
  return evaluate_arguments(run, argc - 1, argv);
}

}
