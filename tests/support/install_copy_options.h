// The copy engine's options as install fills them when given no options,
// for tests that drive the engine or install's per-file work in-process.
#pragma once

#include "src/copy/copy_options.h"

namespace kestrel::testing {

inline copy_options install_copy_options() {
  copy_options options;
  copy_options_init(&options);
  options.follow_mode = FOLLOW_ALWAYS;
  options.overwrite_policy = OVERWRITE_UNSET;
  options.sparse_mode = SPARSE_AUTO;
  options.forced_mode = 0600;
  options.use_forced_mode = true;
  options.special_as_regular = true;
  options.remove_dest_first = true;
  options.installing = true;
  options.copy_contents = true;
  options.reflink_mode = REFLINK_AUTO;
  return options;
}

}
