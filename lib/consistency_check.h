// Consistency checks that stay on in every build, whatever NDEBUG says:
// going on after one has failed could leave the program working on the wrong
// file or directory. A failed check is reported by the system library's
// assertion routine, naming the unit where it was found, and ends in abort().
#pragma once

// <assert.h> declares the routine only in builds with assertions.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

// KESTREL_CHECK(unit, expr): when expr is false, reports the text of expr,
// the unit (a source path such as "lib/savewd.cc"), the line and the
// enclosing function, and aborts.
#define KESTREL_CHECK(unit, expr) \
  ((expr) ? void(0) : ::__assert_fail(#expr, unit, __LINE__, __func__))

// The same with the reported text given explicitly, for checks whose text is
// fixed independently of how the condition is spelt in C++.
#define KESTREL_CHECK_TEXT(unit, expr, text) \
  ((expr) ? void(0) : ::__assert_fail(text, unit, __LINE__, __func__))
