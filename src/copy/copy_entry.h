// The per-entry worker of the copy engine: for one source name and one
// destination name, decide whether the copy may go ahead, move an existing
// destination aside or remove it, create the destination by the source's
// kind (recursing into directories), apply the metadata, and put a backup
// back when anything fails after it was made.
//
// copy_entry prints every diagnostic itself and returns false after
// printing; what else happened comes back in its result record.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"

namespace kestrel {

// One directory of the chain being copied, innermost first; a source equal
// to one of them is a cycle made by a symbolic link.
struct ancestor_dir {
  dev_t device;
  ino_t inode;
  const ancestor_dir *next;
};

// What copy_entry is asked to do.
struct entry_request {
  const char *source_name;  // the source, relative to the current directory
  // The destination as the user sees it, for messages and progress lines.
  const char *dest_name;
  int dest_dir_fd;            // AT_FDCWD or an open directory
  const char *dest_rel_name;  // the destination relative to dest_dir_fd; "" stands for "."
  int dest_absent_hint;       // as for copy_item
  const copy_options &options;
  // The status of the source directory being listed, or null for an
  // operand (used only with stay_on_device).
  const struct stat *parent_status = nullptr;
  // The chain of source directories above this entry, null at the top.
  const ancestor_dir *ancestors = nullptr;
  bool is_operand = false;  // the name came from the caller, not from a directory listing
  // Shared by one operand's tree, false at its start; set once the first
  // directory of the tree has been created and remembered, so that the copy
  // meets it again as a directory copied into itself.
  bool *first_dir_created;
  int source_fd = -1;  // as for copy_item; -1 for the members of a directory
};

// What copy_entry did.
struct entry_result {
  bool copied_into_self = false;  // a directory would be copied (or moved) into itself
  // The entry was moved by rename, or a move was abandoned so that the
  // caller must keep the source.
  bool rename_done = false;
};

// Copies the request's source to its destination within run, the state of
// the run the entry belongs to (copy_item.h), filling *result.
//
// Returns true when the entry was copied or skipped in a way that counts as
// success; false after every diagnostic has been printed with report_error
// at status 0 (file names quoted by quote_name). A warning (a source named
// twice, a directory moved into itself) may come with a true result. Under
// report_actions the progress lines go to standard output, and under
// report_debug the lines about skipped files. A question (OVERWRITE_ASK, or
// the move-mode case) is asked on standard error and answered on standard
// input. The messages themselves are pinned by the tests of copy_entry.
bool copy_entry(const entry_request &request, copy_run &run, entry_result *result);

}
