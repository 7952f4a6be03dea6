/*
 * Asks whether an existing destination may be replaced. ask_to_overwrite flushes standard output,
 * picks one of three prompts from the file type, destination_writable and the options, flushes
 * standard error and returns the answer from read_yes_or_no. permission_letters spells out the
 * mode only when the destination is neither a symbolic link nor writable.
 */
#include "src/copy/questions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/gettext.h"
#include "lib/program_name.h"
#include "lib/quote.h"
#include "src/copy/yes_no.h"

namespace kestrel {

namespace {

bool superuser() { return geteuid() == 0; }

// The letter for an execute bit and its special bit: x, or the special
// letter in lower case over an execute bit and upper case without one.
char execute_letter(mode_t mode, mode_t execute, mode_t special, char special_letter) {
  // With 04755 the owner's execute bit is set, giving 's'; with 04644 it is not, and 's' - 'a' +
  // 'A' gives 'S'.
  if (mode & special)
    return (mode & execute) ? special_letter : static_cast<char>(special_letter - 'a' + 'A');
  return (mode & execute) ? 'x' : '-';
}

const char *program_shown() {
  return command_name ? command_name : program_invocation_name;
}

}

bool destination_writable(int dest_dir_fd, const char *dest_rel_name) {
  // An empty relative name stands for the directory itself, since faccessat fails on an empty
  // path.
  return superuser() ||
         faccessat(dest_dir_fd, *dest_rel_name ? dest_rel_name : ".", W_OK, AT_EACCESS) == 0;
}

void permission_letters(mode_t mode, char letters[10]) {
  letters[0] = (mode & S_IRUSR) ? 'r' : '-';
  letters[1] = (mode & S_IWUSR) ? 'w' : '-';
  letters[2] = execute_letter(mode, S_IXUSR, S_ISUID, 's');
  letters[3] = (mode & S_IRGRP) ? 'r' : '-';
  letters[4] = (mode & S_IWGRP) ? 'w' : '-';
  letters[5] = execute_letter(mode, S_IXGRP, S_ISGID, 's');
  letters[6] = (mode & S_IROTH) ? 'r' : '-';
  letters[7] = (mode & S_IWOTH) ? 'w' : '-';
  letters[8] = execute_letter(mode, S_IXOTH, S_ISVTX, 't');
  letters[9] = '\0';
}

bool ask_to_overwrite(const char *dest_name, int dest_dir_fd, const char *dest_rel_name,
                      const struct stat *dest_status, const copy_options &options) {
  // A prompt must never overtake the progress lines printed before it.
  fflush(stdout);
  const char *name = quote_name(dest_name);
  // The link test comes first because faccessat, called without AT_SYMLINK_NOFOLLOW, would judge
  // the link's target instead.
  if (S_ISLNK(dest_status->st_mode) || destination_writable(dest_dir_fd, dest_rel_name)) {
    fprintf(stderr, _("%s: overwrite %s? "), program_shown(), name);
  } else {
    char letters[10];
    permission_letters(dest_status->st_mode, letters);
    // The mask drops the file type: a regular file with st_mode 0100444 is shown as 0444 with
    // r--r--r--.
    unsigned long bits = dest_status->st_mode & 07777;
    if (options.moving || options.remove_dest_first || options.remove_dest_on_open_error)
      fprintf(stderr, _("%s: replace %s, overriding mode %04lo (%s)? "), program_shown(), name,
              bits, letters);
    else
      fprintf(stderr, _("%s: unwritable %s (mode %04lo, %s); try anyway? "), program_shown(),
              name, bits, letters);
  }
  fflush(stderr);
  return read_yes_or_no();
}

}
