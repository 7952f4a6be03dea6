// One owner for a file descriptor, from open to close. Every descriptor the
// programs open for their own use lives in one of these (or is closed with
// close_keep_errno on the one path that hands it elsewhere), so no clean-up
// path can leak it or disturb the errno that is about to be reported.
#pragma once

#include <errno.h>
#include <unistd.h>

namespace kestrel {

// close(fd) for clean-up: errno is what it was before the call, whatever
// close does. Negative descriptors are ignored.
inline void close_keep_errno(int fd) {
  if (fd < 0)
    return;
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
}

// Move-only owner of a descriptor; -1 when it owns none. The destructor
// closes what it owns and keeps errno.
class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { close_keep_errno(fd_); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes what is owned (keeping errno) and takes fd.
  void reset(int fd = -1) {
    close_keep_errno(fd_);
    fd_ = fd;
  }

  // Closes now and says how it went: 0, or -1 with close's errno. For the
  // paths where a failed close is itself a failure to report (a written
  // destination file).
  int close_checked() {
    int fd = release();
    return fd < 0 ? 0 : close(fd);
  }

private:
  int fd_ = -1;
};

}
