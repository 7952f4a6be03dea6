#include "lib/program_start.h"

#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/gettext.h"
#include "lib/locale_charset.h"
#include "lib/locale_setup.h"
#include "lib/program_name.h"
#include "tests/support/run_program.h"

namespace kestrel {
namespace {

// The name is recorded at once; the locale and the catalogue only when first
// needed, and then from the environment.
TEST(StartProgram, RecordsNameLocaleAndCatalogue) {
  testing::run_result r = testing::run_function([] {
    setenv("LC_ALL", "C.UTF-8", 1);
    start_program("/opt/bin/prog");
    printf("%s|%s\n", setlocale(LC_ALL, nullptr), textdomain(nullptr));
    ensure_locale();
    printf("%s|%s|%s|%s|%s\n", command_name, program_invocation_name,
           locale_charset_name(), textdomain(nullptr), bindtextdomain("kestrel", nullptr));
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "C|messages\n/opt/bin/prog|/opt/bin/prog|UTF-8|kestrel|" + std::string(locale_dir) +
                       "\n");
}

}
}
