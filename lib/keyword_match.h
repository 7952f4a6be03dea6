// Matching a command-line argument against a table of accepted keywords.
//
// A keyword table is a null-terminated array of keyword strings. An optional
// parallel value array holds one value of value_size bytes per keyword, the
// value of keyword i at byte offset i * value_size. Keywords that share a
// value are synonyms and are listed next to each other. A null value array
// means that every keyword is distinct.
#pragma once

#include <stddef.h>

namespace kestrel {

// Called after a failed match has been reported; expected not to return.
using keyword_failure_function = void (*)();

// The usage exit of the programs, the failure exit to pass below: prints
// "Try '%s --help' for more information." with command_name on standard
// error and exits with status 1 (unless a test has put another exit in its
// place, lib/keyword_match_testing.h).
void keyword_usage_exit();

// Index of the keyword that argument names: a keyword equal to argument wins
// at once, even over earlier keywords it is a prefix of; otherwise a unique
// prefix match, or several prefix matches that all have the same value (the
// first is taken). -1 when nothing matches, -2 when the prefix matches
// keywords of different values (with a null value array: any two keywords).
ptrdiff_t match_keyword(const char *argument, const char *const *keywords, const void *values,
                        size_t value_size);

// Index of the keyword equal to argument, or -1.
ptrdiff_t match_keyword_exact(const char *argument, const char *const *keywords);

// Reports "invalid argument %s for %s" (problem -1) or "ambiguous argument %s
// for %s" (any other problem) with the argument and context quoted, without
// ending the process.
void complain_bad_keyword(const char *context, const char *argument, ptrdiff_t problem);

// Writes "Valid arguments are:" and the keywords to standard error, one line
// per value with its synonyms joined by ", ", each keyword quoted.
void list_valid_keywords(const char *const *keywords, const void *values, size_t value_size);

// Matches argument (by unique abbreviation when allow_abbreviations, else
// exactly) and returns the index. On a miss or an ambiguity it complains
// naming context, lists the valid keywords, calls failure_exit and, if that
// returns, gives -1.
ptrdiff_t match_keyword_or_fail(const char *context, const char *argument,
                                const char *const *keywords, const void *values,
                                size_t value_size, keyword_failure_function failure_exit,
                                bool allow_abbreviations);

// The first keyword whose value equals *value byte for byte, or null (always
// null with a null value array).
const char *keyword_of_value(const void *value, const char *const *keywords, const void *values,
                             size_t value_size);

}
