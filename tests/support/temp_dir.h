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

// The unprivileged identity that tests drop to: the user "nobody" and its
// group, looked up by name the first time they are needed (a system without
// that user ends the test program with a message saying so).
struct unprivileged_identity {
  uid_t uid;
  gid_t gid;
};
const unprivileged_identity &unprivileged_user();

// nobody_uid and nobody_gid stand for unprivileged_user().uid and .gid
// wherever a uid_t or gid_t is wanted.
struct nobody_uid_value {
  operator uid_t() const { return unprivileged_user().uid; }
};
struct nobody_gid_value {
  operator gid_t() const { return unprivileged_user().gid; }
};
inline constexpr nobody_uid_value nobody_uid{};
inline constexpr nobody_gid_value nobody_gid{};

}
