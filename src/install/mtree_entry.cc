/*
 * Builds one listing line by appending to the caller's string, which keeps what it already held.
 * The name comes first, then the owner and group through append_owner, the mode, and for a file
 * its size, time and digest. File names and account names pass through the same escaping, so no
 * byte in them can end a field or the line early.
 */
#include "src/install/mtree_entry.h"

#include <inttypes.h>
#include <stdio.h>

namespace kestrel {

namespace {

bool written_as_is(unsigned char c) { return c > ' ' && c < 0x7f && c != '#' && c != '\\'; }

// The user and group names come from the system's database, which puts no
// bound on their bytes: they are written the way names are.
void append_word(std::string_view word, std::string *out) {
  // Read as unsigned char, byte 0xc3 is 195 and becomes \303; a negative value would print more
  // than three digits.
  for (unsigned char c : word) {
    if (written_as_is(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\%03o", c);
      out->append(escaped);
    }
  }
}

// " uname=NAME uid=N", either part left out when unknown.
void append_owner(const char *name_key, std::string_view name, const char *id_key, uint32_t id,
                  std::string *out) {
  if (!name.empty()) {
    out->append(name_key);
    append_word(name, out);
  }
  if (id != no_mtree_id) {
    char number[32];
    snprintf(number, sizeof number, "%s%" PRIu32, id_key, id);
    out->append(number);
  }
}

}

void append_mtree_name(std::string_view name, std::string *out) {
  if (name.empty()) {
    out->push_back('.');
    return;
  }
  out->append("./");
  append_word(name, out);
}

void append_mtree_line(const mtree_entry &entry, std::string *out) {
  append_mtree_name(entry.name, out);
  out->append(entry.is_directory ? " type=dir" : " type=file");
  append_owner(" uname=", entry.user, " uid=", entry.uid, out);
  append_owner(" gname=", entry.group, " gid=", entry.gid, out);
  char numbers[96];
  snprintf(numbers, sizeof numbers, " mode=%04o", static_cast<unsigned>(entry.mode & 07777));
  out->append(numbers);
  if (!entry.is_directory) {
    // The nanoseconds are zero-padded because they are a decimal fraction: 5 ns after second 10 is
    // 10.000000005, not 10.5.
    snprintf(numbers, sizeof numbers, " size=%jd time=%jd.%09ld", static_cast<intmax_t>(entry.size),
             static_cast<intmax_t>(entry.modified.tv_sec), entry.modified.tv_nsec);
    out->append(numbers);
    out->append(" sha256digest=");
    out->append(entry.sha256_hex);
  }
  out->push_back('\n');
}

}
