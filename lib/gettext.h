// Message-catalogue lookup. Every user-visible text goes through _() so a
// catalogue in the "kestrel" domain can translate it; N_() only marks a text
// for extraction where the lookup happens later.
#pragma once

#include <libintl.h>

#include "lib/locale_setup.h"

#define _(text) ::kestrel::translate(text)
#define N_(text) (text)

namespace kestrel {
// Catalogue domain and the directory it is bound to when the locale is set
// up (lib/locale_setup.h). The directory is the build's configured localedir
// (/usr/share/locale for a prefix of /usr), where the catalogues are
// installed.
inline constexpr const char *text_domain = "kestrel";
extern const char *const locale_dir;

// gettext, after setting the locale up on first need: a lookup before that
// would find no catalogue. Keeps errno, as gettext does.
[[gnu::format_arg(1)]] inline const char *translate(const char *msgid) {
  ensure_locale();
  return gettext(msgid);
}
}
