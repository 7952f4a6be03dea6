// One owner for a directory stream, in the manner of unique_fd.
#pragma once

#include <dirent.h>
#include <errno.h>

namespace kestrel {

// closedir(stream) for clean-up: errno is what it was before the call.
// Null streams are ignored.
inline void closedir_keep_errno(DIR *stream) {
  if (!stream)
    return;
  int saved_errno = errno;
  closedir(stream);
  errno = saved_errno;
}

// Move-only owner of a directory stream (and so of its descriptor); null
// when it owns none. The destructor closes what it owns and keeps errno.
class unique_dir {
public:
  unique_dir() = default;
  explicit unique_dir(DIR *stream) : stream_(stream) {}
  unique_dir(unique_dir &&other) noexcept : stream_(other.release()) {}
  unique_dir &operator=(unique_dir &&other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  unique_dir(const unique_dir &) = delete;
  unique_dir &operator=(const unique_dir &) = delete;
  ~unique_dir() { closedir_keep_errno(stream_); }

  DIR *get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }

  // Gives up ownership without closing.
  DIR *release() {
    DIR *stream = stream_;
    stream_ = nullptr;
    return stream;
  }

  // Closes what is owned (keeping errno) and takes stream.
  void reset(DIR *stream = nullptr) {
    closedir_keep_errno(stream_);
    stream_ = stream;
  }

private:
  DIR *stream_ = nullptr;
};

}
