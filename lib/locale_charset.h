#pragma once

namespace kestrel {

// The locale's character encoding name (nl_langinfo(CODESET)), or "ASCII"
// when the system gives none. Sets the locale up first (lib/locale_setup.h).
const char *locale_charset_name();

}
