// The per-entry worker of the copy engine: for one source name and one
// destination name, decide whether the copy may go ahead, move an existing
// destination aside or remove it, create the destination by the source's
// kind (recursing into directories), apply the metadata, and put a backup
// back when anything fails after it was made.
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

// Copies source_name (relative to the current directory) to dest_rel_name
// (relative to dest_dir_fd; "" stands for ".") under options; dest_name is
// the destination as the user sees it, for messages and progress lines. run
// is the state of the run the entry belongs to (copy_item.h).
// dest_absent_hint is as for copy_item. parent_status: the status of the
// source directory being listed, or null for an operand (used only with
// stay_on_device). ancestors: the chain of source directories above this
// entry, null at the top. is_operand: the name came from the caller, not
// from a directory listing. *first_dir_created: shared by one operand's
// tree, false at its start; set once the first directory of the tree has
// been created and remembered, so that the copy meets it again as a
// directory copied into itself. *copied_into_self: set false, then true
// when a directory would be copied (or moved) into itself. *rename_done
// (may be null unless moving): set when the entry was moved by rename, or
// when a move was abandoned so that the caller must keep the source.
//
// Returns true when the entry was copied or skipped in a way that counts as
// success; false after every diagnostic has been printed with report_error
// at status 0 (file names quoted by quote_name). A warning (a source named
// twice, a directory moved into itself) may come with a true result. Under
// report_actions the progress lines go to standard output, and under
// report_debug the lines about skipped files. A question (OVERWRITE_ASK, or
// the move-mode case) is asked on standard error and answered on standard
// input. The messages themselves are pinned by the tests of copy_entry.
// source_fd is as for copy_item (-1 for the members of a directory).
bool copy_entry(const char *source_name, const char *dest_name, int dest_dir_fd,
                const char *dest_rel_name, int dest_absent_hint, const struct stat *parent_status,
                const ancestor_dir *ancestors, const copy_options &options, copy_run &run,
                bool is_operand, bool *first_dir_created, bool *copied_into_self,
                bool *rename_done, int source_fd = -1);

}
