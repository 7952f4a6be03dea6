/*
 * Runs any deferred locale setup before nl_langinfo, whose answer depends on it.
 */
#include "lib/locale_charset.h"

#include <langinfo.h>

#include "lib/locale_setup.h"

namespace kestrel {

const char *locale_charset_name() {
  ensure_locale();
  const char *name = nl_langinfo(CODESET);
  return name && *name ? name : "ASCII";
}

}
