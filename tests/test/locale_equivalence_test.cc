// The program sets its locale up only when it first needs it. Nothing may
// show that: the same diagnostics, translations, quotation marks, character
// conversions and statuses as builds that set it up at start-up, for every
// argument list in every locale. The locales come from localedef into a
// private LOCPATH, the catalogues from msgfmt; the catalogue directory the
// program is bound to is replaced, for the runs only, by a bind mount in a
// private mount namespace.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/gettext.h"
#include "tests/support/argv.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/shared_setup.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"
#include "tests/test/run_test_program.h"

namespace kestrel {
namespace {

using testing::run_result;

std::string find_tool(const char *name) {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}

// LC_CTYPE from the common character classes, the rest plain.
const char *const plain_locale_source = R"(comment_char %
escape_char /
LC_CTYPE
copy "i18n"
END LC_CTYPE
)";

// As above, with the no-break space (0xA0 in ISO-8859-1) and the plus sign
// among the blanks: integer words then accept them around the digits.
const char *const wide_blank_locale_source = R"(comment_char %
escape_char /
LC_CTYPE
copy "i18n"
blank <U00A0>;<U002B>
space <U00A0>;<U002B>
END LC_CTYPE
)";

const char *const other_categories = R"(LC_COLLATE
copy "POSIX"
END LC_COLLATE
LC_MONETARY
copy "POSIX"
END LC_MONETARY
LC_NUMERIC
copy "POSIX"
END LC_NUMERIC
LC_TIME
copy "POSIX"
END LC_TIME
LC_MESSAGES
copy "POSIX"
END LC_MESSAGES
LC_PAPER
copy "en_US"
END LC_PAPER
LC_NAME
copy "en_US"
END LC_NAME
LC_ADDRESS
copy "en_US"
END LC_ADDRESS
LC_TELEPHONE
copy "en_US"
END LC_TELEPHONE
LC_MEASUREMENT
copy "en_US"
END LC_MEASUREMENT
LC_IDENTIFICATION
copy "en_US"
END LC_IDENTIFICATION
)";

// Translations with characters outside ASCII, so a locale whose encoding is
// not UTF-8 gets them converted; "kb" also translates the quotation marks.
const char *const kx_catalogue = R"(msgid "%s: binary operator expected"
msgstr "%s : opérateur binaire attendu"
msgid "missing argument after %s"
msgstr "argument manquant après %s"
msgid "extra argument %s"
msgstr "argument en trop %s"
msgid "invalid integer %s"
msgstr "entier non valide %s"
msgid "%s expected"
msgstr "%s attendu"
msgid "%s expected, found %s"
msgstr "%s attendu, trouvé %s"
msgid "%s: unary operator expected"
msgstr "%s : opérateur unaire attendu"
msgid "-nt does not accept -l"
msgstr "-nt n’accepte pas -l"
msgid "memory exhausted"
msgstr "mémoire épuisée"
)";

