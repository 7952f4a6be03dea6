#include "src/copy/copy_item.h"
#include "src/copy/questions.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/locale_setup.h"
#include "lib/program_name.h"
#include "src/copy/copy_options.h"
#include "src/copy/yes_no.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/options_for.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

TEST(PermissionLetters, SpecialBitsOverAndWithoutExecute) {
  struct letters_case {
    mode_t mode;
    const char *letters;
  };
  const letters_case cases[] = {
      {0, "---------"},        {0755, "rwxr-xr-x"}, {0644, "rw-r--r--"},
      {04755, "rwsr-xr-x"},    {04644, "rwSr--r--"}, {02750, "rwxr-s---"},
      {02640, "rw-r-S---"},    {01777, "rwxrwxrwt"}, {01666, "rw-rw-rwT"},
      {07000, "--S--S--T"},    {07777, "rwsrwsrwt"}, {S_IFREG | 0421, "r---w---x"},
  };
  for (const letters_case &c : cases) {
    char letters[10];
    permission_letters(c.mode, letters);
    EXPECT_STREQ(letters, c.letters) << std::oct << c.mode;
  }
}

// Answers read from standard input, one line per question.
TEST(YesOrNo, AnswersFromStandardInput) {
  struct answer_case {
    const char *input;
    const char *verdicts;  // one letter per read: y or n
  };
  const answer_case cases[] = {
      {"y\n", "y"},          {"Y\n", "y"},         {"yes\n", "y"},  {"n\n", "n"},
      {"", "n"},             {"maybe\n", "n"},     {" y\n", "n"},   {"\n", "n"},
      {"y", "y"},            {"n\ny\n", "ny"},     {"y\n", "yn"},  // then end of file
      {"no\nyes\nnope\n", "nyn"},
  };
  for (const answer_case &c : cases) {
    std::string verdicts = c.verdicts;
    testing::run_options options;
    options.stdin_data = c.input;
    testing::run_result r = testing::run_function(
        [&] {
          for (size_t i = 0; i < verdicts.size(); i++)
            putchar(read_yes_or_no() ? 'y' : 'n');
          return 0;
        },
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verdicts) << "input " << c.input;
  }
}

// A long answer line is read whole: only its start decides.
TEST(YesOrNo, LongLine) {
  testing::run_options options;
  options.stdin_data = "y" + std::string(100000, 'x') + "\nn\n";
  testing::run_result r = testing::run_function(
      [] {
        putchar(read_yes_or_no() ? 'y' : 'n');
        putchar(read_yes_or_no() ? 'y' : 'n');
        return 0;
      },
      options);
  EXPECT_EQ(r.out, "yn");
}

// A locale whose affirmative pattern is "^[oO]", made with localedef into a
// private LOCPATH; "" when it cannot be made (*why says why).
std::string make_o_locale(const testing::temp_dir &dir, std::string *why) {
  const char *localedef = "/usr/bin/localedef";
  if (access(localedef, X_OK) != 0) {
    *why = "needs localedef";
    return "";
  }
  std::string source;
  for (const char *category : {"LC_CTYPE", "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC", "LC_TIME"})
    source += std::string(category) + "\ncopy \"POSIX\"\nEND " + category + "\n";
  for (const char *category : {"LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE",
                               "LC_MEASUREMENT", "LC_IDENTIFICATION"})
    source += std::string(category) + "\ncopy \"en_US\"\nEND " + category + "\n";
  source += "LC_MESSAGES\nyesexpr \"^[oO]\"\nnoexpr \"^[nN]\"\nEND LC_MESSAGES\n";
  testing::write_file(dir / "o.src", source);
  std::string locpath = dir / "locales";
  mkdir(locpath.c_str(), 0755);
  testing::run_result r = testing::run_program(
      localedef, {"-i", dir / "o.src", "-f", "UTF-8", locpath + "/ko_KO.UTF-8"});
  if (r.status != 0) {
    *why = "localedef failed: " + r.err;
    return "";
  }
  return locpath;
}

