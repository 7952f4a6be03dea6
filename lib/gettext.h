// Message-catalogue lookup. Every user-visible text goes through _() so a
// catalogue in the "kestrel" domain can translate it; N_() only marks a text
// for extraction where the lookup happens later.
#pragma once

#include <libintl.h>

#define _(text) gettext(text)
#define N_(text) (text)

namespace kestrel {
// Catalogue domain and the directory it is bound to at start-up.
inline constexpr const char *text_domain = "kestrel";
inline constexpr const char *locale_dir = "/usr/share/locale";
}
