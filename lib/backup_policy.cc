#include "lib/backup_policy.h"

#include <stdlib.h>

#include "lib/final_component.h"
#include "lib/keyword_match.h"

namespace kestrel {

static_assert(sizeof(backup_type) == 4, "backup type values are matched as 4-byte values");

const char *const backup_type_keywords[] = {
  "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};

const backup_type backup_type_values[] = {
  disabled_backups, disabled_backups,
  suffixed_backups, suffixed_backups,
  follow_existing_backups, follow_existing_backups,
  numbered_backups, numbered_backups,
};

const char *backup_suffix = nullptr;

void choose_backup_suffix(const char *suffix) {
  if (!suffix)
    suffix = getenv("SIMPLE_BACKUP_SUFFIX");
  // A suffix must not lead the backup out of the file's own directory.
  bool acceptable = suffix && *suffix && final_component(suffix) == suffix;
  backup_suffix = acceptable ? suffix : "~";
}

const char *chosen_backup_suffix() {
  if (!backup_suffix)
    choose_backup_suffix(nullptr);
  return backup_suffix;
}

static backup_type match_backup_word(const char *context, const char *word) {
  ptrdiff_t i = match_keyword_or_fail(context, word, backup_type_keywords, backup_type_values,
                                      sizeof backup_type_values[0], keyword_usage_exit, true);
  // The failure exit is meant not to return. Should one return anyway, the
  // user's word still named no policy: end as the usage exit would, rather
  // than make or skip backups on a guess.
  if (i < 0)
    exit(EXIT_FAILURE);
  return backup_type_values[i];
}

backup_type decide_backup_type(const char *context, const char *argument) {
  if (argument && *argument)
    return match_backup_word(context, argument);

  const char *version = getenv("VERSION_CONTROL");
  if (!version || !*version)
    return follow_existing_backups;
  return match_backup_word("$VERSION_CONTROL", version);
}

}
