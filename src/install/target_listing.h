// The names a target directory held when a run of many files first looked
// at it. A file whose name was not among them, and that no earlier operand
// of the run has used, needs no look at its destination before the copy:
// the new file is built apart and takes the name in one step, which finds a
// name someone made meanwhile just as a look before the copy would have
// missed it.
#pragma once

#include <stddef.h>

#include <string_view>

#include "lib/name_table.h"

namespace kestrel {

// What a listing says of a name: nothing known, surely absent, or a regular
// file when the directory was read.
enum class listed_kind { unknown, absent, regular_file };

// What listings said of one file's source and destination names.
struct listed_kinds {
  listed_kind source = listed_kind::unknown;
  listed_kind dest = listed_kind::unknown;
};

class target_listing {
public:
  // Fewer files than this: a look at each destination costs less than
  // reading the directory.
  static constexpr size_t fewest_operands = 8;

  // Reads the names of the directory dir_fd (AT_FDCWD for the working
  // directory) once, for a run of operand_count files into it. Nothing is
  // kept (and every name counts as possibly there) when the run is too
  // short to gain from it, when the directory holds many more names than
  // the run has files, when it cannot be read, or when its file system may
  // take one name for another (case folding, or a kind not known to compare
  // names byte for byte).
  void take(int dir_fd, size_t operand_count);

  // What the directory held under name when it was read: absent (and not
  // used by this run since), a regular file (as the directory's entry said,
  // and not used since), or unknown (also when nothing was kept, for a name
  // with a slash and for one the run has used).
  listed_kind kind_of(std::string_view name) const;

  bool surely_absent(std::string_view name) const {
    return kind_of(name) == listed_kind::absent;
  }

  // name is being installed by this run: from now on it may be there.
  void note_used(std::string_view name) { (void)use(name); }

  // kind_of(name), and then note_used(name), in one look at the names.
  listed_kind use(std::string_view name);

  // Whether the directory's names were read and kept.
  bool kept() const { return taken_; }

  // Takes the destination names (final components) of the run's sources,
  // after take: named_once then tells the names that only one of them
  // has. A source whose name the listing cannot answer for makes every
  // name count as possibly named again.
  void count_names(char *const *sources, size_t count);

  // Whether name is the destination name of exactly one source of the run
  // (false when nothing was kept or counted).
  bool named_once(std::string_view name) const;

private:
  // Whether the listing can say anything of name: it was kept, and name is
  // one component it could hold.
  bool answers_for(std::string_view name) const;

  bool taken_ = false;
  // Each name read, with its directory entry's type (DT_UNKNOWN once used).
  name_table names_;
  // The sources' destination names, each with 1, or 2 when two or more
  // sources have it; counted_ once every name was taken.
  name_table source_names_;
  bool counted_ = false;
};

}
