/*
 * Prints one copy's progress line in pieces; names that share a printf call are quoted in separate
 * slots.
 */
#include "src/copy/announce_copy.h"

#include <stdio.h>

#include "lib/gettext.h"
#include "lib/quote.h"

namespace kestrel {

void announce_copy(const char *source_name, const char *dest_name, const char *backup_name) {
  printf("%s -> %s", quote_name(source_name),
         quote_name(1, dest_name));
  if (backup_name)
    printf(_(" (backup: %s)"), quote_name(2, backup_name));
  putchar('\n');
}

}
