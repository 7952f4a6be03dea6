// install's command line as its users meet it: the program run by absolute
// path in scratch directories, with exact standard output, standard error
// and exit status, in the C and UTF-8 locales.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/gettext.h"
#include "lib/program_name.h"
#include "src/install/install_help.h"
#include "tests/install/install_test_support.h"
#include "tests/support/argv.h"
#include "tests/support/expected_messages.h"
#include "tests/support/file_probes.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/replace_all.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::run_options;
using testing::run_result;
using testing::temp_dir;

const char *const locales[] = {"C", "C.UTF-8"};

// testing::run_install in dir: every run here has its own scratch directory
// and names its locale.
run_result run_install(const std::vector<std::string> &args, const std::string &locale,
                       const std::string &dir, run_options options = {}) {
  options.cwd = dir;
  return testing::run_install(args, std::move(options), locale);
}

std::string describe(const std::vector<std::string> &args, const std::string &locale) {
  return "install " + testing::describe(args) + " in " + locale;
}

// Words from the command line are quoted with the locale's quotes: %Q and
// %q in expected texts stand for the opening and closing one.
using testing::in_locale;
using testing::replace_all;

const std::string try_line = "Try 'install --help' for more information.\n";

struct error_case {
  std::vector<std::string> args;
  std::string err;  // the diagnostics before any hint line, %Q and %q as above
  bool usage;       // the hint line follows
};

// Every case ends the run before anything is installed: status 1, nothing
// on standard output, and the scratch directory as it was.
void expect_errors(const std::vector<error_case> &cases, const temp_dir &dir) {
  for (const char *locale : locales) {
    for (const error_case &c : cases) {
      run_result r = run_install(c.args, locale, dir.path());
      std::string want = in_locale(c.err, locale) + (c.usage ? try_line : "");
      EXPECT_EQ(r.status, 1) << describe(c.args, locale);
      EXPECT_EQ(r.out, "") << describe(c.args, locale);
      EXPECT_EQ(r.err, want) << describe(c.args, locale);
    }
  }
}

// A scratch directory with a regular file "f", a directory "d" and a
// second regular file "g".
struct scratch {
  temp_dir dir;
  scratch() {
    testing::write_file(dir / "f", "data\n");
    testing::write_file(dir / "g", "more\n");
    mkdir((dir / "d").c_str(), 0755);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
      all.push_back(e.path().filename());
    std::sort(all.begin(), all.end());
    return all;
  }
};

const std::vector<std::string> untouched = {"d", "f", "g"};

