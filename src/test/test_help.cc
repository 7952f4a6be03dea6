/*
 * Writes the help text or the version banner to standard output and ends the process with a
 * success status. The help goes out as a run of translated blocks in a fixed order, from usage to
 * exit statuses, followed by a shared footer. Control never comes back to the caller from either
 * function. The text restates the rules of the evaluator by hand, so a change to an operator or a
 * status has to be made here as well.
 */
#include "src/test/test_help.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib/gettext.h"
#include "lib/help_footer.h"
#include "lib/package_info.h"
#include "lib/version_banner.h"

namespace kestrel {

// Each block is its own catalogue entry, so a translation of one group of
// lines survives a change to another's. Both names are written out: the text
// describes the program under either.
void print_test_help() {
  // The last form has no closing ] because an option counts only as the lone argument: "[ --help"
  // prints this text, while in "[ --help ]" the word is an ordinary non-empty string. fputs takes
  // the text as it is, so a percent sign in a translation needs no escaping.
  fputs(_("Usage: test EXPRESSION\n"
          "  or:  test\n"
          "  or:  [ EXPRESSION ]\n"
          "  or:  [ ]\n"
          "  or:  [ OPTION\n"),
        stdout);
  // The leading newline is part of the entry, so a translation that drops it loses the blank line
  // between the blocks.
  fputs(_("\n"
          "Evaluate the conditional EXPRESSION and answer with the exit status only.\n"
          "Under the name [ the last argument must be ], which closes EXPRESSION.\n"
          "No EXPRESSION at all is false.\n"),
        stdout);
  fputs(_("\n"
          "      --help     display this help and exit (only as the lone argument of [)\n"
          "      --version  output version information and exit (likewise)\n"),
        stdout);
  // Read by this order, "A -o B -a C" is A or (B and C), and "! A -a B" negates A alone.
  fputs(_("\n"
          "Grouping and combining, from the loosest binding to the tightest:\n"
          "  EXPRESSION1 -o EXPRESSION2   true when either one is true\n"
          "  EXPRESSION1 -a EXPRESSION2   true when both are true\n"
          "  ! EXPRESSION                 true when EXPRESSION is false\n"
          "  ( EXPRESSION )               the value of EXPRESSION\n"),
        stdout);
  // Byte for byte means that "01 = 1" is false: numbers are compared by value only under the
  // integer operators below.
  fputs(_("\n"
          "Strings:\n"
          "  STRING                       true when STRING is not empty\n"
          "  -n STRING                    true when STRING is not empty\n"
          "  -z STRING                    true when STRING is empty\n"
          "  STRING1 = STRING2            true when the strings are equal, byte for byte\n"
          "  STRING1 == STRING2           the same as =\n"
          "  STRING1 != STRING2           true when the strings differ\n"),
        stdout);
  // The -l form stands in for a number on either side, so "-l abc -eq 3" is true.
  fputs(_("\n"
          "Integers, of any length, with an optional sign and surrounding blanks:\n"
          "  INTEGER1 -eq INTEGER2        true when they are equal\n"
          "  INTEGER1 -ne INTEGER2        true when they differ\n"
          "  INTEGER1 -lt INTEGER2        true when INTEGER1 is less\n"
          "  INTEGER1 -le INTEGER2        true when INTEGER1 is less or equal\n"
          "  INTEGER1 -gt INTEGER2        true when INTEGER1 is greater\n"
          "  INTEGER1 -ge INTEGER2        true when INTEGER1 is greater or equal\n"
          "  -l STRING                    the length of STRING, as either INTEGER\n"),
        stdout);
  // The heading and its rule about symbolic links cover the next block too.
  fputs(_("\n"
          "Files, following symbolic links except under -h and -L:\n"
          "  FILE1 -ef FILE2              true when both name the same device and inode\n"
          "  FILE1 -nt FILE2              true when FILE1 was modified after FILE2,\n"
          "                                 or FILE1 exists and FILE2 does not\n"
          "  FILE1 -ot FILE2              true when FILE1 was modified before FILE2,\n"
          "                                 or FILE2 exists and FILE1 does not\n"),
        stdout);
  // No leading newline here: these lines continue the list of file tests begun above, and a blank
  // line would split it.
  fputs(_("  -b FILE                      FILE exists and is a block device\n"
          "  -c FILE                      FILE exists and is a character device\n"
          "  -d FILE                      FILE exists and is a directory\n"
          "  -e FILE                      FILE exists\n"
          "  -f FILE                      FILE exists and is a regular file\n"
          "  -g FILE                      FILE exists and has its set-group-ID bit\n"
          "  -G FILE                      FILE exists and belongs to the effective group\n"
          "  -h FILE                      FILE exists and is a symbolic link\n"
          "  -k FILE                      FILE exists and has its sticky bit\n"
          "  -L FILE                      the same as -h\n"
          "  -N FILE                      FILE exists and was modified after its last read\n"
          "  -O FILE                      FILE exists and belongs to the effective user\n"
          "  -p FILE                      FILE exists and is a named pipe\n"
          "  -r FILE                      FILE exists and the effective user may read it\n"
          "  -s FILE                      FILE exists and is not empty\n"
          "  -S FILE                      FILE exists and is a socket\n"
          "  -t FD                        descriptor FD is open on a terminal\n"
          "  -u FILE                      FILE exists and has its set-user-ID bit\n"
          "  -w FILE                      FILE exists and the effective user may write it\n"
          "  -x FILE                      FILE exists and the effective user may execute\n"
          "                                 it, or search it when it is a directory\n"),
        stdout);
  fputs(_("\n"
          "A shell usually has test and [ built in; run this program by its path\n"
          "to have it answer instead.\n"),
        stdout);
  // Status 2 keeps a malformed expression apart from a false one; it must agree with the status
  // fail_syntax exits with.
  fputs(_("\n"
          "Exit status:\n"
          " 0  if EXPRESSION is true,\n"
          " 1  if EXPRESSION is false or absent,\n"
          " 2  if EXPRESSION is malformed or an error occurred.\n"),
        stdout);
  print_help_footer("[");
  // exit also flushes what stdio still holds of the text.
  exit(EXIT_SUCCESS);
}

// Only the command name varies; the package name and version come from the package's own
// constants.
void print_test_version(const char *command) {
  // The banner names no author: test is the work of the package's developers
  // as a whole, whom the copyright line names.
  const char *const no_authors[] = {nullptr};
  // The list of authors ends at its null entry, so an array holding just that entry is an empty
  // list.
  print_version_banner(stdout, command, package_name, package_version, no_authors);
  exit(EXIT_SUCCESS);
}

}
