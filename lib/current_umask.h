// The process's file creation mask.
#pragma once

#include <sys/types.h>

namespace kestrel {

// The process umask, read once (by setting it to 0 and back) and cached:
// reading the mask means changing it, so it is read only once.
mode_t current_umask();

}
