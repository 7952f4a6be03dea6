// The start-up sequence both programs share.
#pragma once

namespace kestrel {

// Records argv0, routes failed C++ allocations to die_memory_exhausted, takes
// the locale from the environment and binds the message catalogue. Each program then sets failure_status and registers its exit
// handler itself.
void start_program(const char *argv0);

}
