// A set-up that the tests of one test program share: made once, the first
// time a test asks for it, and removed when that process exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace kestrel::testing {

// The T that make gives, made on the first call and the same on every later
// one. It is destroyed at exit only by the process that made it: the
// children that run functions end with exit(), and must not remove what it
// holds (a scratch directory, say) from under the tests still to run.
template <class T, std::unique_ptr<T> (*make)()>
T &shared_setup() {
  static T *made = nullptr;
  static pid_t owner = 0;
  if (!made) {
    made = make().release();
    owner = getpid();
    atexit([] {
      if (getpid() == owner)
        delete made;
    });
  }
  return *made;
}

}
