// Backup names over synthetic directory listings, without touching the disk
// (the listing, name-limit and rename seams of lib/backup_name_testing.h and
// lib/rename_at_flags_testing.h). An independent model of the rules gives
// the expected name: the next number above the highest numbered backup of
// the base (decimal text of any length, carrying through all nines), the
// simple name when there is none under the existing policy, and the cut to
// "BASE~" of a measured name the directory cannot hold. Checked besides:
// the number is one above the highest; a measured name is never longer than
// the limit allows; with renames, names taken by a racing process lead to
// strictly higher numbers, a taken name is never replaced, and a cut name is
// tried once.
//
// Input: byte 0 the policy (bits 0-1), the name limit (bits 2-5), a
// directory part (bit 6) and renames (bit 7); byte 1 the base length; byte
// 2 the suffix (bit 0), the number of racing names (bits 1-2) and whether
// the listing sees them (bit 3); then entries, each a kind byte and its
// bytes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/backup_name.h"
#include "lib/backup_name_testing.h"
#include "lib/rename_at_flags_testing.h"

namespace {

using namespace kestrel;

[[noreturn]] void check_failed(const char *condition, int line) {
  fprintf(stderr, "check failed at line %d: %s\n", line, condition);
  abort();
}

#define check(condition) ((condition) ? (void)0 : check_failed(#condition, __LINE__))

struct reader {
  const uint8_t *data;
  size_t size;
  bool empty() const { return size == 0; }
  uint8_t next() {
    if (!size)
      return 0;
    --size;
    return *data++;
  }
};

// A name-limit answer: the value and the errno that comes with it.
struct limit_answer {
  long limit;
  int error;
};
constexpr limit_answer limit_answers[] = {
    {255, 0}, {256, 0}, {257, 0}, {258, 0}, {300, 0}, {301, 0}, {1024, 0}, {-1, 0},
    {-1, EIO}, {0, 0}, {100, 0}, {14, 0},   {1, 0},   {260, 0}, {512, 0},  {270, 0},
};

limit_answer current_limit;
int limit_queries = 0;

long scripted_limit(int fd) {
  check(fd == -1);
  limit_queries++;
  errno = current_limit.error;
  return current_limit.limit;
}

// The directory as the listing shows it; names a racer made that the
// listing does not show (a file system that folds case, an unreadable
// directory) are kept apart.
std::vector<std::string> listing;
std::set<std::string> hidden;

const char *list_entry(size_t index, void *) {
  return index < listing.size() ? listing[index].c_str() : nullptr;
}

bool exists(const std::string &name) {
  return hidden.count(name) || std::find(listing.begin(), listing.end(), name) != listing.end();
}

// The renames asked for, and the racers still to come.
struct rename_seen {
  std::string to;
  unsigned int flags;
  bool succeeded;
};
std::vector<rename_seen> renames;
int racers_left = 0;
bool racers_visible = false;
std::string expected_from;

int fake_rename(int sdir, const char *src, int ddir, const char *dst, unsigned int flags) {
  check(sdir == AT_FDCWD && ddir == AT_FDCWD);
  check(src == expected_from);
  std::string to = dst;
  size_t slash = to.rfind('/');
  std::string component = slash == std::string::npos ? to : to.substr(slash + 1);
  if (flags == RENAME_NOREPLACE && racers_left > 0 && !exists(component)) {
    // Another process makes the name just before the rename.
    racers_left--;
    (racers_visible ? listing.push_back(component) : (void)hidden.insert(component));
  }
  if (flags == RENAME_NOREPLACE && exists(component)) {
    renames.push_back({to, flags, false});
    errno = EEXIST;
    return -1;
  }
  check(flags == 0 || flags == RENAME_NOREPLACE);
  renames.push_back({to, flags, true});
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number N of "BASE.~N~", or empty when name is no numbered backup of
// base.
std::string backup_number(const std::string &name, const std::string &base) {
  if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0)
    return "";
  std::string rest = name.substr(base.size());
  if (rest[0] != '.' || rest[1] != '~' || rest.back() != '~')
    return "";
  std::string digits = rest.substr(2, rest.size() - 3);
  if (digits.empty() || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), is_digit))
    return "";
  return digits;
}

