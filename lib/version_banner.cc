#include "lib/version_banner.h"

#include "lib/gettext.h"
#include "lib/locale_charset.h"
#include "lib/package_info.h"

namespace kestrel {

namespace {

constexpr int max_authors_read = 10;

// Each count has its own whole format so that translators can order and
// punctuate the list as their language needs.
void print_author_line(FILE *stream, const char *const *a, int n) {
  switch (n) {
  case 0:
    break;
  case 1:
    fprintf(stream, _("Written by %s.\n"), a[0]);
    break;
  case 2:
    fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
    break;
  case 3:
    fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
    break;
  case 4:
    fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
    break;
  case 5:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3], a[4]);
    break;
  case 6:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3],
            a[4], a[5]);
    break;
  case 7:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2],
            a[3], a[4], a[5], a[6]);
    break;
  case 8:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1],
            a[2], a[3], a[4], a[5], a[6], a[7]);
    break;
  case 9:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1],
            a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  default:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"),
            a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  }
}

// ASCII-only case folding: the encoding name is ASCII whatever the locale,
// and a locale's own case rules must not decide the comparison.
bool is_utf8_name(const char *name) {
  const char *want = "utf-8";
  for (; *want; ++name, ++want) {
    char c = *name;
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != *want)
      return false;
  }
  return *name == '\0';
}

}

void print_version_banner(FILE *stream, const char *command, const char *package,
                          const char *version, const char *const *authors) {
  if (command)
    fprintf(stream, "%s (%s) %s\n", command, package, version);
  else
    fprintf(stream, "%s %s\n", package, version);

  // Only "(C)" is translated: a locale that can show the copyright sign
  // translates it to that, while the holder's notice stays as it is.
  // TRANSLATORS: the copyright sign (U+00A9), or "(C)" where it cannot be shown.
  fprintf(stream, copyright_notice_format, _("(C)"), copyright_year);
  fputc('\n', stream);

  fputs(_(licence_notice), stream);
  fputc('\n', stream);

  int n = 0;
  while (n < max_authors_read && authors[n])
    ++n;
  print_author_line(stream, authors, n);
}

const char *author_display_name(const char *ascii_form, const char *utf8_form) {
  // gettext hands back its argument itself when the catalogue has no entry.
  const char *translation = translate(ascii_form);
  if (translation != ascii_form)
    return translation;
  return is_utf8_name(locale_charset_name()) ? utf8_form : ascii_form;
}

}