TEST(InstallCommandLine, MissingOperands) {
  scratch s;
  expect_errors({
      {{}, "install: missing file operand\n", true},
      {{"-d"}, "install: missing file operand\n", true},
      {{"-t", "d"}, "install: missing file operand\n", true},
      {{"-v", "-m", "644"}, "install: missing file operand\n", true},
      {{"f"}, "install: missing destination file operand after 'f'\n", true},
      {{"-T", "f"}, "install: missing destination file operand after 'f'\n", true},
      {{"-D", "f"}, "install: missing destination file operand after 'f'\n", true},
      // Operands after "--" are operands, even when they look like options.
      {{"--", "-m"}, "install: missing destination file operand after '-m'\n", true},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

// Names are quoted so that a shell would read them back: control bytes,
// newlines and bytes that are no character are escaped.
TEST(InstallCommandLine, OperandNamesAreQuotedForTheShell) {
  scratch s;
  expect_errors({
      {{"a b"}, "install: missing destination file operand after 'a b'\n", true},
      {{"a\nb"}, "install: missing destination file operand after 'a'$'\\n''b'\n", true},
      {{"\x01"}, "install: missing destination file operand after ''$'\\001'\n", true},
      {{"\xff"}, "install: missing destination file operand after ''$'\\377'\n", true},
      {{"it's"}, "install: missing destination file operand after \"it's\"\n", true},
      {{"it's\n"}, "install: missing destination file operand after 'it'\\''s'$'\\n'\n", true},
      {{"-T", "f", "g", "x\ty"}, "install: extra operand 'x'$'\\t''y'\n", true},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

// A character of the locale's encoding is shown as it is; in the C locale
// its bytes are escaped.
TEST(InstallCommandLine, NonAsciiNamesFollowTheLocale) {
  scratch s;
  const std::string name = "caf\u00e9";
  const struct {
    const char *locale;
    std::string quoted;
    std::string with_newline;  // adjacent escapes share one $'...'
  } cases[] = {
      {"C", "'caf'$'\\303\\251'", "'caf'$'\\303\\251\\n'"},
      {"C.UTF-8", "'caf\u00e9'", "'caf\u00e9'$'\\n'"},
  };
  for (const auto &c : cases) {
    run_result r = run_install({"f", "g", name}, c.locale, s.dir.path());
    EXPECT_EQ(r.status, 1) << c.locale;
    EXPECT_EQ(r.err, "install: target " + c.quoted + ": No such file or directory\n") << c.locale;
    r = run_install({"-t", name + "\n", "f"}, c.locale, s.dir.path());
    EXPECT_EQ(r.status, 1) << c.locale;
    EXPECT_EQ(r.err, "install: failed to access " + c.with_newline + ": No such file or directory\n")
        << c.locale;
  }
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, RejectedOptions) {
  scratch s;
  expect_errors({
      {{"-x", "f", "d"}, "install: invalid option -- 'x'\n", true},
      {{"-vq", "f", "d"}, "install: invalid option -- 'q'\n", true},
      {{"--bogus", "f", "d"}, "install: unrecognized option '--bogus'\n", true},
      {{"--verbose=yes", "f", "d"}, "install: option '--verbose' doesn't allow an argument\n",
       true},
      {{"--compare=1", "f", "d"}, "install: option '--compare' doesn't allow an argument\n", true},
      {{"f", "d", "-m"}, "install: option requires an argument -- 'm'\n", true},
      {{"f", "d", "--mode"}, "install: option '--mode' requires an argument\n", true},
      {{"f", "d", "--strip-program"}, "install: option '--strip-program' requires an argument\n",
       true},
      {{"--pre", "f", "d"},
       "install: option '--pre' is ambiguous; possibilities: '--preserve-timestamps' "
       "'--preserve-context'\n",
       true},
      {{"--s", "f", "d"},
       // --sync, the newest, is one of them too.
       "install: option '--s' is ambiguous; possibilities: '--strip' '--strip-program' "
       "'--suffix' '--sync'\n",
       true},
      {{"--d", "f", "d"},
       "install: option '--d' is ambiguous; possibilities: '--debug' '--directory'\n", true},
      // A rejected option ends the run even after a good one and a
      // warning.
      {{"--preserve-context", "-k", "f", "d"},
       "install: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"
       "install: invalid option -- 'k'\n",
       true},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

// The scanner's messages name the program as it was called; the others use
// its last component.
TEST(InstallCommandLine, ProgramNamedByFullPath) {
  scratch s;
  std::string path = testing::bin_path("install");
  run_options o;
  o.argv0 = path;
  run_result r = run_install({"-x"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, path + ": invalid option -- 'x'\nTry '" + path + " --help' for more information.\n");
  r = run_install({}, "C", s.dir.path(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: missing file operand\nTry '" + path + " --help' for more information.\n");
}

TEST(InstallCommandLine, DirectoryFormConflicts) {
  scratch s;
  expect_errors({
      {{"-d", "-s", "x"}, "install: the strip option may not be used when installing a directory\n",
       false},
      // The -d checks come before the operand count.
      {{"-d", "-s"}, "install: the strip option may not be used when installing a directory\n",
       false},
      {{"-d", "-s", "-t", "d"},
       "install: the strip option may not be used when installing a directory\n", false},
      {{"-d", "-t", "d", "x"}, "install: target directory not allowed when installing a directory\n",
       false},
      {{"--directory", "--target-directory=d"},
       "install: target directory not allowed when installing a directory\n", false},
      {{"-d", "-T", "x", "y", "z"}, "install: extra operand 'z'\n", true},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, TargetDirectoryConflicts) {
  scratch s;
  expect_errors({
      {{"-t", "d", "-t", "x", "f"}, "install: multiple target directories specified\n", false},
      // Also when both name the same directory, and before any operand
      // is looked at.
      {{"-t", "d", "--target-directory=d"}, "install: multiple target directories specified\n",
       false},
      {{"-T", "-t", "d", "f"},
       "install: cannot combine --target-directory (-t) and --no-target-directory (-T)\n", false},
      {{"-T", "f", "g", "d"}, "install: extra operand 'd'\n", true},
      {{"-T", "f", "g", "d", "e"}, "install: extra operand 'd'\n", true},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, TargetThatIsNoDirectory) {
  scratch s;
  expect_errors({
      {{"f", "g", "missing"}, "install: target 'missing': No such file or directory\n", false},
      {{"f", "g", "f"}, "install: target 'f': Not a directory\n", false},
      {{"f", "g", "f/"}, "install: target 'f/': Not a directory\n", false},
      // -D applies to -t and to a single destination only.
      {{"-D", "f", "g", "new/dir"}, "install: target 'new/dir': No such file or directory\n",
       false},
      {{"-t", "missing", "f"}, "install: failed to access 'missing': No such file or directory\n",
       false},
      {{"-t", "f", "g"}, "install: failed to access 'f': Not a directory\n", false},
      {{"-D", "-t", "f", "g"}, "install: failed to access 'f': Not a directory\n", false},
      {{"-D", "-t", "f/sub", "g"}, "install: failed to access 'f/sub': Not a directory\n", false},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, TargetBehindALockedDirectory) {
  SKIP_UNLESS_ROOT("to run the program as another user");
  scratch s;
  s.dir.hand_to(0, 0);
  mkdir((s.dir / "locked").c_str(), 0700);
  mkdir((s.dir / "locked/sub").c_str(), 0755);
  run_options o;
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  for (const char *locale : locales) {
    run_result r = run_install({"-t", "locked/sub", "f"}, locale, s.dir.path(), o);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_EQ(r.err, "install: failed to access 'locked/sub': Permission denied\n") << locale;
    r = run_install({"f", "g", "locked/sub"}, locale, s.dir.path(), o);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_EQ(r.err, "install: target 'locked/sub': Permission denied\n") << locale;
    // With two operands the second is then a destination name (form 1),
    // and the copy says what is wrong with it.
    r = run_install({"f", "locked/sub"}, locale, s.dir.path(), o);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_EQ(r.err, "install: cannot stat 'locked/sub': Permission denied\n") << locale;
  }
}

// Command lines that fail two checks: the earlier check speaks, and the run
// ends there.
TEST(InstallCommandLine, FirstFailingCheckDecides) {
  scratch s;
  const std::string valid =
      "Valid arguments are:\n"
      "  - %Qnone%q, %Qoff%q\n"
      "  - %Qsimple%q, %Qnever%q\n"
      "  - %Qexisting%q, %Qnil%q\n"
      "  - %Qnumbered%q, %Qt%q\n";
  const std::string strip_warning =
      "install: WARNING: ignoring --strip-program option as -s option was not specified\n";
  expect_errors({
      // A second -t ends the scan before any later check.
      {{"-d", "-s", "-t", "a", "-t", "b"}, "install: multiple target directories specified\n",
       false},
      // The directory form's checks before the backup policy ...
      {{"-d", "-s", "--backup=bogus", "x"},
       "install: the strip option may not be used when installing a directory\n", false},
      {{"-d", "-t", "d", "--backup=bogus", "x"},
       "install: target directory not allowed when installing a directory\n", false},
      // ... the policy before the operands and the target ...
      {{"--backup=bogus", "-T", "-t", "d", "f"},
       "install: invalid argument %Qbogus%q for %Qbackup type%q\n" + valid, true},
      {{"--backup=bogus", "f", "g", "missing"},
       "install: invalid argument %Qbogus%q for %Qbackup type%q\n" + valid, true},
      // ... the operand count before the target ...
      {{"-T", "-t", "d"}, "install: missing file operand\n", true},
      {{"-t", "missing"}, "install: missing file operand\n", true},
      {{"f", "-t", "f"}, "install: failed to access 'f': Not a directory\n", false},
      // ... -T and -t before the -t directory is opened ...
      {{"-T", "-t", "missing", "f"},
       "install: cannot combine --target-directory (-t) and --no-target-directory (-T)\n", false},
      {{"-T", "-m", "999", "f", "g", "h"}, "install: extra operand 'h'\n", true},
      // ... and the strip-program warning before the -C checks.
      {{"--strip-program=/bin/true", "-C", "-p", "f", "d"},
       strip_warning +
           "install: options --compare (-C) and --preserve-timestamps are mutually exclusive\n",
       true},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, InvalidMode) {
  scratch s;
  expect_errors({
      {{"-m", "999", "f", "d"}, "install: invalid mode %Q999%q\n", false},
      {{"--mode=u+q", "f", "d"}, "install: invalid mode %Qu+q%q\n", false},
      {{"-m", "", "f", "d"}, "install: invalid mode %Q%q\n", false},
      {{"-m", "0755", "-m", "x", "f", "d"}, "install: invalid mode %Qx%q\n", false},
      // The operands are checked first ...
      {{"-m", "999"}, "install: missing file operand\n", true},
      {{"-m", "999", "f", "g", "missing"},
       "install: target 'missing': No such file or directory\n", false},
      // ... the owner and group after the mode.
      {{"-m", "999", "-o", "no-such-user-kestrel", "-g", "no-such-group-kestrel", "f", "d"},
       "install: invalid mode %Q999%q\n", false},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, UnknownUserAndGroup) {
  scratch s;
  expect_errors({
      {{"-o", "no-such-user-kestrel", "f", "d"}, "install: invalid user %Qno-such-user-kestrel%q\n",
       false},
      {{"--owner=12abc", "f", "d"}, "install: invalid user %Q12abc%q\n", false},
      {{"-o", "-1", "f", "d"}, "install: invalid user %Q-1%q\n", false},
      {{"-o", "", "f", "d"}, "install: invalid user %Q%q\n", false},
      {{"-o", "4294967296", "f", "d"}, "install: invalid user %Q4294967296%q\n", false},
      {{"-g", "no-such-group-kestrel", "f", "d"},
       "install: invalid group %Qno-such-group-kestrel%q\n", false},
      {{"--group=0x1g", "f", "d"}, "install: invalid group %Q0x1g%q\n", false},
      {{"-g", "4294967296", "f", "d"}, "install: invalid group %Q4294967296%q\n", false},
      // The owner is resolved before the group.
      {{"-g", "no-such-group-kestrel", "-o", "no-such-user-kestrel", "f", "d"},
       "install: invalid user %Qno-such-user-kestrel%q\n", false},
      // The last -o counts.
      {{"-o", "0", "-o", "no-such-user-kestrel", "f", "d"},
       "install: invalid user %Qno-such-user-kestrel%q\n", false},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, CompareConflicts) {
  scratch s;
  expect_errors({
      {{"-C", "-p", "f", "d"},
       "install: options --compare (-C) and --preserve-timestamps are mutually exclusive\n", true},
      {{"--compare", "--strip", "f", "d"},
       "install: options --compare (-C) and --strip are mutually exclusive\n", true},
      {{"-C", "-s", "-p", "f", "d"},
       "install: options --compare (-C) and --preserve-timestamps are mutually exclusive\n", true},
      // The warning about set-ID bits comes after the mode is compiled and
      // before the owner is looked up.
      {{"-C", "-m", "4755", "-o", "no-such-user-kestrel", "f", "d"},
       "install: the --compare (-C) option is ignored when you specify a mode with "
       "non-permission bits\n"
       "install: invalid user %Qno-such-user-kestrel%q\n",
       false},
      {{"-C", "-m", "o+t", "-o", "no-such-user-kestrel", "f", "d"},
       "install: the --compare (-C) option is ignored when you specify a mode with "
       "non-permission bits\n"
       "install: invalid user %Qno-such-user-kestrel%q\n",
       false},
      {{"-C", "-m", "g+s", "-o", "no-such-user-kestrel", "f", "d"},
       "install: the --compare (-C) option is ignored when you specify a mode with "
       "non-permission bits\n"
       "install: invalid user %Qno-such-user-kestrel%q\n",
       false},
      // The user's class holds no sticky bit: u+t changes nothing.
      {{"-C", "-m", "u+t", "-o", "no-such-user-kestrel", "f", "d"},
       "install: invalid user %Qno-such-user-kestrel%q\n", false},
      // A mode with only permission bits gives no warning.
      {{"-C", "-m", "755", "-o", "no-such-user-kestrel", "f", "d"},
       "install: invalid user %Qno-such-user-kestrel%q\n", false},
      // Also in the directory form, where -C has no other effect.
      {{"-d", "-C", "-p", "x"},
       "install: options --compare (-C) and --preserve-timestamps are mutually exclusive\n", true},
      {{"-d", "-C", "-m", "2755", "-o", "no-such-user-kestrel", "x"},
       "install: the --compare (-C) option is ignored when you specify a mode with "
       "non-permission bits\n"
       "install: invalid user %Qno-such-user-kestrel%q\n",
       false},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, Warnings) {
  scratch s;
  const std::string context =
      "install: warning: ignoring --context; it requires an SELinux-enabled kernel\n";
  const std::string preserve =
      "install: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n";
  const std::string strip =
      "install: WARNING: ignoring --strip-program option as -s option was not specified\n";
  expect_errors({
      {{"-Z"}, "install: missing file operand\n", true},
      {{"--context"}, "install: missing file operand\n", true},
      {{"--context=system_u:object_r:bin_t"}, context + "install: missing file operand\n", true},
      {{"--preserve-context", "--preserve-context"},
       preserve + preserve + "install: missing file operand\n", true},
      // Printed during the scan, so before a later bad option.
      {{"--context=x", "--bogus"}, context + "install: unrecognized option '--bogus'\n", true},
      // After the mode and before the owner.
      {{"--strip-program=/bin/true", "-o", "no-such-user-kestrel", "f", "d"},
       strip + "install: invalid user %Qno-such-user-kestrel%q\n", false},
      {{"--strip-program=/bin/true", "-m", "9", "f", "d"}, "install: invalid mode %Q9%q\n", false},
      // -s counts wherever it stands.
      {{"--strip-program=/bin/true", "-s", "-o", "no-such-user-kestrel", "f", "d"},
       "install: invalid user %Qno-such-user-kestrel%q\n", false},
      {{"-s", "--strip-program=/bin/true", "-o", "no-such-user-kestrel", "f", "d"},
       "install: invalid user %Qno-such-user-kestrel%q\n", false},
  }, s.dir);
  EXPECT_EQ(s.names(), untouched);
}

TEST(InstallCommandLine, BackupControl) {
  scratch s;
  const std::string valid =
      "Valid arguments are:\n"
      "  - %Qnone%q, %Qoff%q\n"
      "  - %Qsimple%q, %Qnever%q\n"
      "  - %Qexisting%q, %Qnil%q\n"
      "  - %Qnumbered%q, %Qt%q\n";
  expect_errors({
      {{"--backup=n", "f", "d"}, "install: ambiguous argument %Qn%q for %Qbackup type%q\n" + valid,
       true},
      {{"--backup=bogus", "f", "d"},
       "install: invalid argument %Qbogus%q for %Qbackup type%q\n" + valid, true},
      // A later -b or bare --backup keeps the word given before.
      {{"--backup=bogus", "-b", "--backup", "f", "d"},
       "install: invalid argument %Qbogus%q for %Qbackup type%q\n" + valid, true},
      // The policy is decided before the operands are counted.
      {{"--backup=bogus"}, "install: invalid argument %Qbogus%q for %Qbackup type%q\n" + valid,
       true},
  }, s.dir);

  for (const char *locale : locales) {
    run_options o;
    o.env.push_back("VERSION_CONTROL=bogus");
    // Without a backup option the environment is not read.
    run_result r = run_install({"f"}, locale, s.dir.path(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: missing destination file operand after 'f'\n" + try_line);
    // -S alone asks for backups, with the policy from the environment.
    r = run_install({"-S", ".bak", "f"}, locale, s.dir.path(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, in_locale("install: invalid argument %Qbogus%q for %Q$VERSION_CONTROL%q\n" +
                                   valid + try_line,
                               locale));
    // A word on the command line wins over the environment.
    r = run_install({"--backup=numbered", "-b", "f"}, locale, s.dir.path(), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: missing destination file operand after 'f'\n" + try_line);
  }
  EXPECT_EQ(s.names(), untouched);
}

// The help text as the user reads it, assembled here block by block.
std::string help_text(const std::string &name) {
  std::string usage =
      "Usage: %s [OPTION]... [-T] SOURCE DEST\n"
      "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
      "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
      "  or:  %s [OPTION]... -d DIRECTORY...\n";
  replace_all(usage, "%s", name);
  return usage +
    "\n"
    "This install program copies files (often just compiled) into destination\n"
    "locations you choose.  If you want to download and install a ready-to-use\n"
    "package on a Ferrum/Linux system, you should instead be using a package manager\n"
    "like yum(1) or apt-get(1).\n"
    "\n"
    "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
    "the existing DIRECTORY, while setting permission modes and owner/group.\n"
    "In the 4th form, create all components of the given DIRECTORY(ies).\n"
    "\n"
    "Mandatory arguments to long options are mandatory for short options too.\n"
    "      --backup[=CONTROL]  make a backup of each existing destination file\n"
    "  -b                  like --backup but does not accept an argument\n"
    "  -c                  (ignored)\n"
    "  -C, --compare       compare content of source and destination files, and\n"
    "                        if no change to content, ownership, and permissions,\n"
    "                        do not modify the destination at all\n"
    "  -d, --directory     treat all arguments as directory names; create all\n"
    "                        components of the specified directories\n"
    "  -D                  create all leading components of DEST except the last,\n"
    "                        or all components of --target-directory,\n"
    "                        then copy SOURCE to DEST\n"
    "      --debug         explain how a file is copied.  Implies -v\n"
    "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
    "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
    "  -o, --owner=OWNER   set ownership (super-user only)\n"
    "  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
    "                        to corresponding destination files\n"
    "  -s, --strip         strip symbol tables\n"
    "      --strip-program=PROGRAM  program used to strip binaries\n"
    "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
    "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
    "  -T, --no-target-directory  treat DEST as a normal file\n"
    "  -v, --verbose       print the name of each created file or directory\n"
    "      --record=FILE   append an mtree line for each installed entry to FILE\n"
    "      --record-root=DIR  record names relative to DIR\n"
    "      --unprivileged  record -o and -g (or root) instead of applying them\n"
    "      --accounts-from=DIR  look up -o and -g in DIR/passwd and DIR/group\n"
    "      --sync          put each file on stable storage before it takes its name\n"
    "      --preserve-context  preserve SELinux security context\n"
    "  -Z                      set SELinux security context of destination\n"
    "                            file and each created directory to default type\n"
    "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
    "                            SELinux or SMACK security context to CTX\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
    "The version control method may be selected via the --backup option or through\n"
    "the VERSION_CONTROL environment variable.  Here are the values:\n"
    "\n"
    "  none, off       never make backups (even if --backup is given)\n"
    "  numbered, t     make numbered backups\n"
    "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
    "  simple, never   always make simple backups\n"
         "\n"
         "Ferrum kestrel online help: <https://ferrum-kestrel.example/>\n"
         "Report translation errors to the Ferrum kestrel translators "
         "<translators@ferrum-kestrel.example>.\n"
         "Full documentation <https://ferrum-kestrel.example/install>\n"
         "or available locally via: info '(kestrel) install invocation'\n";
}

TEST(InstallHelp, WholeTextOnStandardOutput) {
  scratch s;
  for (const char *locale : locales) {
    for (const char *option : {"--help", "--he", "--h"}) {
      run_result r = run_install({option}, locale, s.dir.path());
      EXPECT_EQ(r.status, 0) << option << " in " << locale;
      EXPECT_EQ(r.err, "") << option << " in " << locale;
      EXPECT_EQ(r.out, help_text("install")) << option << " in " << locale;
    }
    // Help ends the scan at once: later options and operands are not read.
    run_result r = run_install({"-v", "--help", "--bogus", "-d", "-s"}, locale, s.dir.path());
    EXPECT_EQ(r.status, 0) << locale;
    EXPECT_EQ(r.err, "") << locale;
    EXPECT_EQ(r.out, help_text("install")) << locale;
  }
  run_options o;
  o.argv0 = "/opt/kestrel/bin/install";
  run_result r = run_install({"--help"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.out, help_text("/opt/kestrel/bin/install"));
  EXPECT_EQ(s.names(), untouched);
}

// Lost help output is a failure, not a silent success.
TEST(InstallHelp, WriteErrorIsReported) {
  scratch s;
  run_options o;
  o.stdout_path = "/dev/full";
  run_result r = run_install({"--help"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
  r = run_install({"--version"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
  // Lost progress lines turn a run that installed everything into a
  // failure.
  r = run_install({"-v", "f", "x"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
  EXPECT_EQ(testing::read_file(s.dir / "x"), "data\n");
  // A quiet run has nothing to lose.
  r = run_install({"f", "y"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each block is looked up on its own, so a catalogue that translates one
// block changes that block alone.
TEST(InstallHelp, BlocksAreTranslatedOneByOne) {
  run_result r = testing::run_with_catalogue(
      {{"  -v, --verbose       print the name of each created file or directory\n",
        "  -v, --verbose       jede angelegte Datei nennen\n"}},
      []() -> int {
        set_command_name("install");
        install_help(0);
      });
  ASSERT_NE(r.status, testing::child_failure_status) << r.err;
  std::string want = help_text("install");
  replace_all(want, "print the name of each created file or directory\n",
              "jede angelegte Datei nennen\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
}

// The help text's catalogue entries, in the order in which they are printed
// (the usage block with its four %s), before the closing lines.
const char *const help_blocks[] = {
    "Usage: %s [OPTION]... [-T] SOURCE DEST\n"
    "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
    "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
    "  or:  %s [OPTION]... -d DIRECTORY...\n",
    "\nThis install program copies files (often just compiled) into destination\n"
    "locations you choose.  If you want to download and install a ready-to-use\n"
    "package on a Ferrum/Linux system, you should instead be using a package manager\n"
    "like yum(1) or apt-get(1).\n\n"
    "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
    "the existing DIRECTORY, while setting permission modes and owner/group.\n"
    "In the 4th form, create all components of the given DIRECTORY(ies).\n",
    "\nMandatory arguments to long options are mandatory for short options too.\n",
    "      --backup[=CONTROL]  make a backup of each existing destination file\n"
    "  -b                  like --backup but does not accept an argument\n"
    "  -c                  (ignored)\n"
    "  -C, --compare       compare content of source and destination files, and\n"
    "                        if no change to content, ownership, and permissions,\n"
    "                        do not modify the destination at all\n"
    "  -d, --directory     treat all arguments as directory names; create all\n"
    "                        components of the specified directories\n",
    "  -D                  create all leading components of DEST except the last,\n"
    "                        or all components of --target-directory,\n"
    "                        then copy SOURCE to DEST\n",
    "      --debug         explain how a file is copied.  Implies -v\n",
    "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
    "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
    "  -o, --owner=OWNER   set ownership (super-user only)\n",
    "  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
    "                        to corresponding destination files\n"
    "  -s, --strip         strip symbol tables\n"
    "      --strip-program=PROGRAM  program used to strip binaries\n"
    "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
    "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
    "  -T, --no-target-directory  treat DEST as a normal file\n",
    "  -v, --verbose       print the name of each created file or directory\n",
    "      --record=FILE   append an mtree line for each installed entry to FILE\n",
    "      --record-root=DIR  record names relative to DIR\n",
    "      --unprivileged  record -o and -g (or root) instead of applying them\n",
    "      --accounts-from=DIR  look up -o and -g in DIR/passwd and DIR/group\n",
    "      --sync          put each file on stable storage before it takes its name\n",
    "      --preserve-context  preserve SELinux security context\n"
    "  -Z                      set SELinux security context of destination\n"
    "                            file and each created directory to default type\n"
    "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
    "                            SELinux or SMACK security context to CTX\n",
    "      --help        display this help and exit\n",
    "      --version     output version information and exit\n",
    "\nThe backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
    "The version control method may be selected via the --backup option or through\n"
    "the VERSION_CONTROL environment variable.  Here are the values:\n\n",
    "  none, off       never make backups (even if --backup is given)\n"
    "  numbered, t     make numbered backups\n"
    "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
    "  simple, never   always make simple backups\n",
};

// install_help(0) in a child, with a catalogue in the C.UTF-8 locale that
// holds entries; the status is child_failure_status when that locale
// cannot be set.
run_result help_with_catalogue(const std::vector<std::pair<std::string, std::string>> &entries) {
  return testing::run_with_catalogue(entries, []() -> int {
    set_command_name("install");
    install_help(0);
  });
}

// Every block is a catalogue entry of its own, with exactly the identifier
// above: translating one block replaces that block and nothing else.
TEST(InstallHelp, EveryBlockIsItsOwnCatalogueEntry) {
  std::string blocks;
  for (const char *block : help_blocks)
    blocks += block;
  replace_all(blocks, "%s", "install");
  const std::string whole = help_text("install");
  ASSERT_TRUE(whole.starts_with(blocks)) << "the blocks do not make up the help text";
  const std::string footer = whole.substr(blocks.size());

  for (size_t i = 0; i < std::size(help_blocks); i++) {
    std::string marker = "[block " + std::to_string(i + 1) + "]";
    std::string translation = i == 0 ? marker + " %s %s %s %s\n" : marker + "\n";
    run_result r = help_with_catalogue({{help_blocks[i], translation}});
    ASSERT_NE(r.status, testing::child_failure_status) << r.err;
    std::string want;
    for (size_t j = 0; j < std::size(help_blocks); j++)
      want += j == i ? translation : help_blocks[j];
    replace_all(want, "%s", "install");
    EXPECT_EQ(r.status, 0) << marker;
    EXPECT_EQ(r.err, "") << marker;
    EXPECT_EQ(r.out, want + footer) << marker;
  }
}

TEST(InstallHelp, HintAfterUsageErrorOnly) {
  run_result r = testing::run_function([]() -> int {
    set_command_name("/x/install");
    install_help(1);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Try '/x/install --help' for more information.\n");
}

std::string version_text(const std::string &author) {
  return "install (Ferrum kestrel) 9.4\n"
         "Copyright (C) 2023 The Ferrum kestrel developers.\n"
         "Licence: Ferrum kestrel Licence 1.0 <https://ferrum-kestrel.example/licence/>.\n"
         "You may change and share this program under its terms.\n"
         "It comes with no warranty, as far as the law allows.\n"
         "\n"
         "Written by " + author + ".\n";
}

TEST(InstallVersion, BannerWithTheAuthorInTheLocalesLetters) {
  scratch s;
  const struct {
    const char *locale;
    std::string author;
  } cases[] = {
      {"C", "Ingrid Oestergaard"},
      {"C.UTF-8", "Ingrid \u00d8sterg\u00e5rd"},
  };
  for (const auto &c : cases) {
    for (const char *option : {"--version", "--vers"}) {
      run_result r = run_install({option, "-x", "--help"}, c.locale, s.dir.path());
      EXPECT_EQ(r.status, 0) << option << " in " << c.locale;
      EXPECT_EQ(r.err, "") << option << " in " << c.locale;
      EXPECT_EQ(r.out, version_text(c.author)) << option << " in " << c.locale;
    }
  }
  // Whatever the program was called, the banner names install.
  run_options o;
  o.argv0 = "/opt/bin/put-files";
  run_result r = run_install({"--version"}, "C", s.dir.path(), o);
  EXPECT_EQ(r.out, version_text("Ingrid Oestergaard"));
  // "--ver" is shared with --verbose.
  r = run_install({"--ver"}, "C", s.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n" +
                       try_line);
  EXPECT_EQ(s.names(), untouched);
}

}
}

namespace kestrel {
namespace {

using testing::exists;
using testing::mode_of;
using testing::status_of;

// The forms as the operands choose them; every run is verbose, so its lines
// show which destination names were used.
TEST(InstallForms, TargetChosenByTheOperands) {
  for (const char *locale : locales) {
    scratch s;
    const std::string &dir = s.dir.path();
    mkdir((s.dir / "sub").c_str(), 0755);
    testing::write_file(s.dir / "sub/h", "h\n");

    // Two operands, the second no directory: installed under that name.
    run_result r = run_install({"-v", "f", "new"}, locale, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'f' -> 'new'\n");
    EXPECT_EQ(testing::read_file(s.dir / "new"), "data\n");
    EXPECT_EQ(mode_of(s.dir / "new"), 0755u);

    // The second a directory: installed into it.
    r = run_install({"-v", "f", "d"}, locale, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'f' -> 'd/f'\n");

    // More than two: the last is the directory.
    r = run_install({"-v", "g", "sub/h", "d/"}, locale, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'g' -> 'd/g'\n'sub/h' -> 'd/h'\n");

    // -t names it; the operands are all sources.
    r = run_install({"-v", "-t", "sub", "f", "g"}, locale, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'f' -> 'sub/f'\n'g' -> 'sub/g'\n");

    // The current directory by a dot name.
    r = run_install({"-v", "sub/h", "./."}, locale, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "'sub/h' -> '././h'\n");
    EXPECT_EQ(testing::read_file(s.dir / "h"), "h\n");
  }
}

// Two operands, the second of every kind the choice of form meets: what is
// printed and what the tree holds afterwards.
TEST(InstallForms, TwoOperandsWhateverTheSecondIs) {
  struct two_case {
    const char *dest;
    int status;
    const char *out;
    const char *err;
    const char *holding_data;  // where the new copy is, or null
  };
  const two_case cases[] = {
      {"new", 0, "'f' -> 'new'\n", "", "new"},
      {"nodir/x", 1, "'f' -> 'nodir/x'\n",
       "install: cannot create regular file 'nodir/x': No such file or directory\n", nullptr},
      {"file", 0, "removed 'file'\n'f' -> 'file'\n", "", "file"},
      {"dangling", 0, "removed 'dangling'\n'f' -> 'dangling'\n", "", "dangling"},
      {"loop", 0, "removed 'loop'\n'f' -> 'loop'\n", "", "loop"},
      {"linkfile", 0, "removed 'linkfile'\n'f' -> 'linkfile'\n", "", "linkfile"},
      {"linkdir", 0, "'f' -> 'linkdir/f'\n", "", "d/f"},
      {"d", 0, "'f' -> 'd/f'\n", "", "d/f"},
      {"d/", 0, "'f' -> 'd/f'\n", "", "d/f"},
      {"file/", 1, "", "install: cannot stat 'file/': Not a directory\n", nullptr},
      {"new/", 1, "'f' -> 'new/'\n",
       "install: cannot create regular file 'new/': Not a directory\n", nullptr},
      {"f", 1, "", "install: 'f' and 'f' are the same file\n", nullptr},
      {"", 1, "", "install: cannot overwrite directory '' with non-directory\n", nullptr},
  };
  for (const auto &c : cases) {
    scratch s;
    testing::write_file(s.dir / "file", "old\n");
    ASSERT_EQ(symlink("nowhere", (s.dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (s.dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("file", (s.dir / "linkfile").c_str()), 0);
    ASSERT_EQ(symlink("d", (s.dir / "linkdir").c_str()), 0);
    run_result r = run_install({"-v", "f", c.dest}, "C", s.dir.path());
    EXPECT_EQ(r.status, c.status) << '"' << c.dest << '"';
    EXPECT_EQ(r.out, c.out) << '"' << c.dest << '"';
    EXPECT_EQ(r.err, c.err) << '"' << c.dest << '"';
    if (c.holding_data) {
      EXPECT_EQ(testing::read_file(s.dir / c.holding_data), "data\n") << '"' << c.dest << '"';
      EXPECT_EQ(mode_of(s.dir / c.holding_data), 0755u) << '"' << c.dest << '"';
    } else {
      EXPECT_EQ(testing::read_file(s.dir / "file"), "old\n") << '"' << c.dest << '"';
      EXPECT_FALSE(exists(s.dir / "d/f")) << '"' << c.dest << '"';
      EXPECT_FALSE(exists(s.dir / "new")) << '"' << c.dest << '"';
    }
  }
}

// The mode asked for is what every installed file ends with, new or
// replacing another, with an owner change or without, also in a directory
// whose default ACL new files would inherit: exactly its bits, and no
// access ACL.
TEST(InstallForms, EveryFileEndsWithTheModeAskedFor) {
  scratch s;
  ASSERT_EQ(mkdir((s.dir / "acl").c_str(), 0755), 0);
  acl_t acl = acl_from_text("u::rwx,u:0:rwx,g::r-x,m::rwx,o::---");
  ASSERT_NE(acl, nullptr);
  std::string no_acl;
  if (acl_set_file((s.dir / "acl").c_str(), ACL_TYPE_DEFAULT, acl) != 0)
    no_acl = strerror(errno);
  acl_free(acl);
  std::vector<const char *> dirs = {"d"};
  if (no_acl.empty())
    dirs.push_back("acl");
  struct mode_case {
    const char *mode;
    mode_t bits;
  };
  const mode_case modes[] = {{"0644", 0644}, {"0755", 0755}, {"0", 0},       {"u=rwx,o=x", 0701},
                             {"4755", 04755}, {"2750", 02750}, {"1777", 01777}, {"0666", 0666}};
  std::vector<std::vector<std::string>> owner_options = {{}};
  if (testing::running_as_root())
    owner_options.push_back({"-o", "0", "-g", "0"});
  for (const char *dir : dirs) {
    for (const auto &owner : owner_options) {
      for (const auto &m : modes) {
        std::string trace = std::string(dir) + " -m " + m.mode + (owner.empty() ? "" : " -o 0");
        // Nine files, so that a run of many into one directory is seen too.
        std::vector<std::string> args = owner;
        args.insert(args.end(), {"-m", m.mode, "-t", dir, "f", "g"});
        for (int i = 0; i < 7; i++) {
          std::string name = "h" + std::to_string(i);
          testing::write_file(s.dir / name, name);
          args.push_back(name);
        }
        testing::write_file(s.dir / (std::string(dir) + "/g"), "old\n", 0600);  // replaced
        run_result r = run_install(args, "C", s.dir.path());
        EXPECT_EQ(r.status, 0) << trace << ": " << r.err;
        for (const char *name : {"f", "g", "h0", "h6"}) {
          std::string path = s.dir / (std::string(dir) + "/" + name);
          EXPECT_EQ(status_of(path).st_mode & 07777, m.bits) << trace << ' ' << name;
          EXPECT_EQ(acl_extended_file(path.c_str()), 0) << trace << ' ' << name;
          unlink(path.c_str());
        }
        EXPECT_EQ(testing::read_file(s.dir / "h6"), "h6");
      }
    }
  }
  if (!no_acl.empty())
    GTEST_SKIP() << "no default ACL on the scratch file system (" << no_acl
                 << "); the plain directory alone was checked";
  if (!testing::running_as_root())
    GTEST_SKIP() << "the owner changes need root; the modes alone were checked";
}

TEST(InstallForms, NoTargetDirectoryTakesDestAsAName) {
  scratch s;
  const std::string &dir = s.dir.path();
  run_result r = run_install({"-T", "f", "d"}, "C", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: cannot overwrite directory 'd' with non-directory\n");
  EXPECT_FALSE(exists(s.dir / "d/f"));

  r = run_install({"-T", "f", "x"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::read_file(s.dir / "x"), "data\n");

  // With -d, -T allows exactly two directories.
  r = run_install({"-d", "-T", "a1", "a2"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(status_of(s.dir / "a1").st_mode));
  EXPECT_TRUE(S_ISDIR(status_of(s.dir / "a2").st_mode));
}

// A failed operand makes the status 1 and the others are still installed.
TEST(InstallForms, FailedOperandDoesNotStopTheRest) {
  for (const char *locale : locales) {
    scratch s;
    run_result r = run_install({"missing", "f", "d", "g", "d"}, locale, s.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "install: cannot stat 'missing': No such file or directory\n"
              "install: omitting directory 'd'\n");
    EXPECT_EQ(testing::read_file(s.dir / "d/f"), "data\n");
    EXPECT_EQ(testing::read_file(s.dir / "d/g"), "more\n");
  }
}

// Restores the file-creation mask of the test process on leaving.
struct umask_set {
  mode_t old;
  explicit umask_set(mode_t mask) : old(umask(mask)) {}
  ~umask_set() { umask(old); }
};

// The mask install was started with changes no mode it sets.
TEST(InstallForms, StartingMaskIsIgnored) {
  scratch s;
  umask_set mask(077);
  const std::string &dir = s.dir.path();
  EXPECT_EQ(run_install({"f", "default"}, "C", dir).status, 0);
  EXPECT_EQ(mode_of(s.dir / "default"), 0755u);
  EXPECT_EQ(run_install({"-m", "0666", "f", "open"}, "C", dir).status, 0);
  EXPECT_EQ(mode_of(s.dir / "open"), 0666u);
  EXPECT_EQ(run_install({"-m", "a+rw", "f", "symbolic"}, "C", dir).status, 0);
  EXPECT_EQ(mode_of(s.dir / "symbolic"), 0666u);
  EXPECT_EQ(run_install({"-d", "-m", "0777", "p/q"}, "C", dir).status, 0);
  EXPECT_EQ(mode_of(s.dir / "p"), 0755u);
  EXPECT_EQ(mode_of(s.dir / "p/q"), 0777u);
  EXPECT_EQ(run_install({"-D", "f", "lead/ing/file"}, "C", dir).status, 0);
  EXPECT_EQ(mode_of(s.dir / "lead"), 0755u);
  EXPECT_EQ(mode_of(s.dir / "lead/ing"), 0755u);
  EXPECT_EQ(mode_of(s.dir / "lead/ing/file"), 0755u);
}

TEST(InstallForms, NumericOwnerAndGroup) {
  SKIP_UNLESS_ROOT("to give files away");
  for (const char *name : {"010", "0x10", "4294967295"}) {
    if (getpwnam(name) || getgrnam(name))
      GTEST_SKIP() << "a user or group is named " << name;
  }
  scratch s;
  const std::string &dir = s.dir.path();
  EXPECT_EQ(run_install({"-o", "010", "-g", "0x10", "f", "a"}, "C", dir).status, 0);
  EXPECT_EQ(status_of(s.dir / "a").st_uid, 8u);
  EXPECT_EQ(status_of(s.dir / "a").st_gid, 16u);
  // All ones leaves the owner and group as the copy made them.
  EXPECT_EQ(run_install({"-o", "4294967295", "-g", "4294967295", "f", "b"}, "C", dir).status, 0);
  EXPECT_EQ(status_of(s.dir / "b").st_uid, getuid());
  EXPECT_EQ(status_of(s.dir / "b").st_gid, getgid());
  EXPECT_EQ(mode_of(s.dir / "b"), 0755u);
}

TEST(InstallForms, CompareLeavesAnIdenticalDestination) {
  scratch s;
  const std::string &dir = s.dir.path();
  ASSERT_EQ(run_install({"f", "x"}, "C", dir).status, 0);
  struct stat before = status_of(s.dir / "x");

  run_result r = run_install({"-C", "-v", "f", "x"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat after = status_of(s.dir / "x");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A mode with set-ID bits: warned about, and the file is copied anew.
  r = run_install({"-C", "-v", "-m", "4755", "f", "x"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "install: the --compare (-C) option is ignored when you specify a mode with "
                   "non-permission bits\n");
  EXPECT_EQ(r.out, "removed 'x'\n'f' -> 'x'\n");
  EXPECT_EQ(mode_of(s.dir / "x"), 04755u);
}

TEST(InstallForms, BackupOptions) {
  scratch s;
  const std::string &dir = s.dir.path();
  ASSERT_EQ(run_install({"f", "x"}, "C", dir).status, 0);
  // A later -b keeps the word of --backup.
  run_result r = run_install({"-v", "-b", "--backup=numbered", "-b", "g", "x"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'g' -> 'x' (backup: 'x.~1~')\n");
  EXPECT_EQ(testing::read_file(s.dir / "x.~1~"), "data\n");
  EXPECT_EQ(testing::read_file(s.dir / "x"), "more\n");

  // -S alone turns backups on.
  run_options o;
  o.env.push_back("VERSION_CONTROL=simple");
  r = run_install({"-S", ".bak", "f", "x"}, "C", dir, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::read_file(s.dir / "x.bak"), "more\n");

  // --backup=none turns them off again.
  r = run_install({"-b", "--backup=none", "g", "x"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(s.dir / "x.~2~"));
  EXPECT_FALSE(exists(s.dir / "x~"));
}

// The options that only warn, or do nothing at all, still install.
TEST(InstallForms, IgnoredOptionsStillInstall) {
  scratch s;
  const std::string &dir = s.dir.path();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-c", "f", "a"}, ""},
      {{"-Z", "f", "b"}, ""},
      {{"--context=user_u:object_r:bin_t", "f", "c"},
       "install: warning: ignoring --context; it requires an SELinux-enabled kernel\n"},
      {{"--preserve-context", "f", "d2"},
       "install: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"},
      {{"--strip-program=/nonexistent/strip", "f", "e"},
       "install: WARNING: ignoring --strip-program option as -s option was not specified\n"},
  };
  for (const auto &c : cases) {
    run_result r = run_install(c.args, "C", dir);
    EXPECT_EQ(r.status, 0) << describe(c.args, "C");
    EXPECT_EQ(r.out, "") << describe(c.args, "C");
    EXPECT_EQ(r.err, c.err) << describe(c.args, "C");
    EXPECT_EQ(testing::read_file(s.dir / c.args.back()), "data\n") << describe(c.args, "C");
  }
}

// One -m string gives files and -d directories their own modes: X and the
// set-ID bits read differently for a directory.
TEST(InstallForms, ModeStringForFilesAndForDirectories) {
  scratch s;
  const std::string &dir = s.dir.path();
  const struct {
    const char *mode;
    mode_t file, directory;
  } cases[] = {
      {"a=rX", 0444, 0555},
      {"u=rwx,g=u-w,o=", 0750, 0750},
      {"=", 0, 0},
      {"ug+s,a+rx", 06555, 06555},
      {"+755", 0755, 0755},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string file = "file" + std::to_string(n), directory = "dir" + std::to_string(n++);
    run_result r = run_install({"-m", c.mode, "f", file}, "C", dir);
    EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(mode_of(s.dir / file), c.file) << c.mode;
    r = run_install({"-d", "-m", c.mode, directory}, "C", dir);
    EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(mode_of(s.dir / directory), c.directory) << c.mode;
  }
}

// -D, -C and -p change nothing in the directory form.
TEST(InstallForms, DirectoryFormIgnoresCopyOptions) {
  scratch s;
  const std::string &dir = s.dir.path();
  int n = 0;
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"-D"}, {"-C"}, {"-p"}, {"-D", "-C"}}) {
    std::vector<std::string> args = {"-d", "-v"};
    args.insert(args.end(), options.begin(), options.end());
    std::string made = "made" + std::to_string(n++);
    args.push_back(made + "/sub");
    run_result r = run_install(args, "C", dir);
    EXPECT_EQ(r.status, 0) << describe(args, "C") << r.err;
    EXPECT_EQ(r.err, "") << describe(args, "C");
    EXPECT_EQ(r.out, "install: creating directory '" + made + "'\ninstall: creating directory '" +
                         made + "/sub'\n")
        << describe(args, "C");
    EXPECT_EQ(mode_of(s.dir / (made + "/sub")), 0755u) << describe(args, "C");
  }
  // The warning about set-ID bits, and then the mode as asked.
  run_result r = run_install({"-d", "-C", "-m", "2755", "sgid"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "install: the --compare (-C) option is ignored when you specify a mode with "
                   "non-permission bits\n");
  EXPECT_EQ(mode_of(s.dir / "sgid"), 02755u);
}

// A source that is no regular file is read as data into a regular file, and
// a link is followed to the file it names.
TEST(InstallForms, SourcesCopiedAsTheirData) {
  scratch s;
  const std::string &dir = s.dir.path();
  ASSERT_EQ(symlink("f", (s.dir / "link").c_str()), 0);
  run_result r = run_install({"-v", "/dev/null", "empty"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'/dev/null' -> 'empty'\n");
  struct stat st = status_of(s.dir / "empty");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  r = run_install({"link", "copy"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(status_of(s.dir / "copy").st_mode));
  EXPECT_EQ(testing::read_file(s.dir / "copy"), "data\n");
}

// Options may follow the operands, unless POSIXLY_CORRECT is in the
// environment (with any value): the scan then stops at the first operand.
TEST(InstallForms, OptionsAfterOperands) {
  scratch s;
  const std::string &dir = s.dir.path();
  run_result r = run_install({"f", "x", "-m", "0640"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(s.dir / "x"), 0640u);

  for (const char *value : {"", "1"}) {
    run_options o;
    o.env.push_back(std::string("POSIXLY_CORRECT=") + value);
    r = run_install({"f", "y", "-m", "0640"}, "C", dir, o);
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.err, "install: target '0640': No such file or directory\n") << value;
    EXPECT_FALSE(exists(s.dir / "y")) << value;
  }
}

// --debug is -v with the copy engine's account of each copy added.
TEST(InstallForms, DebugImpliesVerbose) {
  scratch s;
  run_result r = run_install({"--debug", "f", "x"}, "C", s.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("'f' -> 'x'\ncopy offload: ")) << r.out;
  EXPECT_EQ(testing::read_file(s.dir / "x"), "data\n");
}

// Into a directory, a second source with the same last name does not
// replace the file this run has just made there.
TEST(InstallForms, JustInstalledFileIsNotReplaced) {
  const std::vector<std::string> forms[] = {
      {"-v", "sub/f", "f", "d"},
      {"-v", "-t", "d", "sub/f", "f"},
  };
  for (const auto &args : forms) {
    scratch s;
    mkdir((s.dir / "sub").c_str(), 0755);
    testing::write_file(s.dir / "sub/f", "first\n");
    run_result r = run_install(args, "C", s.dir.path());
    EXPECT_EQ(r.status, 1) << describe(args, "C");
    EXPECT_EQ(r.out, "'sub/f' -> 'd/f'\n") << describe(args, "C");
    EXPECT_EQ(r.err, "install: will not overwrite just-created 'd/f' with 'f'\n")
        << describe(args, "C");
    EXPECT_EQ(testing::read_file(s.dir / "d/f"), "first\n") << describe(args, "C");
  }
}

TEST(InstallForms, LeadingDirectoriesOfTheTargetDirectory) {
  scratch s;
  const std::string &dir = s.dir.path();
  run_result r = run_install({"-v", "-D", "-t", "one/two", "f", "g"}, "C", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "install: creating directory 'one'\n"
            "install: creating directory 'one/two'\n"
            "'f' -> 'one/two/f'\n"
            "'g' -> 'one/two/g'\n");
  EXPECT_EQ(testing::read_file(s.dir / "one/two/g"), "more\n");
}

// A run that prints nothing needs no locale: the program is started under
// strace, and the files it opens show whether the locale was set up.
TEST(InstallStartUp, QuietSuccessfulRunSetsNoLocaleUp) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  scratch s;
  bool traced_any = false;
  auto opened_locale_files = [&](const std::vector<std::string> &args, int *status) {
    std::vector<std::string> traced = {"-f", "-qq", "-e", "trace=open,openat", "-o",
                                       s.dir / "trace", testing::bin_path("install")};
    traced.insert(traced.end(), args.begin(), args.end());
    run_options o;
    o.env = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    o.cwd = s.dir.path();
    run_result r = testing::run_program("/usr/bin/strace", traced, o);
    *status = r.status;
    std::string trace = testing::read_file(s.dir / "trace");
    unlink((s.dir / "trace").c_str());
    traced_any = trace.find("open") != std::string::npos;
    return trace.find("/usr/lib/locale") != std::string::npos;
  };
  int status;
  bool quiet = opened_locale_files({"-m", "0644", "f", "x"}, &status);
  if (!traced_any)
    GTEST_SKIP() << "the program cannot be traced here";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(quiet);
  // The same run with -v, or with an error, prints and so sets it up.
  EXPECT_TRUE(opened_locale_files({"-v", "-m", "0644", "f", "y"}, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(opened_locale_files({"f"}, &status));
  EXPECT_EQ(status, 1);
}

}
}

namespace kestrel {
namespace {

// The lines of an strace log of a run of install in dir that name the file
// name (as the program passed it), for the calls in trace. *traced_any is false
// when the log shows no call at all: the program could not be traced.
std::vector<std::string> traced_uses(const std::string &dir, const std::vector<std::string> &args,
                                     const std::string &name, int *status, bool *traced_any) {
  std::string log = dir + "/../trace.log";
  std::vector<std::string> traced = {"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                                     testing::bin_path("install")};
  traced.insert(traced.end(), args.begin(), args.end());
  run_options o;
  o.cwd = dir;
  *status = testing::run_program("/usr/bin/strace", traced, o).status;
  std::string trace = testing::read_file(log);
  unlink(log.c_str());
  *traced_any = trace.find("open") != std::string::npos;
  std::vector<std::string> uses;
  const std::string quoted = "\"" + name + "\"";
  for (size_t at = 0, end; at < trace.size(); at = end + 1) {
    end = trace.find('\n', at);
    if (end == std::string::npos)
      end = trace.size();
    std::string line = trace.substr(at, end - at);
    if (line.find(quoted) != std::string::npos)
      uses.push_back(line);
  }
  return uses;
}

// The target directory is opened once for all sources; a dot name for the
// current directory is not opened at all.
TEST(InstallForms, TargetDirectoryOpenedOnce) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  const struct {
    std::vector<std::string> args;
    std::string target;
    size_t opens;
  } cases[] = {
      {{"f", "g", "d"}, "d", 1},
      {{"-t", "d", "f", "g"}, "d", 1},
      {{"f", "d/"}, "d/", 1},
      // Made by -D for the first source, then opened once: as root too, by
      // one open that refuses every link on the way.
      {{"-D", "-t", "new/sub", "f", "g"}, "new/sub", 1},
      {{"f", "g", "./."}, "./.", 0},
      {{"-t", "./", "f"}, "./", 0},
  };
  for (const auto &c : cases) {
    scratch s;
    // The sources are installed into a subdirectory, so that a dot target
    // gets copies rather than the same files.
    mkdir((s.dir / "run").c_str(), 0755);
    mkdir((s.dir / "run/d").c_str(), 0755);
    testing::write_file(s.dir / "run/f", "f\n");
    testing::write_file(s.dir / "run/g", "g\n");
    std::vector<std::string> args = c.args;
    if (c.opens == 0)
      for (std::string &a : args)
        if (a == "f" || a == "g")
          a = "../" + a;
    int status;
    bool traced_any;
    std::vector<std::string> uses =
        traced_uses(s.dir / "run", args, c.target, &status, &traced_any);
    if (!traced_any)
      GTEST_SKIP() << "the program cannot be traced here";
    EXPECT_EQ(status, 0) << describe(args, "C");
    // A -D target is first tried in vain, before it is made.
    size_t opened = std::count_if(uses.begin(), uses.end(), [](const std::string &line) {
      return line.find(" = -1 ") == std::string::npos;
    });
    EXPECT_EQ(opened, c.opens) << describe(args, "C");
    if (c.opens == 0 && c.args[0] != "-D") {
      EXPECT_TRUE(uses.empty()) << describe(args, "C") << ": " << uses.front();
    }
    for (const std::string &line : uses)
      EXPECT_NE(line.find("O_PATH|O_DIRECTORY"), std::string::npos) << line;
  }
}

}
}
