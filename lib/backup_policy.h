// Which kind of backup is made of a file about to be replaced, and the suffix
// of simple backups; decided once per run from the command line and the
// environment.
#pragma once

namespace kestrel {

enum backup_type : int {
  disabled_backups = 0,         // no backup
  suffixed_backups = 1,         // name followed by backup_suffix
  follow_existing_backups = 2,  // numbered when numbered backups exist, else suffixed
  numbered_backups = 3,         // name followed by ".~N~"; the highest value
};

// The accepted words, null-terminated, and their values in the same order:
// none off (disabled), simple never (suffixed), existing nil (follow
// existing), numbered t (numbered).
extern const char *const backup_type_keywords[];
extern const backup_type backup_type_values[];

// Suffix of simple backups: the accepted argument or environment string
// itself (not a copy), or "~". Null until choose_backup_suffix has run.
extern const char *backup_suffix;

// Sets backup_suffix from suffix, or when that is null from
// "SIMPLE_BACKUP_SUFFIX". A candidate that is empty, begins with "/" or has a
// "/" followed by another character silently gives "~".
void choose_backup_suffix(const char *suffix);

// backup_suffix, chosen as choose_backup_suffix(nullptr) chooses it when no
// one has chosen it yet: the suffix every backup name is made with, for
// callers (the copy engine, its tests) that need not have chosen one.
const char *chosen_backup_suffix();

// The backup type that argument names (keywords may be abbreviated), or,
// when argument is null or empty, the one "VERSION_CONTROL" names (unset or
// empty: follow_existing_backups). A word that names none ends the program
// through keyword_usage_exit after complaining with context (or
// "$VERSION_CONTROL") and listing the valid words.
backup_type decide_backup_type(const char *context, const char *argument);

}
