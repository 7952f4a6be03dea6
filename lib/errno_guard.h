// Clean-up that must not disturb the errno about to be returned or reported.
#pragma once

#include <errno.h>

namespace kestrel {

// Saves errno when made and puts it back when the scope ends, whatever the
// calls in between did to it (the return value is computed first).
class errno_guard {
public:
  errno_guard() : saved_(errno) {}
  ~errno_guard() { errno = saved_; }
  errno_guard(const errno_guard &) = delete;
  errno_guard &operator=(const errno_guard &) = delete;

private:
  int saved_;
};

}
