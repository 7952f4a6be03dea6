// The program under its other name, "[": the same evaluation, with a closing
// "]" as its last word, and --help and --version as the only lone words it
// answers itself.
#pragma once

#include "src/test/expression.h"

namespace kestrel {

// True when name, the last component of the name the program was started
// under, is "[".
inline bool is_bracket_name(const char *name) { return name[0] == '[' && name[1] == '\0'; }

// The whole run under the name "[". Exactly one word "--help" or "--version"
// prints the help text or the version banner and ends the process with
// status 0. Otherwise the last word must be exactly "]": without it the run
// ends through fail_syntax with "missing %s"; with it, the words before it
// are evaluated in run as evaluate_arguments evaluates them, and its result
// is returned. No words but "]" is false, as no words at all is for test.
int evaluate_bracket_arguments(evaluation &run, int argc, char **argv);

}