const char *const kb_catalogue = R"(msgid "`"
msgstr "«"
msgid "'"
msgstr "»"
msgid "missing argument after %s"
msgstr "argument manquant après %s"
msgid "invalid integer %s"
msgstr "entier non valide %s"
)";

const char *const po_header = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

)";

// The locales, catalogues and builds shared by all cases.
struct setup {
  testing::temp_dir dir;
  std::string locpath = dir / "locales";
  std::string catalogues = dir / "share-locale";
  std::string file = dir / "file";
  std::string skip_reason;
  std::vector<std::pair<std::string, std::string>> references;
};

// Runs a tool and says what went wrong, or "".
std::string run_tool(const std::string &tool, const std::vector<std::string> &args) {
  run_result r = testing::run_program(tool, args);
  if (r.status == 0)
    return "";
  return tool + " failed (status " + std::to_string(r.status) + "): " + r.err;
}

std::unique_ptr<setup> make_setup() {
  auto s = std::make_unique<setup>();
  std::string localedef = find_tool("localedef"), msgfmt = find_tool("msgfmt");
  if (localedef.empty() || msgfmt.empty()) {
    s->skip_reason = "needs localedef and msgfmt";
    return s;
  }
  testing::write_file(s->file, "data\n");
  mkdir(s->locpath.c_str(), 0755);
  testing::write_file(s->dir / "plain.src", std::string(plain_locale_source) + other_categories);
  testing::write_file(s->dir / "blank.src",
                      std::string(wide_blank_locale_source) + other_categories);
  struct generated {
    const char *source, *charmap, *name;
  };
  for (const generated &g : {generated{"plain.src", "UTF-8", "kx_KX.UTF-8"},
                             generated{"plain.src", "ISO-8859-1", "kx_KX.ISO-8859-1"},
                             generated{"blank.src", "ISO-8859-1", "kb_KB.ISO-8859-1"}}) {
    std::string why =
        testing::generate_locale(localedef, s->dir / g.source, g.charmap, s->locpath, g.name);
    if (!why.empty()) {
      s->skip_reason = "cannot generate locale " + std::string(g.name) + ": " + why;
      return s;
    }
  }
  struct catalogue {
    const char *language, *entries;
  };
  for (const catalogue &c : {catalogue{"kx", kx_catalogue}, catalogue{"kb", kb_catalogue},
                             catalogue{"C.UTF-8", kb_catalogue}}) {
    std::string messages = s->catalogues + "/" + c.language + "/LC_MESSAGES";
    mkdir(s->catalogues.c_str(), 0755);
    mkdir((s->catalogues + "/" + c.language).c_str(), 0755);
    mkdir(messages.c_str(), 0755);
    std::string po = s->dir / (std::string(c.language) + ".po");
    testing::write_file(po, std::string(po_header) + c.entries);
    std::string why =
        run_tool(msgfmt, {"-o", messages + "/" + text_domain + ".mo", po});
    if (!why.empty()) {
      s->skip_reason = "cannot compile a catalogue: " + why;
      return s;
    }
  }
  std::string why = testing::why_catalogues_cannot_be_shown(s->catalogues);
  if (!why.empty()) {
    s->skip_reason = "cannot mount a private catalogue directory: " + why;
    return s;
  }
#ifdef KESTREL_TEST_EAGER_PATH
  s->references.emplace_back("eager set-up", KESTREL_TEST_EAGER_PATH);
#endif
#ifdef KESTREL_TEST_EAGER_DYNAMIC_PATH
  s->references.emplace_back("eager set-up, dynamically linked", KESTREL_TEST_EAGER_DYNAMIC_PATH);
#endif
  if (s->references.empty())
    s->skip_reason = "no build with the locale set up at start-up";
  return s;
}

setup &shared_setup() { return testing::shared_setup<setup, make_setup>(); }

// Runs program as "test" with words in env, seeing the private catalogues,
// with its data segment limited to data_limit bytes when that is not 0.
run_result run_in(const setup &s, const std::string &program,
                  const std::vector<std::string> &words, std::vector<std::string> env,
                  rlim_t data_limit = 0) {
  env.push_back("LOCPATH=" + s.locpath);
  env.push_back("PATH=/usr/bin:/bin");
  return testing::run_function([&] {
    std::string why = testing::show_catalogues_at_locale_dir(s.catalogues);
    if (!why.empty())
      return testing::child_failure("private catalogue directory: %s", why.c_str());
    std::vector<char *> argv = testing::argv_of("test", words);
    std::vector<char *> envp = testing::null_terminated(env);
    // Last, so that only the program runs under the limit.
    rlimit limit{data_limit, data_limit};
    if (data_limit && setrlimit(RLIMIT_DATA, &limit) != 0) {
      return testing::child_failure("setrlimit: %s", strerror(errno));
    }
    execve(program.c_str(), argv.data(), envp.data());
    return testing::child_failure("%s: %s", program.c_str(), strerror(errno));
  });
}

const std::vector<std::vector<std::string>> environments = {
    {"LC_ALL=C"},
    {"LC_ALL=C.UTF-8"},
    {"LC_ALL=C.UTF-8", "LANGUAGE=kx"},
    {"LC_ALL=kx_KX.UTF-8"},
    {"LC_ALL=kx_KX.ISO-8859-1"},
    {"LC_ALL=kb_KB.ISO-8859-1"},
    {"LANG=kx_KX.UTF-8", "LC_CTYPE=kb_KB.ISO-8859-1"},
    {"LANG=kb_KB.ISO-8859-1", "LC_MESSAGES=C"},
    {"LANG=kx_KX.ISO-8859-1", "LC_ALL=no_SUCH.UTF-8"},
};

std::vector<std::vector<std::string>> word_lists(const setup &s) {
  return {
      {"-f", s.file},
      {"-d", s.file},
      {},
      {"x"},
      {"1", "-eq", "1"},
      {"-1", "-lt", "0"},
      {" 7 ", "-eq", "+7"},
      {"\xa0" "7", "-eq", "7"},
      {"7\xa0", "-eq", "7"},
      {"+ 7", "-eq", "7"},
      {"7+", "-eq", "7"},
      {"+", "-eq", "7"},
      {"\t+7\t", "-ge", "-l", "abcdefg"},
      {"caf\xe9", "-eq", "1"},
      {"1", "-eq", "caf\xc3\xa9"},
      {"a", "b", "c"},
      {"x", "y"},
      {"x", "caf\xc3\xa9"},
      {"x", "\xe2\x80"},
      {"x", "b\xff"},
      {"x", "tab\there"},
      {"a", "=", "a", "it's"},
      {"a", "=", "a", "it\xe2\x80\x99s"},
      {"a", "=", "a", "\xab" "x\xbb"},
      {"(", "x", "-a", "y"},
      {"(", "a", "=", "a", "-a", "b", "=", "b", "c"},
      {"-q", "x"},
      {"-t", "x\x01"},
      {"-t", "1"},
      {"x", "-nt", "-l", "y"},
      {"x", "-ot", "-l", "y"},
      {"-l", "x", "-ef", "y"},
      {"!", "(", "x"},
  };
}

TEST(LocaleSetUp, OnDemandIsIndistinguishableFromAtStartUp) {
  setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  SKIP_UNLESS_ROOT("for a private catalogue directory");
  const std::string program = testing::bin_path("test");
  for (const auto &env : environments) {
    std::string where;
    for (const std::string &e : env)
      where += e + " ";
    for (const auto &words : word_lists(s)) {
      run_result got = run_in(s, program, words, env);
      ASSERT_NE(got.status, 126) << got.err;
      EXPECT_EQ(got.out, "") << testing::describe(words) << " in " << where;
      for (const auto &[name, reference] : s.references) {
        run_result want = run_in(s, reference, words, env);
        EXPECT_EQ(got.status, want.status)
            << testing::describe(words) << " in " << where << "against " << name;
        EXPECT_EQ(got.err, want.err)
            << testing::describe(words) << " in " << where << "against " << name;
      }
    }
  }
}

// The comparison above means something only if the locales, catalogues and
// conversions take effect: a few of its cases, spelled out.
TEST(LocaleSetUp, LocalesAndCataloguesTakeEffect) {
  setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  SKIP_UNLESS_ROOT("for a private catalogue directory");
  struct expectation {
    std::vector<std::string> env;
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  const expectation cases[] = {
      {{"LC_ALL=C"}, {"a", "b", "c"}, 2, "test: 'b': binary operator expected\n"},
      {{"LC_ALL=kx_KX.UTF-8"}, {"a", "b", "c"}, 2,
       "test: \xe2\x80\x98" "b\xe2\x80\x99 : op\xc3\xa9rateur binaire attendu\n"},
      // The catalogue's UTF-8 converted to the locale's encoding, and a mark
      // the encoding cannot show replaced.
      {{"LC_ALL=kx_KX.ISO-8859-1"}, {"x", "y"}, 2, "test: argument manquant apr\xe8s 'y'\n"},
      {{"LC_ALL=kx_KX.ISO-8859-1"}, {"x", "caf\xc3\xa9"}, 2,
       "test: argument manquant apr\xe8s 'caf\\303\\251'\n"},
      {{"LC_ALL=kb_KB.ISO-8859-1"}, {"x", "y"}, 2, "test: argument manquant apr\xe8s \xaby\xbb\n"},
      // Blanks of the locale around the digits.
      {{"LC_ALL=C"}, {"\xa0" "7", "-eq", "7"}, 2, "test: invalid integer '\\240" "7'\n"},
      {{"LC_ALL=kb_KB.ISO-8859-1"}, {"\xa0" "7", "-eq", "7"}, 0, ""},
      {{"LC_ALL=kb_KB.ISO-8859-1"}, {"+ 7", "-eq", "7"}, 0, ""},
      {{"LC_ALL=kx_KX.ISO-8859-1"}, {"+ 7", "-eq", "7"}, 2,
       "test: entier non valide '+ 7'\n"},
  };
  const std::string program = testing::bin_path("test");
  for (const expectation &c : cases) {
    run_result r = run_in(s, program, c.words, c.env);
    EXPECT_EQ(r.status, c.status) << testing::describe(c.words) << " in " << c.env[0];
    EXPECT_EQ(r.err, c.err) << testing::describe(c.words) << " in " << c.env[0];
  }
}

// Memory running out is reported with the locale's message too, although
// the locale may be set up only then.
TEST(LocaleSetUp, ExhaustedMemoryIsReportedTheSame) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer cannot start under a data limit";
#endif
  setup &s = shared_setup();
  if (!s.skip_reason.empty())
    GTEST_SKIP() << s.skip_reason;
  SKIP_UNLESS_ROOT("for a private catalogue directory");
  const rlim_t limit = 256 << 10;
  // Every level of nesting costs a few bytes of heap.
  std::vector<std::string> words(100000, "(");
  words.insert(words.end(), {"a", "=", "a"});
  words.insert(words.end(), 100000, ")");
  const std::string program = testing::bin_path("test");
  for (const auto &env : environments) {
    run_result base = run_in(s, program, {"x"}, env, limit);
    if (base.status != 0)
      GTEST_SKIP() << "start-up alone needs more than the limit here: " << base.err;
    run_result got = run_in(s, program, words, env, limit);
    EXPECT_EQ(got.status, 2) << env[0];
    for (const auto &[name, reference] : s.references) {
      run_result want = run_in(s, reference, words, env, limit);
      EXPECT_EQ(got.status, want.status) << env[0] << " against " << name;
      EXPECT_EQ(got.err, want.err) << env[0] << " against " << name;
    }
  }
  run_result translated = run_in(s, program, words, {"LC_ALL=kx_KX.UTF-8"}, limit);
  EXPECT_EQ(translated.err, "test: m\xc3\xa9moire \xc3\xa9puis\xc3\xa9" "e\n");
}

}
}
