// Everything one run of install works with after its command line is read:
// its own settings, the copy engine's options and the copy engine's run.
// run_install builds it once and passes it down by reference.
#pragma once

#include "src/copy/copy_options.h"
#include "src/copy/copy_run.h"
#include "src/install/install_settings.h"

namespace kestrel {

// The copy engine finishes each installed file (strip, times, owner and
// group, mode) with finish_installed_file, which stage_installed_files sets
// in the options with the settings as its context: the run must stay where
// it is while it is used.
struct install_run {
  install_settings settings;
  copy_options options;
  copy_run run;

  install_run() = default;
  install_run(const install_run &) = delete;
  install_run &operator=(const install_run &) = delete;
};

}
