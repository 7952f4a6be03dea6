// The German catalogue as a German user meets it: the build installed into
// a scratch DESTDIR, de_DE.UTF-8 generated with localedef into a scratch
// LOCPATH, and the installed catalogue directory shown to the programs at
// the configured localedir in a private mount namespace. So the test also
// shows that the catalogue is installed where the programs look for it.
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/gettext.h"
#include "lib/locale_setup.h"
#include "src/copy/transfer_report.h"
#include "src/copy/yes_no.h"
#include "tests/support/argv.h"
#include "tests/support/lines_of.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/shared_setup.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::run_result;

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words)
    text += (text.empty() ? "" : " ") + w;
  return text;
}

struct german_setup {
  std::string skip_reason;
  testing::temp_dir dir;
  std::string stage = dir / "stage";
  std::string locpath = dir / "locales";
  // The installed programs' directory and catalogue directory, under stage.
  std::string bindir = stage + KESTREL_INSTALL_BINDIR;
  std::string catalogues = stage + locale_dir;
};

std::unique_ptr<german_setup> make_setup() {
  auto s = std::make_unique<german_setup>();
  if (access("/usr/bin/localedef", X_OK) != 0) {
    s->skip_reason = "needs localedef (package libc-bin)";
    return s;
  }
  if (access("/usr/share/i18n/locales/de_DE", R_OK) != 0 ||
      access("/usr/share/i18n/charmaps/UTF-8.gz", R_OK) != 0) {
    s->skip_reason = "needs the locale sources for de_DE.UTF-8 (package locales)";
    return s;
  }
  testing::run_options quiet;
  quiet.env = {"LC_ALL=C", "PATH=/usr/bin:/bin", "DESTDIR=" + s->stage};
  run_result installed =
      testing::run_program(KESTREL_CMAKE_COMMAND, {"--install", KESTREL_BUILD_DIR}, quiet);
  if (installed.status != 0) {
    ADD_FAILURE() << "cmake --install into " << s->stage << " failed:\n"
                  << installed.out << installed.err;
    s->skip_reason = "the build could not be installed";
    return s;
  }
  std::string catalogue = s->catalogues + "/de/LC_MESSAGES/" + text_domain + ".mo";
  if (access(catalogue.c_str(), R_OK) != 0) {
    ADD_FAILURE() << "the install put no German catalogue at " << catalogue;
    s->skip_reason = "no German catalogue installed";
    return s;
  }
  mkdir(s->locpath.c_str(), 0755);
  std::string why =
      testing::generate_locale("/usr/bin/localedef", "de_DE", "UTF-8", s->locpath, "de_DE.UTF-8");
  if (!why.empty()) {
    s->skip_reason = "cannot generate de_DE.UTF-8: " + why;
    return s;
  }
  why = testing::why_catalogues_cannot_be_shown(s->catalogues);
  if (!why.empty())
    s->skip_reason = "cannot show a catalogue at " + std::string(locale_dir) + ": " + why;
  return s;
}

german_setup &shared_setup() { return testing::shared_setup<german_setup, make_setup>(); }

const std::string german = "LC_ALL=de_DE.UTF-8";
const std::string german_language_in_c = "LANGUAGE=de";

// Runs the installed program with args, called by its own name, seeing the
// installed catalogues and the scratch locales, in dir. env is added to
// LOCPATH and PATH.
run_result run_installed(const german_setup &s, const std::string &program,
                         const std::vector<std::string> &args, std::vector<std::string> env) {
  env.push_back("LOCPATH=" + s.locpath);
  env.push_back("PATH=/usr/bin:/bin");
  testing::run_options options;
  options.cwd = s.dir.path();
  return testing::run_function(
      [&] {
        std::string why = testing::show_catalogues_at_locale_dir(s.catalogues);
        if (!why.empty())
          return testing::child_failure("%s", why.c_str());
        std::vector<char *> argv = testing::argv_of(program.c_str(), args);
        std::vector<char *> envp = testing::null_terminated(env);
        std::string path = s.bindir + "/" + program;
        execve(path.c_str(), argv.data(), envp.data());
        return testing::child_failure("%s: %s", path.c_str(), strerror(errno));
      },
      options);
}

