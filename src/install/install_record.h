// The listing --record appends to: one mtree line for each file and
// directory install puts in place, written so that parallel installs
// appending to the same file never mix their lines.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/unique_fd.h"

namespace kestrel {

struct install_record {
  unique_fd fd;
  std::string file;      // as the user named it, for messages
  std::string root;      // absolute, without "." and ".." and repeated slashes; "/" at least
  std::string work_dir;  // the working directory when it was opened, for relative names
  // The line of the root itself ("."), written after the header: tools that
  // check a tree against the listing start from it.
  std::string root_line;
  bool has_header = false;  // seen with its header: no line needs to look for it any more
};

// Opens file for appending (created if need be with the permission bits
// 0666 less creation_mask) and fixes root (default "/"). The file must be a
// regular file: opening never waits (a FIFO without a reader is ENXIO), and
// any other kind that opens is EINVAL. When the effective user is root, file
// is where others may have planted names for root to write through: its
// directory is reached as open_dir_path_trusting_links reaches directories
// (a refused link is EACCES), its last component is never followed (a link
// there is ELOOP), and the file must have no other name (EMLINK). A file
// that exists and belongs to another user is appended to: its lines are
// only as trustworthy as its directory. False after "cannot open %s"
// (file).
bool open_install_record(install_record &record, const char *file, const char *root,
                         mode_t creation_mask);

// The name that path (as the user gave it, relative to the working
// directory or absolute) has relative to the record's root, taken as text:
// "." and ".." are resolved without looking at the file system, and ""
// stands for the root itself. False when path lies outside the root.
bool name_under_root(const install_record &record, std::string_view path, std::string *relative);

// Appends line (one mtree line, newline included) whole or not at all,
// under a lock on the file that every writer takes for each line: the first
// writer of an empty file puts "#mtree" and the root's line before it, and a
// write cut short (a full file system) is cut back to where it began, which
// no other writer can have appended after meanwhile. False after the write
// error has been printed ("error writing %s").
bool append_record_line(install_record &record, const std::string &line);

// Ends the record at the end of the run: with sync its lines are first put
// on stable storage, then the file is closed, and either failure counts
// (lines may be lost). False after "error writing %s" or "failed to close
// %s".
bool close_install_record(install_record &record, bool sync);

}
