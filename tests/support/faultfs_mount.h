// faultfs (tests/support/faultfs.c) mounted for one test: a FUSE file system
// over a backing directory that fails the reads, writes or closes it is told
// to, so that a program meets real I/O errors from the kernel. Needs root,
// /dev/fuse and a build with libfuse3; a test that cannot get its mount
// skips with the reason (FAULTFS_OR_SKIP).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace kestrel::testing {

// What the mount fails. Every file is otherwise passed through; O_TMPFILE
// is always refused with EOPNOTSUPP.
struct fault_plan {
  std::string read_error;             // reads of this file ("dir/name" below the root): EIO
  long long write_error_after = -1;   // each file opened for writing takes this many bytes,
                                      // then writes fail with EIO (-1: no limit)
  bool close_error = false;           // close(2) of a file opened for writing: EIO
  bool sync_error = false;            // fsync(2) and fdatasync(2) of any file: EIO
  bool dir_sync_error = false;        // fsync(2) of a directory: EIO
};

class faultfs_mount {
public:
  // Mounts faultfs with plan over a new, empty backing directory. Null with
  // *why_not set when that cannot be done here.
  static std::unique_ptr<faultfs_mount> make(const fault_plan &plan, std::string *why_not);

  // Unmounts, waits (a bounded time) for the file system's process to end,
  // and removes the backing directory. A process that does not end is
  // killed and the test fails.
  ~faultfs_mount();
  faultfs_mount(const faultfs_mount &) = delete;
  faultfs_mount &operator=(const faultfs_mount &) = delete;

  // The mount point, and a name below it.
  const std::string &path() const { return mount_point_; }
  std::string operator/(std::string_view name) const;

  // The backing directory: the same files with the same inode numbers,
  // reached without faults.
  const std::string &backing() const { return backing_; }

private:
  faultfs_mount() = default;
  temp_dir scratch_;
  std::string mount_point_;
  std::string backing_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
};

// The message a test skips with when faultfs cannot be mounted here; empty
// when it can as far as can be told (root, /dev/fuse, faultfs built).
std::string faultfs_unavailable();

// faultfs_mount::make; where the mount cannot be had, the running test is
// marked skipped with the reason and the result is null (FAULTFS_OR_SKIP
// then returns from the test).
std::unique_ptr<faultfs_mount> faultfs_or_skip(const fault_plan &plan);

}

// In a test body or a fixture's SetUp: declares name, faultfs mounted with
// plan, or skips the test with the reason, e.g. FAULTFS_OR_SKIP(fs, plan).
#define FAULTFS_OR_SKIP(name, plan)                                         \
  std::unique_ptr<::kestrel::testing::faultfs_mount> name =               \
      ::kestrel::testing::faultfs_or_skip(plan);                            \
  if (!name)                                                                \
  return
