#include "src/copy/announce_copy.h"

#include <stdio.h>

#include "lib/gettext.h"
#include "lib/quote.h"

namespace kestrel {

void announce_copy(const char *source_name, const char *dest_name, const char *backup_name) {
  printf("%s -> %s", quote_with_style(0, shell_escape_always_quoting_style, source_name),
         quote_with_style(1, shell_escape_always_quoting_style, dest_name));
  if (backup_name)
    printf(_(" (backup: %s)"), quote_with_style(2, shell_escape_always_quoting_style, backup_name));
  putchar('\n');
}

}
