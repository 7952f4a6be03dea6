// What one run of the copy engine accumulates from one copy_item call to the
// next: the caller creates it before the first call, passes it beside the
// options to every call, and its end releases everything it holds.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "lib/backup_numbers.h"
#include "lib/htable.h"
#include "src/copy/transfer_report.h"

namespace kestrel {

// The (source, destination) device pairs whose file system answered a clone
// with "not supported": that answer holds for every file of the pair, so it
// is not asked again. Other refusals can depend on the file and are not
// kept. When the slots are full the oldest one goes.
struct clone_refusals {
  struct pair {
    dev_t source;
    dev_t dest;
  };
  static constexpr size_t slots = 8;
  pair pairs[slots] = {};
  size_t count = 0;  // ever recorded

  bool any() const { return count > 0; }
  bool refused_before(dev_t source, dev_t dest) const;
  void record(dev_t source, dev_t dest);
};

struct copy_run {
  // Destination names created by the operands of this run (tracking.h), or
  // null when the caller does not ask for the check against overwriting them.
  htable *created_names = nullptr;
  // Source operands handled in this run, or null when a source named twice
  // is not looked for.
  htable *seen_sources = nullptr;
  // Source identity to the destination it was first copied to, or null when
  // no hard link is ever made to an earlier copy.
  htable *copied_sources_map = nullptr;
  // The operand names of the latest copy_item call (the caller's pointers,
  // valid during that call), for the messages about a directory copied into
  // itself and a source directory named twice. Null before the first call.
  const char *top_source_name = nullptr;
  const char *top_dest_name = nullptr;
  // What the latest regular-file copy did, for the --debug line.
  transfer_report_record transfer_report = {};
  clone_refusals refused_clones;
  // A directory descriptor the caller keeps open on one directory for the
  // whole run and passes as dest_dir_fd (install's target directory), or -1.
  // What the first files made there show about the directory is kept.
  int steady_dest_dir_fd = -1;
  // Set by the caller that checked it: steady_dest_dir_fd lies on a file
  // system where files made the same way in one directory differ only in
  // their inode (device, owner, group, mode and block size alike), and
  // where closing a file never fails (ext2/3/4, xfs, btrfs, tmpfs).
  bool new_files_alike = false;
  // Set by the caller before each copy_item call: whether a later operand
  // of the run may name this call's destination again. When none can, the
  // name is not recorded among the created names, and where new files are
  // alike (above) the new file's own status is not asked for: the first
  // such file's status serves for the later ones (steady_new_file).
  bool dest_name_recurs = true;
  struct stat steady_new_file{};
  bool steady_new_file_known = false;
  // The numbered backups of the directories this run has made backups in
  // (backup_numbers.h), or none when every backup reads its directory
  // afresh. The record learns of the backups the run makes, the backups it
  // puts back and the destinations it creates, which is all an install run
  // changes in a directory; a move, which takes names away from its
  // sources' directories, never uses it.
  std::optional<backup_numbers> known_backups;

  copy_run() = default;
  copy_run(const copy_run &) = delete;
  copy_run &operator=(const copy_run &) = delete;
  ~copy_run();
};

// Create the run's tables; each is then consulted and filled by every
// copy_item call. A table that cannot be created ends the program as memory
// exhausted.
// expected_names: how many names the run may record, so that the created
// names' table is made large enough at once.
void create_created_names(copy_run &run, size_t expected_names = 61);
void create_seen_sources(copy_run &run);
void create_copied_sources_map(copy_run &run);
void create_known_backups(copy_run &run);

// The run's record of numbered backups, or null when it keeps none.
inline backup_numbers *known_backups_of(copy_run &run) {
  return run.known_backups ? &*run.known_backups : nullptr;
}

}
