// The -o and -g arguments of install: a user or group name, or failing that
// a number; and the names recorded for user and group IDs. Names come from
// the system's databases, or from the passwd and group files of the system
// being built (--accounts-from), which packaging may name where the build
// machine has no such users.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// Reads text as a numeric user or group ID: decimal, octal after a leading
// 0, hexadecimal after "0x", with optional leading white space and "+".
// Accepted only when the whole text is such a number of at most 4294967295
// (which, being all ones, means "leave unchanged"); a minus sign, an empty
// text or trailing characters are refused. Stores the value and returns
// true, or returns false with *id unchanged. Prints nothing.
bool parse_numeric_id(const char *text, uint32_t *id);

// The users and groups of another system, as its passwd and group files
// list them: only the name and the ID of each line are kept (the third
// field of both), in the files' order.
struct account_files {
  struct account {
    std::string name;
    uint32_t id;
  };
  std::vector<account> users, groups;
};

// Reads dir/passwd and dir/group (name:password:ID:... lines) into files.
// Lines that are empty, comments ('#'), or hold no name or no decimal ID
// below 4294967295 are passed over, as the C library's own reader of such
// files passes them over. False after "cannot open %s" or "error reading
// %s" (the file).
bool read_account_files(const char *dir, account_files *files);

// Where a name is looked up, and what becomes of one found nowhere.
struct owner_lookup {
  const account_files *files = nullptr;  // null: the system's databases
  // Under --unprivileged a name is only recorded: one the system's
  // databases do not know is taken as given, after a warning.
  bool unknown_name_recorded = false;
};

// What -o or -g resolved to.
struct resolved_id {
  uint32_t id = UINT32_MAX;  // all ones: unchanged, or a name taken as given
  // The text itself, when it was taken as a name (found or taken as
  // given); null when it was a number.
  const char *name = nullptr;
};

// The user that text names: a user of that name, else parse_numeric_id,
// else (only when unknown_name_recorded and no files are given) the name
// as given, after "warning: user %s is not known here; recorded as given".
// Otherwise ends the program with status 1 after "invalid user %s". With
// the system's databases, the user database is closed again afterwards.
resolved_id resolve_owner(const char *text, const owner_lookup &lookup = {});

// The same for groups: "warning: group %s is not known here; recorded as
// given", "invalid group %s".
resolved_id resolve_group(const char *text, const owner_lookup &lookup = {});

// The name of user (or group) id, first of its kind in files, or in the
// system's database when files is null. False when it has none. Prints
// nothing.
bool user_name_of(uint32_t id, const account_files *files, std::string *name);
bool group_name_of(uint32_t id, const account_files *files, std::string *name);

}
