// Consistency checks that stay on in every build, whatever NDEBUG says:
// going on after one has failed could leave the program working on the wrong
// file or directory. A failed check is reported by the system library's
// assertion routine, naming the unit where it was found, and ends in abort().
#pragma once

// <assert.h> declares the routine only in builds with assertions.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;