// strerror(error) as the programs see it in the German locale with the
// catalogue directory they see: the system's texts come from its own
// catalogue, which the private mount hides when localedir is the system's.
std::string german_error_text(const german_setup &s, int error) {
  run_result r = testing::run_function([&] {
    std::string why = testing::show_catalogues_at_locale_dir(s.catalogues);
    if (!why.empty())
      return testing::child_failure("%s", why.c_str());
    setenv("LOCPATH", s.locpath.c_str(), 1);
    if (!setlocale(LC_ALL, "de_DE.UTF-8"))
      return testing::child_failure("setlocale de_DE.UTF-8 failed");
    fputs(strerror(error), stdout);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

struct program_case {
  const char *program;
  std::vector<std::string> args;
  std::string env;
  int status;
  std::string out, err;
};

const char *const german_version =
    "install (Ferrum kestrel) 9.4\n"
    "Copyright \u00a9 2023 The Ferrum kestrel developers.\n"
    "Lizenz: Ferrum kestrel Licence 1.0 <https://ferrum-kestrel.example/licence/>.\n"
    "Sie d\u00fcrfen dieses Programm nach ihren Bedingungen \u00e4ndern und weitergeben.\n"
    "Es wird ohne Gew\u00e4hrleistung geliefert, soweit das Gesetz es zul\u00e4sst.\n"
    "\n"
    "Geschrieben von Ingrid \u00d8sterg\u00e5rd.\n";

const char *const english_version =
    "install (Ferrum kestrel) 9.4\n"
    "Copyright (C) 2023 The Ferrum kestrel developers.\n"
    "Licence: Ferrum kestrel Licence 1.0 <https://ferrum-kestrel.example/licence/>.\n"
    "You may change and share this program under its terms.\n"
    "It comes with no warranty, as far as the law allows.\n"
    "\n"
    "Written by Ingrid Oestergaard.\n";

TEST(GermanCatalogue, ProgramsSpeakGermanWithGermanQuotationMarks) {
  german_setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  const std::string no_such_file = german_error_text(s, ENOENT);
  const std::vector<program_case> cases = {
      // Locale quoting takes the catalogue's marks; the shell-style quoting of
      // file names keeps its apostrophes in every language.
      {"install", {}, german, 1, "",
       "install: Dateioperand fehlt\n"
       "Mehr Informationen mit \u201einstall --help\u201c.\n"},
      {"install", {"-m", "u+q", "a", "b"}, german, 1, "",
       "install: ung\u00fcltiger Modus \u201eu+q\u201c\n"},
      {"install", {"--bogus"}, german, 1, "",
       "install: unbekannte Option \u201e--bogus\u201c\n"
       "Mehr Informationen mit \u201einstall --help\u201c.\n"},
      {"install", {"missing", "dest"}, german, 1, "",
       "install: Status von 'missing' kann nicht ermittelt werden: " + no_such_file + "\n"},
      {"install", {"--version"}, german, 0, german_version, ""},
      {"test", {"1", "-eq", "x"}, german, 2, "", "test: ung\u00fcltige ganze Zahl \u201ex\u201c\n"},
      {"test", {"1", "-lt", "2", "3"}, german, 2, "",
       "test: \u00fcberz\u00e4hliges Argument \u201e3\u201c\n"},
      {"test", {"1", "-eq", "1"}, german, 0, "", ""},
      {"[", {"1", "-eq", "1"}, german, 2, "", "[: \u201e]\u201c fehlt\n"},
      // LANGUAGE means nothing in the C locale.
      {"install", {"-m", "u+q", "a", "b"}, german_language_in_c, 1, "",
       "install: invalid mode 'u+q'\n"},
      {"install", {"--version"}, german_language_in_c, 0, english_version, ""},
      {"test", {"1", "-eq", "x"}, german_language_in_c, 2, "", "test: invalid integer 'x'\n"},
      {"[", {"1", "-eq", "1"}, german_language_in_c, 2, "", "[: missing ']'\n"},
  };
  for (const program_case &c : cases) {
    std::vector<std::string> env{c.env};
    if (c.env == german_language_in_c)
      env.push_back("LC_ALL=C");
    run_result r = run_installed(s, c.program, c.args, env);
    std::string what = std::string(c.program) + " " + joined(c.args) + " with " + c.env;
    ASSERT_NE(r.status, testing::child_failure_status) << r.err;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

using testing::lines_of;

// The number of characters of a UTF-8 line, as a terminal counts columns
// for the texts of the help (no wide characters there).
size_t columns_of(const std::string &line) {
  size_t n = 0;
  for (unsigned char c : line)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Where the description of an option line (indented, a little) starts: after
// the option and the run of two or more blanks that ends it; 0 for other
// lines.
size_t description_column(const std::string &line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos || start == 0 || start > 6)
    return 0;
  size_t gap = line.find("  ", start);
  if (gap == std::string::npos)
    return 0;
  size_t text = line.find_first_not_of(' ', gap);
  return text == std::string::npos ? 0 : text;
}

// The options a help text lists, in order: the first word of each line that
// starts, a little indented, with a dash ("-m" of "  -m, --mode=MODE").
std::vector<std::string> options_listed(const std::vector<std::string> &lines) {
  std::vector<std::string> options;
  for (const std::string &line : lines) {
    size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && start >= 1 && start <= 6 && line[start] == '-')
      options.push_back(line.substr(start, line.find_first_of(" ,=[", start) - start));
  }
  return options;
}

// The translated help keeps the layout of the original: the same options in
// the same order, lines that fit in 80 columns, and each description that
// goes on over more lines indented as the original indents descriptions or
// their continuations (two more than a description).
void expect_same_layout(const std::string &program, const std::vector<std::string> &english,
                        const std::vector<std::string> &deutsch) {
  EXPECT_EQ(options_listed(deutsch), options_listed(english)) << program;
  std::set<size_t> columns;
  for (const std::string &line : english) {
    if (size_t column = description_column(line)) {
      columns.insert(column);
      columns.insert(column + 2);
    }
  }
  for (const std::string &line : deutsch) {
    EXPECT_LT(columns_of(line), 80u) << program << ": too long: " << line;
    size_t indent = line.find_first_not_of(' ');
    if (indent != std::string::npos && indent > 6) {
      EXPECT_EQ(columns.count(indent), 1u)
          << program << ": continuation at column " << indent << ": " << line;
    }
  }
}

// Every block of a help text is translated: no line but the empty ones is
// the English one, the usage comes first and the footer last, in German.
TEST(GermanCatalogue, HelpIsGermanThroughout) {
  german_setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  struct help_case {
    const char *program;
    std::string english_usage, german_usage, page, node;
  };
  const std::vector<help_case> cases = {
      {"install", "Usage: install [OPTION]... [-T] SOURCE DEST",
       "Aufruf: install [OPTION]... [-T] QUELLE ZIEL", "install", "install invocation"},
      {"[", "Usage: test EXPRESSION", "Aufruf: test AUSDRUCK", "test", "test invocation"},
  };
  for (const help_case &c : cases) {
    run_result de = run_installed(s, c.program, {"--help"}, {german});
    run_result en = run_installed(s, c.program, {"--help"}, {german_language_in_c, "LC_ALL=C"});
    ASSERT_EQ(de.status, 0) << c.program << ": " << de.err;
    ASSERT_EQ(en.status, 0) << c.program << ": " << en.err;
    EXPECT_EQ(de.err, "") << c.program;
    std::vector<std::string> english = lines_of(en.out), deutsch = lines_of(de.out);
    ASSERT_GT(english.size(), 20u) << en.out;
    ASSERT_GT(deutsch.size(), 20u) << de.out;
    EXPECT_EQ(english[0], c.english_usage);
    EXPECT_EQ(deutsch[0], c.german_usage);
    expect_same_layout(c.program, english, deutsch);
    std::set<std::string> english_lines(english.begin(), english.end());
    for (const std::string &line : deutsch) {
      if (!line.empty()) {
        EXPECT_EQ(english_lines.count(line), 0u)
            << c.program << ": untranslated help line: " << line;
      }
    }
    const std::string footer =
        "\n"
        "Online-Hilfe zu Ferrum kestrel: <https://ferrum-kestrel.example/>\n"
        "\u00dcbersetzungsfehler melden Sie bitte an die \u00dcbersetzer von Ferrum kestrel\n"
        "<translators@ferrum-kestrel.example>.\n"
        "Vollst\u00e4ndige Dokumentation: <https://ferrum-kestrel.example/" + c.page + ">\n"
        "oder lokal mit: info '(kestrel) " + c.node + "'\n";
    ASSERT_GE(de.out.size(), footer.size());
    EXPECT_EQ(de.out.substr(de.out.size() - footer.size()), footer) << c.program;
  }
}

// install never asks, so the copy engine's answer pattern is tried in-process,
// with the catalogue directory the programs bind to. The locale's own
// pattern differs from the catalogue's, so the answer shows where it came
// from.
TEST(GermanCatalogue, YesNoPatternComesFromTheCatalogue) {
  german_setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  struct answer_case {
    std::vector<std::string> env;
    std::string want;  // pattern|ja|Yes|nein|locale's YESEXPR differs from the pattern
  };
  const std::vector<answer_case> cases = {
      {{"LC_ALL=de_DE.UTF-8"}, "^[jJyY]|1|1|0|1\n"},
      {{"LC_ALL=C", "LANGUAGE=de"}, "^[yY]|0|1|0|0\n"},
  };
  for (const answer_case &c : cases) {
    run_result r = testing::run_function([&] {
      std::string why = testing::show_catalogues_at_locale_dir(s.catalogues);
      if (!why.empty())
        return testing::child_failure("%s", why.c_str());
      clearenv();
      setenv("LOCPATH", s.locpath.c_str(), 1);
      for (const std::string &e : c.env)
        putenv(const_cast<char *>(e.c_str()));
      defer_locale_setup();
      const char *pattern = affirmative_pattern();
      printf("%s|%d|%d|%d|%d\n", pattern, is_affirmative("ja"), is_affirmative("Yes"),
             is_affirmative("nein"), strcmp(nl_langinfo(YESEXPR), pattern) != 0);
      return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << joined(c.env);
  }
}

// The --debug line is German down to its values; the untranslated words
// stay the program's own in the C locale (tests/copy/transfer_report_test.cc).
TEST(GermanCatalogue, DebugLineIsGermanToItsValues) {
  german_setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  // Every state's word, through the catalogue the programs bind to.
  run_result words = testing::run_function([&] {
    std::string why = testing::show_catalogues_at_locale_dir(s.catalogues);
    if (!why.empty())
      return testing::child_failure("%s", why.c_str());
    clearenv();
    setenv("LOCPATH", s.locpath.c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    defer_locale_setup();
    for (int state = REPORT_UNSET; state <= REPORT_UNSUPPORTED; state++) {
      for (const char *word :
           {transfer_state_name(report_state(state)), sparse_state_name(report_state(state))})
        printf("%s=%s\n", word, _(word));
    }
    return 0;
  });
  ASSERT_EQ(words.status, 0) << words.err;
  std::map<std::string, std::string> german_word;
  for (const std::string &line : lines_of(words.out))
    german_word[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  const std::map<std::string, std::string> want = {
      {"no", "nein"},
      {"yes", "ja"},
      {"avoided", "vermieden"},
      {"unsupported", "nicht unterst\u00fctzt"},
      {"unknown", "unbekannt"},
      {"zeros", "Nullbl\u00f6cke"},
      {"SEEK_HOLE", "SEEK_HOLE"},  // the name of the lseek whence, in every language
      {"SEEK_HOLE + zeros", "SEEK_HOLE + Nullbl\u00f6cke"},
  };
  EXPECT_EQ(german_word, want);

  // And as a German user sees the line: a copy of a small file.
  std::ofstream(s.dir / "small") << "x\n";
  run_result r = run_installed(s, "install", {"--debug", "small", "small.copy"}, {german});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out[1], m,
      std::regex("Kopie im Kernel: (.*), Reflink: (.*), Erkennung von L\u00f6chern: (.*)")))
      << out[1];
  std::set<std::string> german_values;
  for (const auto &[english, german_text] : want)
    german_values.insert(german_text);
  for (size_t i = 1; i <= 3; i++)
    EXPECT_EQ(german_values.count(m[i].str()), 1u) << "untranslated value in " << out[1];
}

// One German term for each concept of the glossary at the top of po/de.po:
// the other words a translation slips into appear in no translation.
TEST(GermanCatalogue, OneTermPerConcept) {
  std::ifstream po(KESTREL_PO_DIR "/de.po");
  ASSERT_TRUE(po) << KESTREL_PO_DIR "/de.po";
  // The translations only: msgstr lines and the quoted lines that continue them.
  std::vector<std::string> translations;
  bool in_msgstr = false;
  for (std::string line; std::getline(po, line);) {
    if (line.rfind("msgstr ", 0) == 0)
      in_msgstr = true;
    else if (line.empty() || line[0] != '"')
      in_msgstr = false;
    if (in_msgstr)
      translations.push_back(line);
  }
  ASSERT_GT(translations.size(), 100u);
  const struct {
    const char *avoided;  // an ECMAScript pattern
    const char *term;
  } terms[] = {
      {"VERZ\\b", "VERZEICHNIS"},
      {"EIGNER|Besitzer", "EIGENT\u00dcMER, Eigent\u00fcmer"},
      {"(^|[^N])KETTE|\\bKette", "ZEICHENKETTE, Zeichenkette"},
      {"WARNUNG", "Warnung:"},
      {"Verkn\u00fcpfung|Verweis", "harter Link, symbolischer Link"},
      {"FIFO", "benannte Pipe"},
      {"Ger\u00e4tedatei", "Spezialdatei"},
      {"L\u00fccke", "Loch"},
      {"l\u00f6sch", "entfernen"},
      {"abnormal", "fehlgeschlagen"},
      {"KTX", "KONTEXT"},
      {"blockorientiert|zeichenorientiert", "Blockger\u00e4t, Zeichenger\u00e4t"},
  };
  for (const auto &t : terms) {
    std::regex avoided(t.avoided);
    for (const std::string &line : translations) {
      EXPECT_FALSE(std::regex_search(line, avoided))
          << line << "\n  says " << t.avoided << " where the glossary has " << t.term;
    }
  }
}

}
}
