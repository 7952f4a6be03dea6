#include "lib/backup_numbers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/backup_name_testing.h"
#include "lib/directory_part.h"
#include "lib/errno_guard.h"
#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/must_alloc.h"
#include "lib/name_hash.h"
#include "lib/unique_dir.h"
#include "lib/unique_fd.h"

namespace kestrel {

namespace {

// One base name and its highest number, in one block: the base, a zero
// byte, the digits, a zero byte. The block grows when the number does.
struct backup_count {
  char *text;
  size_t base_length;
  size_t digits_length;

  std::string_view base() const { return {text, base_length}; }
  std::string_view digits() const { return {text + base_length + 1, digits_length}; }
};

}

struct backup_directory {
  dev_t dev;
  ino_t ino;
  htable *highest;  // backup_count entries by base
};

namespace {

size_t count_hash(const void *entry, size_t bucket_count) {
  return static_cast<size_t>(
      name_hash_fnv1a(static_cast<const backup_count *>(entry)->base()) % bucket_count);
}

bool count_equal(const void *searched, const void *stored) {
  return static_cast<const backup_count *>(searched)->base() ==
         static_cast<const backup_count *>(stored)->base();
}

void count_free(void *entry) {
  auto *count = static_cast<backup_count *>(entry);
  free(count->text);
  free(count);
}

size_t directory_hash(const void *entry, size_t bucket_count) {
  auto *d = static_cast<const backup_directory *>(entry);
  return static_cast<size_t>((static_cast<unsigned long long>(d->ino) * 31 +
                              static_cast<unsigned long long>(d->dev)) %
                             bucket_count);
}

bool directory_equal(const void *searched, const void *stored) {
  auto *a = static_cast<const backup_directory *>(searched);
  auto *b = static_cast<const backup_directory *>(stored);
  return a->dev == b->dev && a->ino == b->ino;
}

void directory_free(void *entry) {
  auto *d = static_cast<backup_directory *>(entry);
  if (d->highest)
    htable_free(d->highest);
  free(d);
}

// Decimal numbers without leading zeros: by length, then by digits.
bool number_above(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

// Makes digits base's highest number in d unless a higher one is there.
// False (ENOMEM) when memory ran out; d is then as it was.
bool raise_highest(backup_directory &d, std::string_view base, std::string_view digits) {
  backup_count key{const_cast<char *>(base.data()), base.size(), 0};
  auto *count = static_cast<backup_count *>(htable_lookup(d.highest, &key));
  if (count && !number_above(digits, count->digits()))
    return true;
  size_t size = base.size() + 1 + digits.size() + 1;
  if (count) {
    if (digits.size() > count->digits_length) {
      void *grown = realloc(count->text, size);
      if (!grown)
        return false;
      count->text = static_cast<char *>(grown);
    }
    memcpy(count->text + base.size() + 1, digits.data(), digits.size());
    count->text[size - 1] = '\0';
    count->digits_length = digits.size();
    return true;
  }
  count = static_cast<backup_count *>(malloc(sizeof *count));
  char *text = static_cast<char *>(malloc(size));
  if (!count || !text) {
    free(count);
    free(text);
    errno = ENOMEM;
    return false;
  }
  memcpy(text, base.data(), base.size());
  text[base.size()] = '\0';
  memcpy(text + base.size() + 1, digits.data(), digits.size());
  text[size - 1] = '\0';
  *count = {text, base.size(), digits.size()};
  if (htable_insert_if_absent(d.highest, count, nullptr) != 1) {
    count_free(count);
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Takes one directory entry into d. False (ENOMEM) when memory ran out.
bool take_entry(backup_directory &d, std::string_view name) {
  std::string_view base, digits;
  return !split_numbered_backup(name, &base, &digits) || raise_highest(d, base, digits);
}

// Fills d from the directory open as fd (or the test's listing). False
// with errno when it cannot be read, or ENOMEM.
bool read_directory(backup_directory &d, int fd) {
  if (backup_listing) {
    for (size_t index = 0; const char *name = backup_listing(index, backup_listing_arg); index++)
      if (!take_entry(d, name))
        return false;
    return true;
  }
  int stream_fd;
  unique_dir stream(open_directory_at(fd, ".", 0, &stream_fd));
  if (!stream)
    return false;
  // As for every reader of directories here, an error while reading ends
  // the listing: what was read counts.
  while (dirent *entry = readdir(stream.get()))
    if (!take_entry(d, entry->d_name))
      return false;
  return true;
}

// The device and inode of the directory open as fd (AT_FDCWD: the current
// directory) as a search key. False with errno when it cannot be examined.
bool identify(int fd, backup_directory *key) {
  struct stat st;
  if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0)
    return false;
  key->dev = st.st_dev;
  key->ino = st.st_ino;
  key->highest = nullptr;
  return true;
}

}

backup_numbers::backup_numbers()
    : directories(htable_create(7, nullptr, directory_hash, directory_equal, directory_free)) {
  if (!directories)
    die_memory_exhausted();
}

backup_numbers::~backup_numbers() { htable_free(directories); }

bool split_numbered_backup(std::string_view name, std::string_view *base,
                           std::string_view *digits) {
  // The number runs back from the closing "~" to the "~" after the dot.
  if (name.size() < 4 || name.back() != '~')
    return false;
  size_t end = name.size() - 1;
  size_t start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9')
    start--;
  if (start == end || name[start] == '0' || start < 2 || name[start - 1] != '~' ||
      name[start - 2] != '.')
    return false;
  *base = name.substr(0, start - 2);
  *digits = name.substr(start, end - start);
  return true;
}

backup_directory *backup_directory_of(backup_numbers &numbers, int dir, const char *file,
                                      bool again) {
  // The directory is only identified here (device and inode), never written
  // through: the way to it needs no link check.
  unique_fd held;
  int fd = directory_holding(false, dir, file, &held);
  backup_directory key;
  if (fd == -1 || !identify(fd, &key))
    return nullptr;
  auto *known = static_cast<backup_directory *>(htable_lookup(numbers.directories, &key));
  if (known && !again)
    return known;
  if (known)
    directory_free(htable_remove(numbers.directories, known));

  auto *d = static_cast<backup_directory *>(malloc(sizeof(backup_directory)));
  if (!d) {
    errno = ENOMEM;
    return nullptr;
  }
  *d = key;
  d->highest = htable_create(61, nullptr, count_hash, count_equal, count_free);
  if (!d->highest || !read_directory(*d, fd) ||
      htable_insert_if_absent(numbers.directories, d, nullptr) != 1) {
    if (!d->highest)
      errno = ENOMEM;
    directory_free(d);
    return nullptr;
  }
  return d;
}

std::string_view highest_backup_number(const backup_directory &d, std::string_view base) {
  backup_count key{const_cast<char *>(base.data()), base.size(), 0};
  auto *count = static_cast<const backup_count *>(htable_lookup(d.highest, &key));
  return count ? count->digits() : std::string_view();
}

void note_name_made(backup_numbers &numbers, int dir, const char *file) {
  const char *last = final_component(file);
  std::string_view base, digits;
  if (htable_entry_count(numbers.directories) == 0 ||
      !split_numbered_backup({last, component_length(last)}, &base, &digits))
    return;
  errno_guard kept;
  unique_fd held;
  int fd = directory_holding(false, dir, file, &held);
  backup_directory key;
  if (fd == -1 || !identify(fd, &key)) {
    // The directory is not known for sure: no record may miss the name.
    htable_clear(numbers.directories);
  } else if (auto *known =
                 static_cast<backup_directory *>(htable_lookup(numbers.directories, &key))) {
    if (!raise_highest(*known, base, digits))
      directory_free(htable_remove(numbers.directories, known));
  }
}

void forget_directory_of(backup_numbers &numbers, int dir, const char *file) {
  if (htable_entry_count(numbers.directories) == 0)
    return;
  errno_guard kept;
  unique_fd held;
  int fd = directory_holding(false, dir, file, &held);
  backup_directory key;
  if (fd == -1 || !identify(fd, &key))
    htable_clear(numbers.directories);  // not known for sure which one: all of them
  else if (void *known = htable_remove(numbers.directories, &key))
    directory_free(known);
}

}
