// Test seam of keyword_match: the exit behind keyword_usage_exit, so that a
// test can see what a failed match printed and what its caller does when the
// exit returns.
#pragma once

#include "lib/keyword_match.h"

namespace kestrel {

// Called by keyword_usage_exit. It starts out pointing at the programs'
// usage exit: "Try '%s --help' for more information." with command_name on
// standard error, then status 1.
extern keyword_failure_function keyword_failure_exit;

}
