// The user and group IDs that chown and its relatives read as "leave it as
// it is", and that the settings use for "none asked for".
#pragma once

#include <sys/types.h>

namespace kestrel {

inline constexpr uid_t no_owner = static_cast<uid_t>(-1);
inline constexpr gid_t no_group = static_cast<gid_t>(-1);

}
