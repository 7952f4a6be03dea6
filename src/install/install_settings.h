// What install's command line fixes for the whole run, read by the per-file,
// compare and per-directory work (held by install_run, install_run.h).
#pragma once

#include <sys/types.h>

#include "lib/no_owner.h"

namespace kestrel {

struct install_settings {
  uid_t new_owner = no_owner;                // -o; all ones: left unchanged
  gid_t new_group = no_group;                // -g; all ones: left unchanged
  // -o and -g when they were names, recorded as given (under --unprivileged
  // a name unknown here has no number: new_owner or new_group is all ones).
  const char *owner_name = nullptr;
  const char *group_name = nullptr;
  mode_t file_mode = 0755;                   // final mode of installed files
  mode_t directory_mode = 0755;              // mode of -d directories
  mode_t directory_mode_mask = 07777;        // which bits -d must set
  bool strip_after_copy = false;             // -s
  const char *strip_command = "strip";       // --strip-program, found through PATH
  bool compare_before_copy = false;          // -C
  uid_t real_user = no_owner;                // under -C: the process's real IDs, looked up once
  gid_t real_group = no_group;
  bool directories_only = false;             // -d
  const char *record_file = nullptr;         // --record: the mtree listing to append to
  const char *record_root = nullptr;         // --record-root: names recorded relative to it
  bool unprivileged = false;                 // --unprivileged: -o and -g recorded, not applied
  const char *accounts_from = nullptr;       // --accounts-from: users and groups read from there
  bool sync_files = false;                   // --sync: data and entry on stable storage
};

}
