// The copy engine's options record for each way the engine is used, for
// tests that drive it in-process. A test that needs more sets it on the
// record it gets.
#pragma once

#include "src/copy/copy_item.h"
#include "src/copy/copy_options.h"
#include "src/install/command_line.h"

namespace kestrel::testing {

enum class copy_use {
  // The record's defaults and only the three fields every caller must set:
  // source links followed, an existing destination replaced without
  // asking, holes detected. For tests of one engine step that set the
  // fields they look at themselves.
  minimal,
  // What install uses when given no options: built by install's own
  // fill_copy_options, so that it cannot drift from the program.
  install,
  // Copying a tree: links copied as links, members of directories copied,
  // mode, owner and times kept, special files read as data when recursing,
  // blocks shared where the file system can.
  tree_copy,
  // Moving: a tree copy that renames, or copies then removes.
  move,
  // Making hard links to the sources instead of copies (no descent).
  hard_links,
  // Making symbolic links to the sources instead of copies (no descent).
  symbolic_links,
};

inline copy_options options_for(copy_use use) {
  copy_options o;
  if (use == copy_use::install) {
    fill_copy_options(&o);
    return o;
  }
  copy_options_init(&o);
  o.overwrite_policy = OVERWRITE_UNSET;
  o.sparse_mode = SPARSE_AUTO;
  if (use == copy_use::minimal) {
    o.follow_mode = FOLLOW_ALWAYS;
    return o;
  }
  o.follow_mode = FOLLOW_NEVER;
  o.descend = true;
  o.keep_mode = true;
  o.keep_owner = true;
  o.keep_times = true;
  o.copy_contents = true;
  o.reflink_mode = REFLINK_AUTO;
  switch (use) {
  case copy_use::move:
    o.moving = true;
    break;
  case copy_use::hard_links:
    o.hard_link = true;
    o.descend = false;
    break;
  case copy_use::symbolic_links:
    o.symbolic_link = true;
    o.descend = false;
    break;
  default:
    break;
  }
  return o;
}

}
