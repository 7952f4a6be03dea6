// The package's identity as its programs show it in --help and --version:
// every such text lives here so a release changes one file. Texts marked N_()
// are message identifiers, translated where they are printed.
#pragma once

#include "lib/gettext.h"

namespace kestrel {

inline constexpr const char *package_name = "Ferrum kestrel";
inline constexpr const char *package_version = "9.4";

// Web documentation; program names are appended to it, so it ends in "/".
inline constexpr const char *package_home_page = "https://ferrum-kestrel.example/";

// Shown under --help in every locale but English ones.
inline constexpr const char *translation_report_line =
    N_("Report translation errors to the Ferrum kestrel translators "
       "<translators@ferrum-kestrel.example>.\n");

// The copyright line of --version, filled with the translated "(C)" and the
// year; the newline is printed after it. Not a message identifier: the
// holder's notice is printed as it stands in every locale.
inline constexpr const char *copyright_notice_format =
    "Copyright %s %d The Ferrum kestrel developers.";
inline constexpr int copyright_year = 2023;

// The licence paragraph of --version, ending in a newline.
inline constexpr const char *licence_notice =
    N_("Licence: Ferrum kestrel Licence 1.0 "
       "<https://ferrum-kestrel.example/licence/>.\n"
       "You may change and share this program under its terms.\n"
       "It comes with no warranty, as far as the law allows.\n");

// install's author, as plain ASCII and as written in UTF-8; the ASCII form is
// also the catalogue identifier through which a translation can spell it.
// TRANSLATORS: the author's name as your language spells it; it is written
// with an O with stroke and an a with ring above.
inline constexpr const char *install_author_ascii = N_("Ingrid Oestergaard");
inline constexpr const char *install_author_utf8 = "Ingrid \xC3\x98sterg\xC3\xA5rd";

}
