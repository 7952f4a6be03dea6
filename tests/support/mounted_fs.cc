/*
 * Gives tests real file systems, either a tmpfs mounted directly or an image file formatted by
 * mkfs and mounted through a loop device. mounted_fs::make checks what it needs, then builds
 * everything in the object's own scratch directory, so a failure part way just drops the object.
 * mounted_ is set once a mount has succeeded, and the destructor unmounts only then. mount_or_skip
 * turns a null result into a skipped test.
 */
#include "tests/support/mounted_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace kestrel::testing {

namespace {

const char *type_name(fs_type type) {
  switch (type) {
  case fs_type::btrfs: return "btrfs";
  case fs_type::ext4: return "ext4";
  case fs_type::xfs: return "xfs";
  case fs_type::tmpfs: return "tmpfs";
  }
  return "?";
}

std::string mkfs_path(fs_type type) {
  for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string path = std::string(dir) + "mkfs." + type_name(type);
    if (access(path.c_str(), X_OK) == 0)
      return path;
  }
  // Empty means no such tool was found, which mount_unavailable turns into its message.
  return {};
}

std::string first_existing(std::initializer_list<const char *> paths) {
  for (const char *path : paths)
    if (access(path, X_OK) == 0)
      return path;
  return {};
}

// mkfs options that keep a small image quick to make and quiet.
std::vector<std::string> mkfs_args(fs_type type, const std::string &image,
                                   const std::vector<std::string> &options) {
  // The force option is -F for mkfs.ext4 and -f for the btrfs and xfs tools.
  std::vector<std::string> args = {"-q", type == fs_type::ext4 ? "-F" : "-f"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image);
  return args;
}

}

std::string mount_unavailable(fs_type type) {
  if (!running_as_root())
    return "mounting file systems needs root";
  // tmpfs needs neither a mkfs tool nor a loop device, so root is enough.
  if (type == fs_type::tmpfs)
    return {};
  if (mkfs_path(type).empty())
    return std::string("no mkfs.") + type_name(type) + " here";
  if (access("/dev/loop-control", F_OK) != 0 && access("/dev/loop0", F_OK) != 0)
    return "no loop devices here";
  return {};
}

std::unique_ptr<mounted_fs> mounted_fs::make(fs_type type, size_t size, std::string *why_not,
                                             const std::vector<std::string> &mkfs_options) {
  *why_not = mount_unavailable(type);
  if (!why_not->empty())
    return nullptr;
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<mounted_fs> fs(new mounted_fs);
  fs->mount_point_ = fs->scratch_ / "mnt";
  if (mkdir(fs->mount_point_.c_str(), 0755) != 0) {
    *why_not = std::string("mkdir: ") + strerror(errno);
    return nullptr;
  }
  if (type == fs_type::tmpfs) {
    std::string options = "size=" + std::to_string(size);
    if (mount("tmpfs", fs->mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      *why_not = std::string("cannot mount tmpfs: ") + strerror(errno);
      return nullptr;
    }
    fs->mounted_ = true;
    return fs;
  }

  std::string image = fs->scratch_ / "image";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // ftruncate sets the length without writing data, so the image starts sparse and takes up disk
  // space only as blocks are written.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    *why_not = std::string("cannot make the image: ") + strerror(errno);
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  close(fd);
  run_result made = run_program(mkfs_path(type), mkfs_args(type, image, mkfs_options));
  if (made.status != 0) {
    *why_not = std::string("mkfs.") + type_name(type) + " failed: " + made.err;
    return nullptr;
  }
  // The loop option is the mount program's work, not the system call's: it finds a free loop
  // device and attaches the image to it.
  std::string mount_program = first_existing({"/usr/bin/mount", "/bin/mount"});
  if (mount_program.empty()) {
    *why_not = "no mount program here";
    return nullptr;
  }
  // The loop device is attached with auto-clear, so unmounting detaches it.
  run_result mounted = run_program(
      mount_program, {"-t", type_name(type), "-o", "loop", image, fs->mount_point_});
  if (mounted.status != 0) {
    *why_not = "cannot loop-mount the image: " + mounted.err;
    return nullptr;
  }
  // From here on the destructor has a mount to undo. image_ is set on this path only, so it stays
  // empty for tmpfs.
  fs->mounted_ = true;
  fs->image_ = image;
  return fs;
}

std::unique_ptr<mounted_fs> mount_or_skip(fs_type type, size_t size,
                                          const std::vector<std::string> &mkfs_options) {
  std::string why_not;
  std::unique_ptr<mounted_fs> fs = mounted_fs::make(type, size, &why_not, mkfs_options);
  // GTEST_SKIP returns, which a function with a result cannot; a lambda
  // marks the test skipped all the same.
  if (!fs)
    [&] { GTEST_SKIP() << why_not; }();
  return fs;
}

// This body runs before scratch_ is destroyed, so the file system is off the mount point before
// the scratch directory is removed.
mounted_fs::~mounted_fs() {
  if (!mounted_)
    return;
  if (umount2(mount_point_.c_str(), 0) != 0) {
    // Something still uses it; detach lazily so the scratch files can go.
    int error = errno;
    // The message gives the first attempt's error, saved because this call may overwrite errno.
    if (umount2(mount_point_.c_str(), MNT_DETACH) != 0)
      ADD_FAILURE() << "cannot unmount " << mount_point_ << ": " << strerror(error);
  }
}

std::string mounted_fs::operator/(std::string_view name) const {
  return mount_point_ + "/" + std::string(name);
}

bool mounted_fs::remount_read_only() {
  // A remount acts on what is already at the mount point, so no source or type is passed.
  return mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

unsigned long long mounted_fs::free_bytes() const {
  struct statfs info;
  if (statfs(mount_point_.c_str(), &info) != 0)
    return 0;
  // f_bfree includes blocks reserved for root, unlike f_bavail. 256 free blocks of 4096 bytes give
  // 1048576. A result of 0 can mean a full file system or a failed statfs.
  return static_cast<unsigned long long>(info.f_bfree) * info.f_bsize;
}

}
