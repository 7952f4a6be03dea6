#include "lib/locale_setup.h"

#include <errno.h>
#include <libintl.h>
#include <locale.h>

#include "lib/gettext.h"

namespace kestrel {

// KESTREL_LOCALE_DIR comes from the build configuration (lib/CMakeLists.txt).
constinit const char *const locale_dir = KESTREL_LOCALE_DIR;

constinit static bool setup_pending = false;

void defer_locale_setup() { setup_pending = true; }

void ensure_locale() {
  if (!setup_pending) [[likely]]
    return;
  // Cleared before the calls, so nothing they reach can come back here.
  setup_pending = false;
  int saved_errno = errno;
  setlocale(LC_ALL, "");
  bindtextdomain(text_domain, locale_dir);
  textdomain(text_domain);
  errno = saved_errno;
}

}
