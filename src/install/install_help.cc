/*
 * Prints the usage text or a one-line hint, then ends the process with the status it was given. A
 * zero status leads to the full text, built up on standard output by a fixed sequence of calls, so
 * their order is the order the user reads. Any other status leads to the hint instead, and both
 * paths meet at the same exit. No option is parsed or changed here: the text describes behaviour
 * that is implemented elsewhere, and has to be kept in step with it by hand.
 */
#include "src/install/install_help.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib/gettext.h"
#include "lib/help_footer.h"
#include "lib/program_name.h"

namespace kestrel {

// Each block is its own catalogue entry, so a translation of one option's
// lines survives a change to another's.
static void print_help_text() {
  // The one block that is a format: its four %s take the four command_name arguments, so a form
  // added or dropped here needs its argument added or dropped too, and a translation must keep the
  // same conversions. "Usage: " and "  or:  " are both seven characters wide, which puts the
  // command names in one column.
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         command_name, command_name, command_name, command_name);
  // From here on the blocks go through fputs, which interprets no conversions: a percent sign in
  // them would be printed as it stands and must not be doubled. The leading newline gives the
  // blank line after the usage forms.
  fputs(_("\n"
          "This install program copies files (often just compiled) into destination\n"
          "locations you choose.  If you want to download and install a ready-to-use\n"
          "package on a Ferrum/Linux system, you should instead be using a package manager\n"
          "like yum(1) or apt-get(1).\n"
          "\n"
          "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and owner/group.\n"
          "In the 4th form, create all components of the given DIRECTORY(ies).\n"),
        stdout);
  fputs(_("\n"
          "Mandatory arguments to long options are mandatory for short options too.\n"),
        stdout);
  // fputs adds no newline of its own, so each block ends with one; without it the next option
  // would start on the same line.
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare content of source and destination files, and\n"
          "                        if no change to content, ownership, and permissions,\n"
          "                        do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  // A continued description is indented two columns further than its first line, as in the block
  // above.
  fputs(_("  -D                  create all leading components of DEST except the last,\n"
          "                        or all components of --target-directory,\n"
          "                        then copy SOURCE to DEST\n"),
        stdout);
  fputs(_("      --debug         explain how a file is copied.  Implies -v\n"), stdout);
  fputs(_("  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"),
        stdout);
  fputs(_("  -v, --verbose       print the name of each created file or directory\n"), stdout);
  fputs(_("      --record=FILE   append an mtree line for each installed entry to FILE\n"),
        stdout);
  fputs(_("      --record-root=DIR  record names relative to DIR\n"), stdout);
  fputs(_("      --unprivileged  record -o and -g (or root) instead of applying them\n"),
        stdout);
  fputs(_("      --accounts-from=DIR  look up -o and -g in DIR/passwd and DIR/group\n"),
        stdout);
  fputs(_("      --sync          put each file on stable storage before it takes its name\n"),
        stdout);
  fputs(_("      --preserve-context  preserve SELinux security context\n"
          "  -Z                      set SELinux security context of destination\n"
          "                            file and each created directory to default type\n"
          "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
          "                            SELinux or SMACK security context to CTX\n"),
        stdout);
  fputs(_("      --help        display this help and exit\n"), stdout);
  fputs(_("      --version     output version information and exit\n"), stdout);
  // The newline at each end sets this paragraph apart from the options before it and the table of
  // values after it.
  fputs(_("\n"
          "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n"),
        stdout);
  fputs(_("  none, off       never make backups (even if --backup is given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
          "  simple, never   always make simple backups\n"),
        stdout);
  // The footer is given the fixed word "install", whatever command_name holds in the usage lines.
  print_help_footer("install");
}

void install_help(int status) {
  // For example, status 1 after a bad option gives just the hint, while status 0 from --help gives
  // the whole text.
  if (status != 0)
    print_try_help_line();
  else
    print_help_text();
  // exit, unlike _exit, flushes the stdio buffers, so help text still held in stdout is written
  // out. Both branches must reach it, since the function is declared [[noreturn]].
  exit(status);
}

}
