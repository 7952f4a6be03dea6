// The start-up sequence both programs share.
#pragma once

namespace kestrel {

// Records argv0 and routes failed C++ allocations to die_memory_exhausted.
// The locale is not touched yet: it is set up from the environment on first
// need (defer_locale_setup and ensure_locale in lib/locale_setup.h); a
// program calls ensure_locale() right after this to have it at once. Each program then sets failure_status and registers its
// exit handler itself.
void start_program(const char *argv0);

// Makes failed C++ allocations end as failed C ones do; start_program calls
// it.
void route_failed_allocations();

}
