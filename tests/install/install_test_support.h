// Running the built install program in scratch directories and looking at
// the tree it leaves, for the program tests of tests/install.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/copy_options.h"
#include "src/install/command_line.h"
#include "src/install/install_file.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel::testing {

// Runs build/bin/install with args in LC_ALL=locale (whatever LC_ALL
// options.env had is dropped; the rest of it is kept), as "install" in
// argv[0] so that every line starts with "install: ". As another user it
// runs a copy that user can reach.
inline run_result run_install(const std::vector<std::string> &args, run_options options = {},
                              const std::string &locale = "C") {
  std::erase_if(options.env, [](const std::string &e) { return e.starts_with("LC_ALL="); });
  options.env.insert(options.env.begin(), "LC_ALL=" + locale);
  if (options.argv0.empty())
    options.argv0 = "install";
  return run_program(bin_path("install"), args, options);
}

// Gives install's copy options to a run whose settings are as they now
// stand, through the functions run_install uses before the first file: for
// tests that drive the per-file work in-process.
inline void prepare_installing(install_run &install) {
  fill_copy_options(&install.options);
  stage_installed_files(install);
}

inline run_options in_dir(const std::string &cwd) {
  run_options options;
  options.cwd = cwd;
  return options;
}




}
