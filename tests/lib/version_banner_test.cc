/*
 * Checks the text of the version banner and the choice between two spellings of an author's name.
 * The plain banner tests print into a memory stream within the test process and compare the whole
 * string, so a changed space or line break fails them. Tests that depend on a locale or a message
 * catalogue run their code in a child instead, print to its standard output, and compare what the
 * parent collected. There the exit status is looked at before the output, because a child that
 * could not be set up has printed nothing worth comparing.
 */
#include "lib/version_banner.h"

#include <libintl.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/package_info.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// The untranslated middle of the banner, between the title line and the author line. It ends with
// the empty line, so a banner without authors ends there too.
const std::string notices =
    "Copyright (C) 2023 The Ferrum kestrel developers.\n"
    "Licence: Ferrum kestrel Licence 1.0 <https://ferrum-kestrel.example/licence/>.\n"
    "You may change and share this program under its terms.\n"
    "It comes with no warranty, as far as the law allows.\n"
    "\n";

// The author list must end with a null pointer unless it holds ten entries. If no stream can be
// opened, the returned message makes the caller's comparison fail and shows the reason.
std::string banner(const char *command, const char *package, const char *version,
                   const char *const *authors) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  if (!stream)
    return "open_memstream failed";
  print_version_banner(stream, command, package, version, authors);
  // Closing the stream flushes it and brings buf and len up to date, so the string can only be
  // built afterwards. The buffer outlives the stream and has to be freed separately.
  fclose(stream);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(VersionBanner, InstallBannerHasFourParts) {
  const char *authors[] = {"Ingrid Oestergaard", nullptr};
  // The title is spelled out, so a change of package_name or package_version has to be made here
  // as well.
  EXPECT_EQ(banner("install", package_name, package_version, authors),
            "install (Ferrum kestrel) 9.4\n" + notices + "Written by Ingrid Oestergaard.\n");
}

// With a null command the package name stands alone, without the parentheses it has in "x (P) 1".
TEST(VersionBanner, WithoutCommandName) {
  const char *authors[] = {"A", nullptr};
  EXPECT_EQ(banner(nullptr, "Some package", "1.0", authors),
            "Some package 1.0\n" + notices + "Written by A.\n");
}

// Every author count has its own line shape; from ten on the first nine are
// named and the rest become "others".
TEST(VersionBanner, AuthorLineForEachCount) {
  const char *names[] = {"N1", "N2", "N3", "N4", "N5", "N6",
                         "N7", "N8", "N9", "N10", "N11", "N12"};
  const char *const lines[] = {
      "",
      "Written by N1.\n",
      "Written by N1 and N2.\n",
      "Written by N1, N2, and N3.\n",
      "Written by N1, N2, N3,\nand N4.\n",
      "Written by N1, N2, N3,\nN4, and N5.\n",
      "Written by N1, N2, N3,\nN4, N5, and N6.\n",
      "Written by N1, N2, N3,\nN4, N5, N6, and N7.\n",
      "Written by N1, N2, N3,\nN4, N5, N6, N7,\nand N8.\n",
      "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, and N9.\n",
      "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, N9, and others.\n",
      "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, N9, and others.\n",
      "Written by N1, N2, N3,\nN4, N5, N6, N7,\nN8, N9, and others.\n",
  };
  // The index is the author count, from 0 to 12: n = 3 copies N1 to N3, adds the null pointer and
  // expects lines[3].
  for (size_t n = 0; n < std::size(lines); ++n) {
    std::vector<const char *> authors(names, names + n);
    authors.push_back(nullptr);
    EXPECT_EQ(banner("x", "P", "1", authors.data()), "x (P) 1\n" + notices + lines[n])
        << n << " authors";
  }
}

// Ten entries are the most that are read: a list of ten needs no end entry.
// (The sanitizer build catches a read past the array.)
TEST(VersionBanner, ReadsNoMoreThanTenEntries) {
  // The block holds exactly ten pointers and no null, so looking at an eleventh would leave the
  // allocation.
  auto *authors = static_cast<const char **>(malloc(10 * sizeof(const char *)));
  ASSERT_NE(authors, nullptr);
  const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  std::copy(names, names + 10, authors);
  EXPECT_EQ(banner("x", "P", "1", authors),
            "x (P) 1\n" + notices + "Written by a, b, c,\nd, e, f, g,\nh, i, and others.\n");
  free(authors);
}

TEST(AuthorDisplayName, FollowsLocaleEncoding) {
  const struct {
    const char *locale;
    const char *expected;
  } cases[] = {
      {"C", install_author_ascii},
      {"POSIX", install_author_ascii},
      {"C.UTF-8", install_author_utf8},
  };
  for (const auto &c : cases) {
    // setlocale changes the whole process, so each locale gets its own child and cannot affect
    // later tests.
    testing::run_result r = testing::run_function([&c] {
      if (!setlocale(LC_ALL, c.locale))
        return testing::child_failure("locale %s cannot be set", c.locale);
      fputs(author_display_name(install_author_ascii, install_author_utf8), stdout);
      return 0;
    });
    // A locale that cannot be set fails the test, but the remaining locales are still tried.
    if (r.status == testing::child_failure_status) {
      ADD_FAILURE() << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.locale << ": " << r.err;
    EXPECT_EQ(r.out, c.expected) << c.locale;
  }
}

// A translation of the ASCII form wins over both forms, whatever the
// encoding; a name without one falls back to the encoding rule.
TEST(AuthorDisplayName, CatalogueTranslationWins) {
  testing::run_result r =
      testing::run_with_catalogue({{install_author_ascii, "Ingrid \xC3\x96stergaard"}}, [] {
    // The first name has a catalogue entry and the second has none, so one line of output shows
    // both outcomes.
    printf("%s|%s", author_display_name(install_author_ascii, install_author_utf8),
           author_display_name("Untranslated Name", "Untranslated N\xC3\xA4me"));
    return 0;
  });
  ASSERT_NE(r.status, testing::child_failure_status) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ingrid \xC3\x96stergaard|Untranslated N\xC3\xA4me");
}


// Of the copyright line only the symbol is looked up: the holder's notice is
// printed as it is, whatever a catalogue offers for it. The licence notice is
// translated.
TEST(VersionBanner, OnlyTheSymbolOfTheCopyrightLineIsTranslated) {
  testing::run_result r = testing::run_with_catalogue(
      {{"(C)", "\xC2\xA9"},
       {copyright_notice_format, "Urheberrecht %s %d"},
       {licence_notice, "Lizenz.\n"}},
      [] {
        const char *authors[] = {"A", nullptr};
        print_version_banner(stdout, "install", package_name, package_version, authors);
        return 0;
      });
  ASSERT_NE(r.status, testing::child_failure_status) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "install (Ferrum kestrel) 9.4\n"
            "Copyright \xC2\xA9 2023 The Ferrum kestrel developers.\n"
            "Lizenz.\n"
            "\n"
            "Written by A.\n");
}

}
}
