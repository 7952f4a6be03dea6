#include "src/install/owner_lookup.h"

#include <grp.h>
#include <pwd.h>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/xstrtol.h"

namespace kestrel {

static_assert(sizeof(uid_t) == sizeof(uint32_t) && sizeof(gid_t) == sizeof(uint32_t),
              "user and group IDs are 32-bit");

bool parse_numeric_id(const char *text, uint32_t *id) {
  uintmax_t value;
  // The empty suffix list makes any text after the digits a failure.
  if (xstrtoumax(text, nullptr, 0, &value, "") != parse_ok || value > UINT32_MAX)
    return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

uid_t resolve_owner(const char *text) {
  uint32_t id = UINT32_MAX;
  if (const passwd *user = getpwnam(text))
    id = user->pw_uid;
  else if (!parse_numeric_id(text, &id))
    report_error(1, 0, _("invalid user %s"), quote_for_message(text));
  // The database may have been opened to answer; nothing else reads it.
  endpwent();
  return id;
}

gid_t resolve_group(const char *text) {
  uint32_t id = UINT32_MAX;
  if (const group *grp = getgrnam(text))
    id = grp->gr_gid;
  else if (!parse_numeric_id(text, &id))
    report_error(1, 0, _("invalid group %s"), quote_for_message(text));
  endgrent();
  return id;
}

}
