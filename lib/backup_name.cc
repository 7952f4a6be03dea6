#include "lib/backup_name.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "lib/backup_name_testing.h"
#include "lib/backup_numbers.h"
#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/must_alloc.h"
#include "lib/unique_dir.h"
#include "lib/unique_fd.h"

namespace kestrel {

constinit backup_before_rename_fn backup_before_rename = nullptr;
constinit void *backup_before_rename_arg = nullptr;

long name_limit_of_directory(int fd) { return fpathconf(fd, _PC_NAME_MAX); }

constinit backup_name_limit_fn backup_name_limit = name_limit_of_directory;

constinit backup_listing_fn backup_listing = nullptr;
constinit void *backup_listing_arg = nullptr;

namespace {

// Backup names whose last component is at most this long are not checked
// against the directory's limit: it is the limit of the common file
// systems, and asking costs a system call per backup.
constexpr size_t unchecked_component_length = 255;

// What the scan of the directory found.
enum scan_outcome {
  backup_is_new,       // no numbered backup, or the directory is unreadable
  backup_same_length,  // the next number has as many digits as the highest one
  backup_longer,       // the next number has one more digit than any existing one
  backup_no_memory,
};

// The state of one make_backup_name call: the name being built and the
// file's directory, which stays open across attempts so that a name taken
// meanwhile is found by rewinding it, and the rename happens in the very
// directory that was read.
struct backup_call {
  int dir;
  const char *file;
  size_t base_offset;  // where the last component starts
  size_t base_length;  // its length without trailing slashes
  size_t file_length;  // base_offset + base_length
  char *buffer = nullptr;
  size_t size = 0;
  unique_dir stream;
  long name_max = -2;  // the permitted component length, once known
  backup_numbers *numbers;  // the run's record of directories, or null
  backup_directory *known = nullptr;  // the record of the file's directory

  backup_call(int d, const char *f, backup_numbers *n) : dir(d), file(f), numbers(n) {}
  backup_call(const backup_call &) = delete;
  backup_call &operator=(const backup_call &) = delete;
  ~backup_call() { free_keep_errno(buffer); }

  char *number() { return buffer + file_length + 2; }
  char *component() { return buffer + base_offset; }

