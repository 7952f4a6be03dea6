// Small real file systems mounted for one test: loop-mounted images (btrfs,
// ext4, xfs) and tmpfs, so that cloning, holes, a full disk and a read-only
// mount are what the kernel really does. Needs root; a test that cannot get
// its mount skips with the reason (MOUNT_OR_SKIP).
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrel::testing {

enum class fs_type { btrfs, ext4, xfs, tmpfs };

class mounted_fs {
public:
  // Makes and mounts a file system of type: for an image type, an image of
  // size bytes in a scratch directory, formatted with the type's mkfs and
  // mounted through a loop device; for tmpfs, a mount limited to size bytes.
  // Null with *why_not set when that cannot be done here (not root, no mkfs
  // tool, no loop device, the mount refused). mkfs_options are added to the
  // mkfs command line before the image name.
  static std::unique_ptr<mounted_fs> make(fs_type type, size_t size, std::string *why_not,
                                          const std::vector<std::string> &mkfs_options = {});

  // Unmounts (which detaches the loop device) and removes the image.
  ~mounted_fs();
  mounted_fs(const mounted_fs &) = delete;
  mounted_fs &operator=(const mounted_fs &) = delete;

  // The mount point.
  const std::string &path() const { return mount_point_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

  // Remounts read-only (writes then fail with EROFS). False on failure.
  bool remount_read_only();

  // Free space as statfs reports it, in bytes available to root.
  unsigned long long free_bytes() const;

  // The image file behind a loop mount (empty for tmpfs), for tests that
  // damage the file system underneath.
  const std::string &image() const { return image_; }

private:
  mounted_fs() = default;
  temp_dir scratch_;
  std::string mount_point_;
  std::string image_;
  bool mounted_ = false;
};

// The message a test skips with when it cannot mount type; empty when the
// mount would be possible as far as can be told (root, the mkfs tool).
std::string mount_unavailable(fs_type type);

// mounted_fs::make; where the mount cannot be had, the running test is
// marked skipped with the reason and the result is null (MOUNT_OR_SKIP
// then returns from the test).
std::unique_ptr<mounted_fs> mount_or_skip(fs_type type, size_t size,
                                          const std::vector<std::string> &mkfs_options = {});

}

// In a test body or a fixture's SetUp: declares name, a file system mounted
// as mount_or_skip's arguments say, or skips the test with the reason, e.g.
// MOUNT_OR_SKIP(fs, fs_type::tmpfs, 1 << 20).
#define MOUNT_OR_SKIP(name, ...)                                            \
  std::unique_ptr<::kestrel::testing::mounted_fs> name =                  \
      ::kestrel::testing::mount_or_skip(__VA_ARGS__);                       \
  if (!name)                                                                \
  return
