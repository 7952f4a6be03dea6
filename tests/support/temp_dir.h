// A scratch directory for one test, removed with everything in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kestrel::testing {

class temp_dir {
public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

  // Lets an unprivileged user work inside (owner uid:gid, mode 0755).
  void hand_to(uid_t uid, gid_t gid) const;

private:
  std::string path_;
};

// Writes contents to path, creating or truncating it with the given mode.
void write_file(const std::string &path, std::string_view contents, mode_t mode = 0644);
std::string read_file(const std::string &path);

bool running_as_root();

// The unprivileged identity that tests drop to.
inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

}
