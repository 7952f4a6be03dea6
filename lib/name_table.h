// A set of file names with one byte of data each, kept in two blocks of
// memory (the names one after another, and an open-addressing table of
// their places), for the thousands of names of one directory: a lookup is
// a hash of the name and, mostly, one comparison, with no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

class name_table {
public:
  // The longest name kept; a longer one is never found and not added.
  static constexpr size_t longest_name = 4096;

  void clear();
  // Room for count names without growing.
  void reserve(size_t count);
  size_t size() const { return count_; }

  // The data kept with name, or null when name is not in the table.
  unsigned char *find(std::string_view name);
  const unsigned char *find(std::string_view name) const;

  // Adds name with data unless it is there already. Returns the data kept
  // with name (null for a name longer than longest_name) and whether name
  // was added.
  std::pair<unsigned char *, bool> insert(std::string_view name, unsigned char data);

private:
  // Each entry in pool_: its data byte, two bytes of length, the name.
  std::vector<char> pool_;
  // Offset of an entry in pool_ plus one; 0 for a free slot. The size is a
  // power of two, at least twice the number of names.
  std::vector<uint32_t> slots_;
  size_t count_ = 0;

  size_t slot_of(std::string_view name, uint64_t hash) const;
  std::string_view name_at(uint32_t slot) const;
  void grow(size_t slots);
};

}
