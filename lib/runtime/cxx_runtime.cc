// The pieces of the C++ runtime the programs provide themselves, so that no
// exception machinery is linked into them: the programs are built without
// exceptions and never throw, and the library's own exception support (the
// unwinder, the emergency pool it fills at start-up with a 72 KiB
// allocation, the type names it prints on termination) costs every start
// page faults and relocations for nothing.
//
// Linked into the programs only: the tests, which throw, keep the library's.
#include <stdlib.h>

#include <cstddef>
#include <new>

#include "lib/must_alloc.h"

// A request the allocator cannot meet ends the process the way a failed C
// allocation does, as the new handler the programs install would.
void *operator new(std::size_t size) { return kestrel::must_malloc(size != 0 ? size : 1); }
void *operator new[](std::size_t size) { return operator new(size); }

// So the new handler that start_program would install is not needed.
namespace kestrel {
void route_failed_allocations() {}
}

// What the library's inline code calls where it would throw. A size beyond
// what a container or string can hold is a request no memory can meet; the
// rest are faults of the caller, which end the process as an unhandled
// exception would.
namespace std {
[[noreturn]] void __throw_bad_alloc() { kestrel::die_memory_exhausted(); }
[[noreturn]] void __throw_bad_array_new_length() { kestrel::die_memory_exhausted(); }
[[noreturn]] void __throw_length_error(const char *) { kestrel::die_memory_exhausted(); }
[[noreturn]] void __throw_logic_error(const char *) { abort(); }
[[noreturn]] void __throw_out_of_range(const char *) { abort(); }
[[noreturn]] void __throw_out_of_range_fmt(const char *, ...) { abort(); }
[[noreturn]] void __throw_invalid_argument(const char *) { abort(); }
}
