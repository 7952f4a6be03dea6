// Everything one run of install works with after its command line is read:
// its own settings, the copy engine's options and the copy engine's run.
// run_install builds it once and passes it down by reference.
#pragma once

#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"
#include "src/install/install_record.h"
#include "src/install/install_settings.h"

#include <string>

namespace kestrel {

struct staged_file;

// The run is also the copy engine's finisher of each installed file (strip,
// times, owner and group, mode: finish_installed_file in install_file.h),
// which needs the settings: stage_installed_files points the options at it.
struct install_run final : new_file_finisher {
  install_settings settings;
  copy_options options;
  copy_run run;
  mode_t creation_mask_at_start = 022;  // the umask install started with
  install_record record;                // --record's file, when given
  // The record line of the file being installed, made ready before it takes
  // its name and written once it has it; and whether a record write failed
  // where no operand's result could say so. Per file, set from const paths.
  // The last owner and group looked up for the record, by ID: a run
  // records the same ones again and again.
  mutable uid_t recorded_uid = static_cast<uid_t>(-1);
  mutable gid_t recorded_gid = static_cast<gid_t>(-1);
  mutable std::string recorded_user, recorded_group;
  mutable std::string pending_name;
  mutable std::string pending_line;
  mutable bool record_failed = false;

  install_run() = default;
  install_run(const install_run &) = delete;
  install_run &operator=(const install_run &) = delete;

  bool finish(staged_file &file, const char *dest_name, const struct stat &source_status,
              const copy_options &options) const override;
};

}
