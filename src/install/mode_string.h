// install's -m argument: an octal mode or chmod-style symbolic clauses such as
// "u+x" or "a=rX", compiled once and applied to any number of old modes.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace kestrel {

enum perm_kind : unsigned char {
  PERM_END = 0,          // ends the list
  PERM_PLAIN = 1,        // fixed bits
  PERM_EXEC_IF_ANY = 2,  // X: execute bits when a directory or already executable
  PERM_COPY_CLASS = 3,   // the bits of one class of the old mode (g=u)
};

// One compiled change. Modes here are the 12 bits 07777.
struct perm_change {
  char op;             // '+', '-' or '='
  perm_kind kind;
  mode_t who_mask;     // bits of the classes named before the operator; 0: none named
  mode_t perm_bits;    // the change's bits; for PERM_COPY_CLASS the class to copy
  mode_t named_bits;   // bits the change mentions: a directory's set-user-ID and
                       // set-group-ID bits outside them are left as they are
};

// Compiles text into an array of changes ended by a PERM_END record, in one
// allocation that the caller releases with free(). Returns null, printing
// nothing, when text is not a valid mode: empty, a character outside the
// grammar, a clause without operator, a value above 07777, octal digits after
// class letters or followed by anything but "," or the end, a copy letter not
// standing alone. Memory exhaustion ends the process.
perm_change *compile_mode_string(const char *text);

// Room the caller offers for the changes: capacity records at changes.
struct change_buffer {
  perm_change *changes = nullptr;
  size_t capacity = 0;
};

// As above, into buffer when the changes fit in it (the result is then
// buffer.changes, and only a result other than that is released); a mode
// of up to capacity - 1 clauses, a numeric mode among them when capacity is
// at least 2, allocates nothing.
perm_change *compile_mode_string(const char *text, const change_buffer &buffer);

// Applies changes to the permission bits of old_mode and returns the new 12
// bits. mask limits the clauses that name no class (as a file-creation mask
// would). When touched is given it receives the bits the changes set or
// cleared.
mode_t apply_mode_changes(mode_t old_mode, bool is_directory, mode_t mask,
                          const perm_change *changes, mode_t *touched);

}
