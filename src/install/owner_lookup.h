// The -o and -g arguments of install: a user or group name, or failing that
// a number.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace kestrel {

// Reads text as a numeric user or group ID: decimal, octal after a leading
// 0, hexadecimal after "0x", with optional leading white space and "+".
// Accepted only when the whole text is such a number of at most 4294967295
// (which, being all ones, means "leave unchanged"); a minus sign, an empty
// text or trailing characters are refused. Stores the value and returns
// true, or returns false with *id unchanged. Prints nothing.
bool parse_numeric_id(const char *text, uint32_t *id);

// The user ID that text names: a user of that name in the user database,
// else parse_numeric_id. When it is neither, ends the program with status 1
// after "invalid user %s".
uid_t resolve_owner(const char *text);

// The same for groups: the group database, else a number, else "invalid
// group %s" and status 1.
gid_t resolve_group(const char *text);

}