bool number_less(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string n) {
  size_t i = n.size();
  while (i > 0 && n[i - 1] == '9')
    n[--i] = '0';
  if (i == 0)
    return "1" + n;
  n[i - 1]++;
  return n;
}

// The highest number among the numbered backups of base in names, or empty.
std::string highest_number(const std::vector<std::string> &names, const std::string &base) {
  std::string best;
  for (const std::string &name : names) {
    std::string n = backup_number(name, base);
    if (!n.empty() && (best.empty() || number_less(best, n)))
      best = n;
  }
  return best;
}

// The component length the directory permits, as the name limit gives it.
size_t permitted_length(limit_answer answer) {
  if (answer.limit > 0)
    return static_cast<size_t>(answer.limit - 1);
  if (answer.limit < 0 && answer.error == 0)
    return 255;
  return 254;
}

// The expected last component of the backup name, from the rules alone;
// *measured says whether the name before any cut (*uncut) is measured
// against the limit.
std::string model_name(const std::string &base, backup_type type, const char *suffix,
                       limit_answer answer, bool *measured, std::string *uncut) {
  std::string &name = *uncut;
  *measured = false;
  name = base + suffix;
  if (type == suffixed_backups)
    return name;
  std::string highest = highest_number(listing, base);
  if (highest.empty()) {
    name = type == follow_existing_backups ? base + suffix : base + ".~1~";
    *measured = true;
  } else {
    std::string next = plus_one(highest);
    check(number_less(highest, next));
    name = base + ".~" + next + "~";
    *measured = next.size() > highest.size();
  }
  size_t permitted = permitted_length(answer);
  if (*measured && name.size() > 255 && name.size() > permitted) {
    size_t keep = std::min(base.size(), permitted > 0 ? permitted - 1 : 0);
    return base.substr(0, keep) + "~";
  }
  return name;
}

// A digit string from the input, nines more likely than the rest so that
// the carries are reached.
std::string digits_from(reader &in, size_t count) {
  std::string digits;
  for (size_t i = 0; i < count; i++) {
    uint8_t b = in.next();
    digits += b >= 160 ? '9' : static_cast<char>('0' + b % 10);
  }
  return digits;
}

std::string entry_from(reader &in, const std::string &base) {
  uint8_t kind = in.next();
  size_t count = in.next() % 24 + 1;
  switch (kind % 6) {
  case 0:
  case 1: {  // a numbered backup of the base
    std::string digits = digits_from(in, count);
    if (digits[0] == '0')
      digits[0] = '1' + kind / 6 % 9;
    return base + ".~" + digits + "~";
  }
  case 2: {  // nearly one: a leading zero, junk after it, a missing tilde
    std::string digits = digits_from(in, count);
    const char *tails[] = {"~", "~~", "x~", "", "~x"};
    return base + ".~" + digits + tails[kind / 6 % 5];
  }
  case 3: {  // a numbered backup of another base
    std::string other = kind & 0x40 ? base + "x" : base.substr(0, base.size() - 1);
    return other + ".~" + digits_from(in, count) + "~";
  }
  case 4:  // the base and its simple backup
    return kind & 0x40 ? base : base + "~";
  default: {  // any bytes that a name may hold
    std::string name;
    for (size_t i = 0; i < count && !in.empty(); i++) {
      char c = static_cast<char>(in.next());
      if (c != '\0' && c != '/')
        name += c;
    }
    return name;
  }
  }
}

