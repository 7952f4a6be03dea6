#include "lib/locale_charset.h"

#include <langinfo.h>

namespace kestrel {

const char *locale_charset_name() {
  const char *name = nl_langinfo(CODESET);
  return name && *name ? name : "ASCII";
}

}
