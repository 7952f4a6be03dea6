// Everything one run of install works with after its command line is read:
// its own settings, the copy engine's options and the copy engine's run.
// run_install builds it once and passes it down by reference.
#pragma once

#include "lib/no_owner.h"
#include "lib/parent_dir_cache.h"
#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"
#include "src/install/install_record.h"
#include "src/install/install_settings.h"
#include "src/install/owner_lookup.h"
#include "src/install/source_listing.h"
#include "src/install/target_listing.h"

#include <string>

namespace kestrel {

// The last user and group ID whose name was looked up for the record (all
// ones: none yet), and that name ("" for an ID without one): a run records
// the same ones again and again.
struct recorded_accounts {
  uid_t uid = no_owner;
  gid_t gid = no_group;
  std::string user, group;
};

// The record entry of the file being installed: its name under the record's
// root, taken before anything is done to it, and its line, made ready before
// the file takes its name and written once it has it ("" when there is none
// to write).
struct pending_entry {
  std::string name;
  std::string line;
};

// The copy engine finishes each installed file (strip, times, owner and
// group, mode, and its record entry) with finish_installed_file, which
// stage_installed_files sets in the options with the run as its context:
// the run must stay where it is while it is used.
struct install_run {
  install_settings settings;
  copy_options options;
  copy_run run;
  mode_t creation_mask_at_start = 022;  // the umask install started with
  install_record record;                // --record's file, when given
  target_listing listing;               // the target directory's names, for many files
  source_listing source_names;          // the names of the directory most sources come from
  account_files accounts;               // under --accounts-from, what was read there
  recorded_accounts account_names;      // the owner names the record last looked up
  pending_entry pending;                // the record entry of the file being installed
  bool record_failed = false;           // a record write failed where no operand's result says so
  // Under -d: the parent of the operand before, kept open for its siblings.
  parent_dir_cache directory_parent;

  install_run() = default;
  install_run(const install_run &) = delete;
  install_run &operator=(const install_run &) = delete;
};

}