std::string last_component(const std::string &name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  uint8_t how = in.next();
  uint8_t length_choice = in.next();
  uint8_t extra = in.next();

  const backup_type types[] = {suffixed_backups, follow_existing_backups, numbered_backups,
                               numbered_backups};
  backup_type type = types[how & 3];
  limit_answer answer = limit_answers[(how >> 2) & 15];
  const char *directory_part = how & 0x40 ? "sub/" : "";
  bool rename = how & 0x80;
  // Short bases, and bases around the lengths where names begin to be cut.
  size_t base_length = length_choice < 128 ? length_choice % 8 + 1 : 240 + length_choice % 80;
  // The file itself is in the directory, so its name fits there.
  if (answer.limit > 0 && base_length > static_cast<size_t>(answer.limit))
    base_length = static_cast<size_t>(answer.limit);
  if (answer.limit <= 0 && answer.error != 0 && base_length > 255)
    base_length = 255;
  std::string base(base_length, 'b');
  const char *suffix = extra & 1 ? ".orig" : "~";

  listing.clear();
  hidden.clear();
  while (!in.empty() && listing.size() < 64) {
    std::string entry = entry_from(in, base);
    // No directory holds a name longer than its limit.
    bool fits = answer.limit > 0 ? entry.size() <= static_cast<size_t>(answer.limit)
                : answer.error != 0 ? entry.size() <= 255
                                    : true;
    if (!entry.empty() && fits)
      listing.push_back(entry);
  }

  backup_suffix = suffix;
  current_limit = answer;
  limit_queries = 0;
  backup_listing = list_entry;
  backup_name_limit = scripted_limit;
  rename_at_flags_syscall = fake_rename;

  bool measured = false;
  std::string uncut;
  std::string expected = model_name(base, type, suffix, answer, &measured, &uncut);
  std::string file = directory_part + base;

  char *result = make_backup_name(AT_FDCWD, file.c_str(), type, false);
  check(result != nullptr);
  std::string name = result;
  free(result);
  check(name == directory_part + expected);
  // The limit is asked for once, and only for a measured name longer than
  // 255 bytes.
  check(limit_queries == (measured && uncut.size() > 255 ? 1 : 0));

  // The properties the model is built on, said directly.
  std::string number = backup_number(expected, base);
  std::string highest = highest_number(listing, base);
  if (!number.empty() && !highest.empty())
    check(number == plus_one(highest));
  if (!number.empty() && highest.empty())
    check(number == "1");
  if (measured && answer.limit > 0)
    check(expected.size() <= std::max<size_t>(255, static_cast<size_t>(answer.limit) - 1));
  if (type != suffixed_backups && answer.limit > 0)
    check(expected.size() <= std::max<size_t>(255, static_cast<size_t>(answer.limit)));
  bool cut = number.empty() && expected != base + suffix;
  if (cut) {
    check(expected.size() >= 1 && expected.back() == '~');
    check(base.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0);
  }

  if (rename) {
    renames.clear();
    racers_left = (extra >> 1) & 3;
    racers_visible = extra & 8;
    int racers = racers_left;
    expected_from = file;
    std::vector<std::string> before = listing;
    errno = 0;
    result = make_backup_name(AT_FDCWD, file.c_str(), type, true);
    int saved_errno = errno;
    check(!renames.empty());
    check(renames[0].to == directory_part + expected);
    // Only numbered names refuse to replace: all of them under the numbered
    // policy, and under the existing one when a numbered backup exists.
    unsigned int flags = type == numbered_backups ||
                                 (type == follow_existing_backups &&
                                  !highest_number(before, base).empty())
                             ? RENAME_NOREPLACE
                             : 0;
    std::string previous;
    for (size_t i = 0; i < renames.size(); i++) {
      const rename_seen &r = renames[i];
      check(r.to.compare(0, strlen(directory_part), directory_part) == 0);
      std::string component = last_component(r.to);
      std::string n = backup_number(component, base);
      check(r.flags == flags);
      check(!r.succeeded || i + 1 == renames.size());
      if (!n.empty()) {
        // Each retry goes higher than every name seen and tried before.
        if (!previous.empty())
          check(number_less(previous, n));
        std::string seen = highest_number(before, base);
        if (!seen.empty())
          check(number_less(seen, n));
        previous = n;
      } else if (r.flags == RENAME_NOREPLACE) {
        // A cut name is tried once.
        check(i + 1 == renames.size());
      }
    }
    check(static_cast<int>(renames.size()) <= racers + 1);
    if (result) {
      check(renames.back().succeeded);
      check(std::string(result) == renames.back().to);
      free(result);
    } else {
      check(!renames.back().succeeded && saved_errno == EEXIST);
      check(backup_number(last_component(renames.back().to), base).empty());
    }
  }
  return 0;
}
