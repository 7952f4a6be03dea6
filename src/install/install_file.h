// Installing one file: the copy, then strip, times, owner and mode in that
// order, all on the new file before it takes the destination's name; and
// the leading directories -D makes on the way.
#pragma once

#include <sys/stat.h>

#include "src/copy/copy_options.h"
#include "src/copy/staged_file.h"
#include "src/install/install_run.h"
#include "src/install/target_listing.h"

namespace kestrel {

// Installs source into the target directory target_dir, open as *target_fd
// (or AT_FDCWD for the current directory), under the name that
// install_destination_name gives. When *target_fd is -1 (a -D target that
// did not exist), the first source (make_dir_first) makes target_dir with its
// ancestors and opens it into *target_fd for all later ones; a later source
// then fails without a message of its own. install is the run, its options
// as stage_installed_files leaves them. Returns false after printing the
// diagnostics ("cannot create directory %s", "cannot open %s", and those of
// install_one_file).
bool install_into_directory(const char *source, bool make_dir_first, const char *target_dir,
                            int *target_fd, install_run &install);

// The destination name install_into_directory uses for source inside
// target_dir: target_dir without its trailing slashes (kept whole when it is
// made only of slashes), one slash, and the last component of source, whose
// own trailing slashes stay. Newly allocated, for the caller to free;
// *rel_name points at the component inside it.
char *install_destination_name(const char *target_dir, const char *source, const char **rel_name);

// Copies source to rel_name relative to dir_fd (dest is the name as the user
// sees it, for messages), or under -C leaves an identical destination. The
// new file is built apart from the destination (install's options as
// stage_installed_files leaves them), stripped, given the times, owner and
// group, and last the final mode through its descriptor, and only then put
// in place; an identical destination (under -C) is left as it is. listed
// is what listings said of the source and of rel_name in dir_fd
// (target_listing.h): a destination surely absent is neither compared nor
// looked at before the copy, and regular files are compared through their
// descriptors at once. A rel_name in a directory below dir_fd has that
// directory opened first, once (as root through no link trusted_links.h
// refuses), and every later step works in it; when it cannot be opened the
// message is the one the copy would have printed. Returns false after
// printing the diagnostics ("cannot stat %s", "omitting directory %s",
// "cannot create regular file %s", the copy engine's, the strip program's,
// "cannot set timestamps for %s", "cannot change ownership of %s", "cannot
// change permissions of %s"); the destination is then as it was. A file the
// strip program leaves that cannot be removed after it failed ends the
// program ("cannot unlink %s").
bool install_one_file(const char *source, const char *dest, int dir_fd, const char *rel_name,
                      install_run &install, listed_kinds listed = {});

// Form 1 under -D: makes the leading directories of dest as
// make_leading_directories does (without saving the working directory when
// both names are absolute), then installs source into the directory they
// lead to, opened once and, as root, never through a symbolic link that
// trusted_links.h refuses. False after printing the diagnostics of
// make_leading_directories and install_one_file, or "cannot open %s" (dest)
// when the directory cannot be opened.
bool install_with_leading_directories(const char *source, const char *dest,
                                      install_run &install);

// The copy engine's last call on each installed file, before it takes the
// destination's name: strip (the program runs inside the file's private
// directory with the bare name as its argument), times, owner and group,
// mode, as install_one_file says, and under --sync or --record the file's
// entry made ready, for the install_run that context points to (the copy
// options' finish_context).
bool finish_installed_file(staged_file &file, const char *dest, const struct stat &source_status,
                           const copy_options &options, void *context);

// Sets install's copy options to build each file apart and finish it with
// finish_installed_file for install; after the settings are
// built (a strip needs the file named throughout).
void stage_installed_files(install_run &install);

// What the directory-making callbacks are given: whether to announce each
// directory made, and the run whose record takes it (null: none).
struct directory_report {
  bool verbose = false;
  install_run *install = nullptr;
};

// Makes every missing ancestor directory of dest, each 0755 and, when
// verbose, announced. Without always_save, when source and dest are both
// absolute, the working directory is left where the work ends; otherwise it
// is saved and restored (or, when it cannot be saved, the work is done by a
// child process). Returns false after printing "cannot create directory %s"
// (naming the ancestor that failed, or all of dest when the starting
// directory cannot be returned to), or silently when the child that did the
// work failed and printed its own message. With install, each directory
// made is also recorded in its record.
bool make_leading_directories(const char *source, const char *dest, bool verbose,
                              bool always_save, install_run *install = nullptr);

// The ancestor callback of make_ancestor_dirs and make_directory_path:
// creates one missing ancestor component of the name prefix and, when the
// bool verbose points at is true, announces it. 0, or -1 with errno.
int make_missing_ancestor(const char *prefix, const char *component, void *report);

}
