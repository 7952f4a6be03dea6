#pragma once

namespace kestrel {

// The locale's character encoding name (nl_langinfo(CODESET)), or "ASCII"
// when the system gives none.
const char *locale_charset_name();

}
