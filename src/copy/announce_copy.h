// The progress line of a copy.
#pragma once

namespace kestrel {

// Prints "SOURCE -> DEST", then " (backup: BACKUP)" when backup_name is not
// null, then a newline, on standard output; each name shell-escape-always
// quoted in its own slot.
void announce_copy(const char *source_name, const char *dest_name, const char *backup_name);

}
