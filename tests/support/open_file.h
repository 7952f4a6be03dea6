// Opening a file a test works on.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/unique_fd.h"

namespace kestrel::testing {

// name opened with flags and O_CLOEXEC (created with mode 0600 when flags
// say O_CREAT); a name that cannot be opened fails the test (non-fatally)
// and gives a descriptor that is not valid.
inline unique_fd open_file(const std::string &name, int flags = O_RDONLY) {
  unique_fd fd(open(name.c_str(), flags | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << name << ": " << strerror(errno);
  return fd;
}

}
