// The names a target directory held when a run of many files first looked
// at it. A file whose name was not among them, and that no earlier operand
// of the run has used, needs no look at its destination before the copy:
// the new file is built apart and takes the name in one step, which finds a
// name someone made meanwhile just as a look before the copy would have
// missed it.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace kestrel {

class target_listing {
public:
  // Reads the names of the directory dir_fd (AT_FDCWD for the working
  // directory) once, for a run of operand_count files into it. Nothing is
  // kept (and every name counts as possibly there) when the run is too
  // short to gain from it, when the directory holds many more names than
  // the run has files, when it cannot be read, or when its file system may
  // take one name for another (case folding, or a kind not known to compare
  // names byte for byte).
  void take(int dir_fd, size_t operand_count);

  // Whether name was surely absent from the directory when it was read and
  // has not been used by this run since; false when nothing was kept.
  bool surely_absent(std::string_view name) const;

  // name is being installed by this run: from now on it may be there.
  void note_used(std::string_view name);

private:
  bool taken_ = false;
  std::unordered_set<std::string> names_;  // read, and used since
};

}