  char *release_name() {
    char *name = buffer;
    buffer = nullptr;
    return name;
  }
};

// Makes room for size bytes: the needed size plus half again.
bool reserve(backup_call &call, size_t size) {
  if (size <= call.size)
    return true;
  size_t new_size = size + size / 2;
  void *grown = realloc(call.buffer, new_size);
  if (!grown)
    return false;
  call.buffer = static_cast<char *>(grown);
  call.size = new_size;
  return true;
}

// Runs fn with the buffer naming the file's directory as "DIR/." (just "."
// without a directory part), which needs no copy of the name, and puts the
// two patched bytes back afterwards.
template <typename Fn>
auto with_directory_name(backup_call &call, Fn fn) {
  char *end = call.buffer + call.base_offset;
  char saved[2] = {end[0], end[1]};
  end[0] = '.';
  end[1] = '\0';
  auto result = fn(call.buffer);
  end[0] = saved[0];
  end[1] = saved[1];
  return result;
}

// Opens the file's directory, or rewinds it when it is open already.
// False with errno when it cannot be opened.
bool open_or_rewind(backup_call &call) {
  if (call.stream) {
    rewinddir(call.stream.get());
    return true;
  }
  call.stream.reset(with_directory_name(call, [&](const char *name) {
    int fd;
    return open_directory_at(call.dir, name, 0, &fd);
  }));
  return static_cast<bool>(call.stream);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the number in an entry "BASE.~N~", or 0 when entry is not
// a numbered backup of the base: N starts with 1 to 9, holds only digits,
// and the "~" after it ends the name.
size_t backup_number_length(const char *entry, const char *base, size_t base_length) {
  if (strncmp(entry, base, base_length) != 0)
    return 0;
  const char *p = entry + base_length;
  if (p[0] != '.' || p[1] != '~' || p[2] < '1' || p[2] > '9')
    return 0;
  const char *digits = p + 2;
  const char *q = digits;
  while (is_digit(*q))
    q++;
  if (q[0] != '~' || q[1] != '\0')
    return 0;
  return static_cast<size_t>(q - digits);
}

// Writes the decimal number digits (length bytes, not inside the buffer)
// plus one after the ".~" of the name, followed by "~". The result has one
// digit more when all of them are nines. False when the buffer cannot grow.
bool write_successor(backup_call &call, const char *digits, size_t length, bool all_nines) {
  size_t new_length = length + (all_nines ? 1 : 0);
  // name, ".~", digits, "~", terminator
  if (!reserve(call, call.file_length + 2 + new_length + 2))
    return false;
  char *slot = call.number();
  if (all_nines)
    *slot = '0';
  memcpy(slot + (all_nines ? 1 : 0), digits, length);
  char *p = slot + new_length;
  while (*--p == '9')
    *p = '0';
  ++*p;
  slot[new_length] = '~';
  slot[new_length + 1] = '\0';
  return true;
}

bool all_nines(const char *digits, size_t length) {
  return std::all_of(digits, digits + length, [](char c) { return c == '9'; });
}

// The name of the directory's next entry (the index-th, from a test's
// listing), or null at the end.
const char *next_entry(backup_call &call, size_t index) {
  if (backup_listing)
    return backup_listing(index, backup_listing_arg);
  dirent *entry = readdir(call.stream.get());
  return entry ? entry->d_name : nullptr;
}

// Reads the directory for numbered backups of the file and leaves the next
// numbered name in the buffer when one exists. On the first attempt the
// buffer gets ".~1~"; on later ones it holds the number tried last, which
// an entry must reach to count.
scan_outcome scan_numbered_backups(backup_call &call, bool first_attempt) {
  bool opened = backup_listing || open_or_rewind(call);
  if (first_attempt)
    memcpy(call.buffer + call.file_length, ".~1~", 5);
  if (!opened)
    return errno == ENOMEM ? backup_no_memory : backup_is_new;

  const char *base = call.file + call.base_offset;
  size_t digit_count = 1;
  scan_outcome outcome = backup_is_new;
  for (size_t index = 0;; index++) {
    const char *name = next_entry(call, index);
    if (!name)
      break;
    size_t d = backup_number_length(name, base, call.base_length);
    if (d == 0)
      continue;
    const char *digits = name + call.base_length + 2;
    if (d < digit_count || (d == digit_count && memcmp(digits, call.number(), d) < 0))
      continue;
    bool nines = all_nines(digits, d);
    if (!write_successor(call, digits, d, nines))
      return backup_no_memory;
    outcome = nines ? backup_longer : backup_same_length;
    digit_count = d + (nines ? 1 : 0);
  }
  return outcome;
}

// scan_numbered_backups from the run's record of the directory: read when
// the run first needs it, and again after a name was found taken (someone
// else changed the directory), so that the highest number is all that is
// looked up. Leaves the same as the scan: ".~1~" on the first attempt,
// the next numbered name when the file has numbered backups.
scan_outcome known_numbered_backups(backup_call &call, bool first_attempt) {
  if (first_attempt)
    memcpy(call.buffer + call.file_length, ".~1~", 5);
  call.known = backup_directory_of(*call.numbers, call.dir, call.file, !first_attempt);
  if (!call.known)
    return errno == ENOMEM ? backup_no_memory : backup_is_new;
  std::string_view highest =
      highest_backup_number(*call.known, {call.file + call.base_offset, call.base_length});
  if (highest.empty())
    return backup_is_new;
  bool nines = all_nines(highest.data(), highest.size());
  if (!write_successor(call, highest.data(), highest.size(), nines))
    return backup_no_memory;
  return nines ? backup_longer : backup_same_length;
}

// Numbers as decimal text without leading zeros: by length, then digits.
bool number_above(const std::string &a, const std::string &b) {
  return a.size() != b.size() ? a.size() > b.size() : a > b;
}

std::string current_number(backup_call &call) {
  return std::string(call.number(), strcspn(call.number(), "~"));
}

// After a rename found the name taken, the next name must have a higher
// number. The scan cannot promise that when it does not see the taken name
// (an unreadable directory, a file system that folds case): counting past
// the number tried last keeps the retries from repeating one name for ever.
bool count_past(backup_call &call, const std::string &tried) {
  if (number_above(current_number(call), tried))
    return true;
  return write_successor(call, tried.data(), tried.size(), all_nines(tried.data(), tried.size()));
}

// The directory's file-name limit minus one, asked for once per call.
long permitted_component_length(backup_call &call) {
  if (call.name_max != -2)
    return call.name_max;
  errno = 0;
  long limit;
  if (backup_listing) {
    limit = backup_name_limit(-1);
  } else if (call.stream) {
    limit = backup_name_limit(dirfd(call.stream.get()));
  } else {
    // The name is relative to call.dir, which pathconf cannot be told.
    unique_fd fd(with_directory_name(call, [&](const char *name) {
      return openat_above_stdio(call.dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }));
    limit = -1;
    if (fd) {
      errno = 0;
      limit = backup_name_limit(fd.get());
    }
  }
  if (limit > 0)
    call.name_max = limit - 1;
  else if (limit < 0 && errno == 0)
    call.name_max = unchecked_component_length;  // no limit
  else
    call.name_max = unchecked_component_length - 1;  // unknown: the usual limit
  return call.name_max;
}

// Cuts a backup name whose last component the directory cannot hold down to
// a prefix of the base followed by "~". True when the name was cut.
bool cut_to_limit(backup_call &call) {
  size_t length = strlen(call.component());
  if (length <= unchecked_component_length)
    return false;
  long permitted = permitted_component_length(call);
  if (length <= static_cast<size_t>(permitted))
    return false;
  size_t keep = std::min(call.base_length, static_cast<size_t>(std::max(permitted - 1, 0L)));
  call.component()[keep] = '~';
  call.component()[keep + 1] = '\0';
  return true;
}

}

namespace {

int rename_into_backup(int dir, const char *from, const char *to, bool replace, void *) {
  return rename_at_flags(dir, from, dir, to, replace ? 0 : RENAME_NOREPLACE);
}

// The name alone, or the name given to the file by move (when not null).
char *backup_name_for(int dir, const char *file, backup_type type, backup_move_fn move,
                      void *move_arg, backup_numbers *numbers) {
  const char *suffix = chosen_backup_suffix();
  backup_call call(dir, file, numbers);
  call.base_offset = static_cast<size_t>(final_component(file) - file);
  call.base_length = component_length(file + call.base_offset);
  call.file_length = call.base_offset + call.base_length;
  size_t suffix_length = strlen(suffix);
  if (!reserve(call, call.file_length + std::max(suffix_length + 1, size_t{9}) + 1)) {
    errno = ENOMEM;
    return nullptr;
  }

  std::string tried;  // the number of the last numbered name found taken
  for (bool first_attempt = true;; first_attempt = false) {
    memcpy(call.buffer, file, call.file_length);
    bool checked = false;
    if (type == suffixed_backups) {
      strcpy(call.buffer + call.file_length, suffix);
    } else {
      scan_outcome outcome = numbers ? known_numbered_backups(call, first_attempt)
                                     : scan_numbered_backups(call, first_attempt);
      if (outcome == backup_no_memory) {
        errno = ENOMEM;
        return nullptr;
      }
      if (outcome == backup_is_new && type == follow_existing_backups) {
        strcpy(call.buffer + call.file_length, suffix);
        type = suffixed_backups;
      } else if (outcome == backup_is_new) {
        memcpy(call.buffer + call.file_length, ".~1~", 5);
      }
      // Numbered it is: a retry, whose scan counts only entries up to the
      // number tried, may not find that the numbered backups exist.
      if (type == follow_existing_backups)
        type = numbered_backups;
      checked = outcome != backup_same_length;
      if (!first_attempt && type != suffixed_backups) {
        std::string found = current_number(call);
        if (!count_past(call, tried)) {
          errno = ENOMEM;
          return nullptr;
        }
        checked = checked || current_number(call) != found;
      }
    }
    bool truncated = checked && cut_to_limit(call);

    if (!move)
      return call.release_name();

    int rename_dir = call.stream ? dirfd(call.stream.get()) : dir;
    const char *from = call.stream ? file + call.base_offset : file;
    const char *to = call.stream ? call.component() : call.buffer;
    if (backup_before_rename)
      backup_before_rename(rename_dir, to, backup_before_rename_arg);
    if (move(rename_dir, from, to, type == suffixed_backups, move_arg) == 0) {
      if (numbers)
        note_name_made(*numbers, dir, call.buffer);
      return call.release_name();
    }
    if (errno != EEXIST || truncated || type == suffixed_backups)
      return nullptr;
    // Someone else took the name between the scan and the rename.
    tried = current_number(call);
  }
}

}

char *make_backup_name(int dir, const char *file, backup_type type, bool rename,
                       backup_numbers *numbers) {
  return backup_name_for(dir, file, type, rename ? rename_into_backup : nullptr, nullptr,
                         numbers);
}

char *give_backup_name(int dir, const char *file, backup_type type, backup_move_fn move,
                       void *arg, backup_numbers *numbers) {
  return backup_name_for(dir, file, type, move, arg, numbers);
}

char *rename_to_backup(int dir, const char *file, backup_type type, backup_numbers *numbers) {
  return make_backup_name(dir, file, type, true, numbers);
}

char *backup_name_of(int dir, const char *file, backup_type type, backup_numbers *numbers) {
  char *name = make_backup_name(dir, file, type, false, numbers);
  if (!name)
    die_memory_exhausted();
  return name;
}

}
