/*
 * Turns user and group arguments into IDs, and IDs back into names, from either the system's
 * databases or lists read from passwd and group files. Users and groups share one code path,
 * resolve and name_of, and an id_kind record supplies what differs between them. When lists are
 * used, read_account_files must have filled them before the first lookup, and the system's
 * databases are then not consulted at all.
 */
#include "src/install/owner_lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "lib/fd_above_stdio.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/unique_fd.h"
#include "lib/xstrtol.h"

namespace kestrel {

// IDs are handled as uint32_t throughout, with all ones as the special value; a wider type would
// be cut short on assignment.
static_assert(sizeof(uid_t) == sizeof(uint32_t) && sizeof(gid_t) == sizeof(uint32_t),
              "user and group IDs are 32-bit");

// The range test comes before the cast: 4294967296 would otherwise become 0, which is root.
bool parse_numeric_id(const char *text, uint32_t *id) {
  uintmax_t value;
  // The empty suffix list makes any text after the digits a failure.
  if (xstrtoumax(text, nullptr, 0, &value, "") != parse_ok || value > UINT32_MAX)
    return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

namespace {

// A field of the files' lines as an ID: decimal digits only, below all
// ones (which would mean "unchanged").
bool parse_account_id(std::string_view field, uint32_t *id) {
  // Ten digits make at most 9999999999, so the 64-bit sum below cannot overflow. A longer field is
  // refused even if its extra digits are leading zeros.
  if (field.empty() || field.size() > 10)
    return false;
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value >= UINT32_MAX)
    return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

void parse_accounts(std::string_view text, std::vector<account_files::account> *accounts) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline uses up the rest of the text; end + 1 would wrap to 0 there
    // and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t name_end = line.find(':');
    // An empty line has no colon, so it is passed over before line[0] is read.
    if (name_end == 0 || name_end == std::string_view::npos || line[0] == '#')
      continue;
    // In "daemon:x:1:1:" the colons at 6 and 8 put the ID's start at 9, and the next colon at 10
    // gives the field "1". Without that third colon the field runs to the end of the line.
    size_t id_start = line.find(':', name_end + 1);
    if (id_start == std::string_view::npos)
      continue;
    id_start++;
    size_t id_end = line.find(':', id_start);
    uint32_t id;
    if (parse_account_id(line.substr(id_start, id_end == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : id_end - id_start),
                         &id))
      accounts->push_back({std::string(line.substr(0, name_end)), id});
  }
}

bool read_accounts(const char *dir, const char *file,
                   std::vector<account_files::account> *accounts) {
  std::string path = dir;
  if (path.empty() || path.back() != '/')
    path += '/';
  path += file;
  unique_fd fd(open_above_stdio(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    report_error(0, errno, _("cannot open %s"), quote_name(path.c_str()));
    return false;
  }
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (n < 0) {
    report_error(0, errno, _("error reading %s"), quote_name(path.c_str()));
    return false;
  }
  // Parsed only once the whole file is in memory, since a line may straddle two reads.
  parse_accounts(text, accounts);
  return true;
}

// The first match wins when a name is listed twice.
const account_files::account *find_name(const std::vector<account_files::account> &accounts,
                                        std::string_view name) {
  for (const account_files::account &a : accounts)
    if (a.name == name)
      return &a;
  return nullptr;
}

const account_files::account *find_id(const std::vector<account_files::account> &accounts,
                                      uint32_t id) {
  for (const account_files::account &a : accounts)
    if (a.id == id)
      return &a;
  return nullptr;
}

// What the user and the group lookups differ in.
struct id_kind {
  std::vector<account_files::account> account_files::*accounts;
  bool (*system_lookup)(const char *name, uint32_t *id);  // opens the database
  void (*close_database)();
  bool (*system_name)(uint32_t id, std::string *name);
  const char *invalid_message;  // untranslated
  const char *unknown_warning;
};

// *id is left alone when the name is not found; resolve relies on this to keep its all-ones
// default.
bool system_user(const char *name, uint32_t *id) {
  const passwd *user = getpwnam(name);
  if (user)
    *id = user->pw_uid;
  return user;
}

bool system_group(const char *name, uint32_t *id) {
  const group *grp = getgrnam(name);
  if (grp)
    *id = grp->gr_gid;
  return grp;
}

// The name is copied out because the C library may reuse the record at its next lookup.
bool system_user_name(uint32_t id, std::string *name) {
  const passwd *user = getpwuid(id);
  if (user)
    *name = user->pw_name;
  return user;
}

bool system_group_name(uint32_t id, std::string *name) {
  const group *grp = getgrgid(id);
  if (grp)
    *name = grp->gr_name;
  return grp;
}

constexpr id_kind users = {&account_files::users, system_user, endpwent, system_user_name,
                           N_("invalid user %s"),
                           N_("warning: user %s is not known here; recorded as given")};
constexpr id_kind groups = {&account_files::groups, system_group, endgrent, system_group_name,
                            N_("invalid group %s"),
                            N_("warning: group %s is not known here; recorded as given")};

// A name is tried before a number, so a user called "1000" wins over the ID 1000. The result's
// name points to text itself, which must outlive it.
resolved_id resolve(const char *text, const owner_lookup &lookup, const id_kind &kind) {
  resolved_id result;
  if (lookup.files) {
    if (const account_files::account *a = find_name(lookup.files->*kind.accounts, text)) {
      result.id = a->id;
      result.name = text;
    } else if (!parse_numeric_id(text, &result.id)) {
      report_error(1, 0, _(kind.invalid_message), quote_for_message(text));
    }
    return result;
  }
  if (kind.system_lookup(text, &result.id)) {
    result.name = text;
  } else if (!parse_numeric_id(text, &result.id)) {
    if (!lookup.unknown_name_recorded)
      report_error(1, 0, _(kind.invalid_message), quote_for_message(text));
    // Both attempts left result.id at all ones, so the caller gets a name without a number.
    report_error(0, 0, _(kind.unknown_warning), quote_for_message(text));
    result.name = text;
  }
  // The database may have been opened to answer; nothing else reads it.
  kind.close_database();
  return result;
}

// An ID absent from the given files has no name, even if the system's database knows one. *name is
// unchanged when the result is false.
bool name_of(uint32_t id, const account_files *files, const id_kind &kind, std::string *name) {
  if (!files)
    return kind.system_name(id, name);
  const account_files::account *a = find_id(files->*kind.accounts, id);
  if (a)
    *name = a->name;
  return a;
}

}

bool read_account_files(const char *dir, account_files *files) {
  // If passwd cannot be read, group is not tried, so one error is printed.
  return read_accounts(dir, "passwd", &files->users) && read_accounts(dir, "group", &files->groups);
}

resolved_id resolve_owner(const char *text, const owner_lookup &lookup) {
  return resolve(text, lookup, users);
}

resolved_id resolve_group(const char *text, const owner_lookup &lookup) {
  return resolve(text, lookup, groups);
}

bool user_name_of(uint32_t id, const account_files *files, std::string *name) {
  return name_of(id, files, users, name);
}

bool group_name_of(uint32_t id, const account_files *files, std::string *name) {
  return name_of(id, files, groups, name);
}

}
