// The names of the directory the sources of a run of many files come from,
// when enough of them come from one directory (install -t DIR SRC/*): a
// source its directory lists as a regular file is opened at once, and
// compared (-C) or copied through that descriptor, with no look at its name
// first.
#pragma once

#include <stddef.h>

#include <string>

#include "src/install/target_listing.h"

namespace kestrel {

class source_listing {
public:
  // Reads the directory of sources[0] when enough of the count sources
  // name a file in that same directory (the same text before their last
  // component); see target_listing::take.
  void take(char *const *sources, size_t count);

  // What the listing said of source: unknown unless it names a file in the
  // listed directory, spelt the same way.
  listed_kind kind_of_source(const char *source) const;

private:
  std::string dir_;  // the directory part as the sources spell it ("" for .)
  target_listing names_;
};

}
