// The copy engine's options as install fills them when given no options,
// for tests that drive the engine or install's per-file work in-process:
// built by install's own fill_copy_options, so that they cannot drift
// from what the program uses.
#pragma once

#include "src/copy/copy_options.h"
#include "src/install/command_line.h"

namespace kestrel::testing {

inline copy_options install_copy_options() {
  copy_options options;
  fill_copy_options(&options);
  return options;
}

}