// The locale is set up on first need: a program whose first act that
// depends on the locale is reading an answer still matches it against the
// locale's pattern, not the one of the locale in force before the set-up.
TEST(YesOrNo, LocaleSetUpBeforeTheFirstAnswer) {
  testing::temp_dir dir;
  std::string why;
  std::string locpath = make_o_locale(dir, &why);
  if (locpath.empty())
    GTEST_SKIP() << why;
  for (bool posixly_correct : {true, false}) {
    testing::run_options options;
    options.stdin_data = "o\ny\n";
    testing::run_result r = testing::run_function(
        [&] {
          setenv("LC_ALL", "ko_KO.UTF-8", 1);
          setenv("LOCPATH", locpath.c_str(), 1);
          if (posixly_correct)
            setenv("POSIXLY_CORRECT", "1", 1);
          else
            unsetenv("POSIXLY_CORRECT");
          // As the program frame leaves it: the set-up deferred, not done.
          defer_locale_setup();
          putchar(read_yes_or_no() ? 'y' : 'n');
          putchar(read_yes_or_no() ? 'y' : 'n');
          return 0;
        },
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    // Without POSIXLY_CORRECT the untranslated "^[yY]" gives way to the
    // locale's pattern as well, there being no catalogue here.
    EXPECT_EQ(r.out, "yn") << "POSIXLY_CORRECT " << posixly_correct;
  }
}

class CataloguePattern : public ::testing::Test {
protected:
  void write_catalogue(const std::string &translation) {
    mkdir((dir / "C.UTF-8").c_str(), 0755);
    mkdir((dir / "C.UTF-8/LC_MESSAGES").c_str(), 0755);
    testing::write_message_catalogue(dir / "C.UTF-8/LC_MESSAGES/kestrel.mo",
                                     {{"^[yY]", translation}});
  }

  // Runs in a child: the pattern and the verdicts for "y" and "o".
  testing::run_result probe(bool posixly_correct) {
    std::string base = dir.path();
    return testing::run_function([&] {
      if (!setlocale(LC_ALL, "C.UTF-8"))
        return testing::child_failure("setting the C.UTF-8 locale failed");
      bindtextdomain("kestrel", base.c_str());
      textdomain("kestrel");
      if (posixly_correct)
        setenv("POSIXLY_CORRECT", "1", 1);
      else
        unsetenv("POSIXLY_CORRECT");
      printf("%s %d%d", affirmative_pattern(), is_affirmative("y"), is_affirmative("o"));
      return 0;
    });
  }

  testing::temp_dir dir;
};

TEST_F(CataloguePattern, TranslationWinsUnlessPosixlyCorrect) {
  write_catalogue("^[oO]");
  testing::run_result r = probe(false);
  EXPECT_EQ(r.out, "^[oO] 01") << r.err;
  // POSIXLY_CORRECT takes the locale's own pattern.
  r = probe(true);
  EXPECT_EQ(r.out, std::string(nl_langinfo(YESEXPR)) + " 10") << r.err;
}

TEST_F(CataloguePattern, NoTranslationTakesTheLocalePattern) {
  testing::run_result r = probe(false);
  EXPECT_EQ(r.out, "^[yY] 10") << r.err;
}

TEST_F(CataloguePattern, PatternThatDoesNotCompileMatchesNothing) {
  write_catalogue("[y");
  testing::run_result r = probe(false);
  EXPECT_EQ(r.out, "[y 00") << r.err;
}

// The compiled pattern follows the text when the locale changes it.
TEST_F(CataloguePattern, RecompiledWhenTheTextChanges) {
  write_catalogue("^[oO]");
  std::string base = dir.path();
  testing::run_result r = testing::run_function([&] {
    unsetenv("POSIXLY_CORRECT");
    setlocale(LC_ALL, "C");
    int before = is_affirmative("y");
    if (!setlocale(LC_ALL, "C.UTF-8"))
      return testing::child_failure("setting the C.UTF-8 locale failed");
    bindtextdomain("kestrel", base.c_str());
    textdomain("kestrel");
    printf("%d%d%d", before, is_affirmative("y"), is_affirmative("o"));
    return 0;
  });
  EXPECT_EQ(r.out, "101") << r.err;
}

// The questions, with the program name and the destination; standard
// output is flushed first, so both streams are sent to one pipe here.
class OverwriteQuestion : public ::testing::Test {
protected:
  void SetUp() override {
    options = testing::options_for(testing::copy_use::minimal);
    options.follow_mode = FOLLOW_NEVER;
    options.overwrite_policy = OVERWRITE_ASK;
  }

  testing::run_result ask(const std::string &name, const std::string &answer, bool as_nobody) {
    testing::run_options run;
    run.stdin_data = answer;
    run.cwd = dir.path();
    if (as_nobody) {
      run.uid = testing::nobody_uid;
      run.gid = testing::nobody_gid;
    }
    return testing::run_function(
        [&] {
          set_command_name("install");
          dup2(1, 2);
          printf("before\n");
          struct stat st;
          if (lstat(name.c_str(), &st) != 0)
            return testing::child_failure("examining %s: %s", name.c_str(), strerror(errno));
          bool yes = ask_to_overwrite(("d/" + name).c_str(), AT_FDCWD, name.c_str(), &st,
                                      options);
          printf("\n%s\n", yes ? "yes" : "no");
          return 0;
        },
        run);
  }

  copy_options options;
  testing::temp_dir dir;
};

TEST_F(OverwriteQuestion, WritableDestination) {
  testing::write_file(dir / "f", "x", 0644);
  testing::run_result r = ask("f", "y\n", false);
  EXPECT_EQ(r.out, "before\ninstall: overwrite 'd/f'? \nyes\n");
  r = ask("f", "n\n", false);
  EXPECT_EQ(r.out, "before\ninstall: overwrite 'd/f'? \nno\n");
}

TEST_F(OverwriteQuestion, SuperuserIsAskedToOverwriteEvenUnwritable) {
  SKIP_UNLESS_ROOT();
  testing::write_file(dir / "f", "x", 0444);
  testing::run_result r = ask("f", "", false);
  EXPECT_EQ(r.out, "before\ninstall: overwrite 'd/f'? \nno\n");
}

TEST_F(OverwriteQuestion, UnwritableDestination) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::write_file(dir / "f", "x", 04451);
  // An owner change clears the set-user-ID bit, so the mode comes last.
  chown((dir / "f").c_str(), testing::nobody_uid, testing::nobody_gid);
  chmod((dir / "f").c_str(), 04451);
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);

  testing::run_result r = ask("f", "y\n", true);
  EXPECT_EQ(r.out, "before\ninstall: unwritable 'd/f' (mode 4451, r-Sr-x--x); try anyway? \nyes\n");

  options.remove_dest_first = true;
  r = ask("f", "n\n", true);
  EXPECT_EQ(r.out, "before\ninstall: replace 'd/f', overriding mode 4451 (r-Sr-x--x)? \nno\n");
  options.remove_dest_first = false;
  options.moving = true;
  r = ask("f", "y\n", true);
  EXPECT_EQ(r.out, "before\ninstall: replace 'd/f', overriding mode 4451 (r-Sr-x--x)? \nyes\n");
  options.moving = false;
  options.remove_dest_on_open_error = true;
  r = ask("f", "", true);
  EXPECT_EQ(r.out, "before\ninstall: replace 'd/f', overriding mode 4451 (r-Sr-x--x)? \nno\n");

  // A symbolic link is always asked about as "overwrite".
  r = ask("l", "y\n", true);
  EXPECT_EQ(r.out, "before\ninstall: overwrite 'd/l'? \nyes\n");
}

TEST_F(OverwriteQuestion, ModeHasFourOctalDigits) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  testing::write_file(dir / "f", "x", 0);
  chmod((dir / "f").c_str(), 0);
  chown((dir / "f").c_str(), testing::nobody_uid, testing::nobody_gid);
  testing::run_result r = ask("f", "", true);
  EXPECT_EQ(r.out, "before\ninstall: unwritable 'd/f' (mode 0000, ---------); try anyway? \nno\n");
}

}
}
