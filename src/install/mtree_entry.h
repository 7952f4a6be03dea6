// One line of the mtree listing that install appends for each file or
// directory it puts in place (--record): the format that archivers and the
// BSD tools read to give a package its owners, modes, times and digests.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

namespace kestrel {

// All ones, which no user or group has: the number is not known.
constexpr uint32_t no_mtree_id = UINT32_MAX;

struct mtree_entry {
  std::string_view name;   // relative to the record's root, without "./"; "" is the root
  bool is_directory = false;
  std::string_view user;   // owner and group by name; "" for one without a name
  std::string_view group;
  uint32_t uid = no_mtree_id;  // and by number; no_mtree_id for a name taken as given,
  uint32_t gid = no_mtree_id;  // whose number is not known
  mode_t mode = 0;         // the twelve permission bits
  // Files only.
  off_t size = 0;
  struct timespec modified = {};
  std::string_view sha256_hex;
};

// Appends name as mtree writes it: "./" and the name ("." for the root),
// with every byte that is not graphic ASCII, and space, '#' and '\', as '\'
// followed by three octal digits, so that any name, newlines and invalid
// UTF-8 included, reads back as it was.
void append_mtree_name(std::string_view name, std::string *out);

// Appends the whole line for entry, newline included: the name, then
// type=file or type=dir, uname= and uid=, gname= and gid= (each left out
// where there is no name or no number: an archiver takes a number written
// as a name for a name), mode= (four octal digits), and for a file size=,
// time= (seconds.nanoseconds of the modification time) and sha256digest=.
void append_mtree_line(const mtree_entry &entry, std::string *out);

}
