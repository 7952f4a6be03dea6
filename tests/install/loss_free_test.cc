// Installing over an existing file never loses it: whatever fails on the
// way (a full disk, an I/O error, a failed close, no descriptors or memory
// left, a source that is no file, a file system gone read-only, the program
// killed), the destination's name holds either its old file, untouched, or
// the complete new one, and nothing else is left in its directory. The
// faults are real: small tmpfs mounts, faultfs (a FUSE file system that
// fails chosen calls), resource limits and signals.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/install/install_test_support.h"
#include "tests/support/fault_preload.h"
#include "tests/support/faultfs_mount.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/replace_all.h"

namespace kestrel {
namespace {

using testing::entries_of;
using testing::fault_plan;
using testing::faultfs_mount;
using testing::fs_type;
using testing::mounted_fs;
using testing::read_file;
using testing::replace_all;
using testing::run_install;
using testing::run_options;
using testing::run_result;
using testing::status_of;
using testing::temp_dir;
using testing::write_file;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Every case runs with and without a backup of the old file.
const std::vector<std::vector<std::string>> backup_choices = {{}, {"-b"}};

std::string with_options(const std::vector<std::string> &backup) {
  return backup.empty() ? "no backup" : "with " + backup[0];
}

std::vector<std::string> args_of(const std::vector<std::string> &backup,
                                 std::vector<std::string> rest) {
  std::vector<std::string> args = backup;
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Every run is bounded: a hung program is killed and the test fails.
run_options bounded(run_options options = {}) {
  options.time_limit = std::chrono::seconds(20);
  return options;
}

// Bytes of a file that no shifted or partial copy of another such file
// matches: each 8-byte word is a function of its index and the seed.
std::string pattern_bytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed * 0x9e3779b97f4a7c15u + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    state += 0x9e3779b97f4a7c15u;
    uint64_t word = (state ^ (state >> 31)) * 0xbf58476d1ce4e5b9u;
    memcpy(&bytes[i], &word, 8);
  }
  return bytes;
}

// The old file at a destination, as a failed run must leave it: the same
// inode with the same bytes, mode, owner and modification time, and the
// same names in its directory (no backup, temporary or private directory
// left behind). dir is where the test looks, which may be a faultfs mount's
// backing directory.
class old_file {
public:
  old_file(std::string dir, std::string name, std::string bytes)
      : dir_(std::move(dir)), path_(dir_ + "/" + name), bytes_(std::move(bytes)) {
    put_back();
  }

  // (Re)creates the old file, a new inode, and takes its picture.
  void put_back() {
    unlink(path_.c_str());
    write_file(path_, bytes_, 0640);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    if (utimensat(AT_FDCWD, path_.c_str(), times, 0) != 0)
      ADD_FAILURE() << "utimensat " << path_ << ": " << strerror(errno);
    if (lstat(path_.c_str(), &status_) != 0)
      ADD_FAILURE() << "lstat " << path_ << ": " << strerror(errno);
    names_ = entries_of(dir_);
  }

  const std::string &bytes() const { return bytes_; }
  const std::string &path() const { return path_; }
  const std::string &dir() const { return dir_; }
  ino_t inode() const { return status_.st_ino; }

  // Whether the file at path is this one, untouched; says what differs.
  ::testing::AssertionResult is_at(const std::string &path) const {
    struct stat now;
    if (lstat(path.c_str(), &now) != 0)
      return ::testing::AssertionFailure() << path << " is missing: " << strerror(errno);
    if (now.st_dev != status_.st_dev || now.st_ino != status_.st_ino)
      return ::testing::AssertionFailure() << path << " is another file (inode " << now.st_ino
                                           << ", was " << status_.st_ino << ")";
    if (now.st_mode != status_.st_mode || now.st_uid != status_.st_uid ||
        now.st_gid != status_.st_gid)
      return ::testing::AssertionFailure() << path << " has mode " << std::oct << now.st_mode
                                           << " owner " << std::dec << now.st_uid << ":"
                                           << now.st_gid << ", was " << std::oct
                                           << status_.st_mode << std::dec << " "
                                           << status_.st_uid << ":" << status_.st_gid;
    if (now.st_mtim.tv_sec != status_.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != status_.st_mtim.tv_nsec)
      return ::testing::AssertionFailure() << path << " has another modification time";
    std::string contents = read_file(path);
    if (contents != bytes_)
      return ::testing::AssertionFailure() << path << " holds " << contents.size()
                                           << " other bytes (had " << bytes_.size() << ")";
    return ::testing::AssertionSuccess();
  }

  // Whether the destination and its directory are exactly as they were.
  ::testing::AssertionResult kept() const {
    ::testing::AssertionResult same = is_at(path_);
    if (!same)
      return same;
    std::vector<std::string> now = entries_of(dir_);
    if (now != names_) {
      std::string listing;
      for (const std::string &name : now)
        listing += " " + name;
      return ::testing::AssertionFailure() << "the directory now holds:" << listing;
    }
    return ::testing::AssertionSuccess();
  }

private:
  std::string dir_;
  std::string path_;
  std::string bytes_;
  struct stat status_ = {};
  std::vector<std::string> names_;
};

void expect_failure(const run_result &r, const std::string &message) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, message);
}

// A full disk: the new file does not fit beside the old one.
TEST(LossFree, FullDiskKeepsTheOldFile) {
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, MiB);
  temp_dir dir;
  write_file(dir / "src", pattern_bytes(3 * MiB, 1));
  old_file old(fs->path(), "dest", pattern_bytes(64 * KiB, 2));
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    run_result r = run_install(args_of(backup, {dir / "src", *fs / "dest"}), bounded());
    expect_failure(r, "install: error writing '" + *fs / "dest" +
                          "': No space left on device\n");
    EXPECT_TRUE(old.kept());
  }
}

// Reading the source fails (EIO), where the destination is on the same
// faultfs mount (in-kernel copies) and where it is on another file system.
TEST(LossFree, UnreadableSourceKeepsTheOldFile) {
  fault_plan plan;
  plan.read_error = "src";
  FAULTFS_OR_SKIP(fs, plan);
  MOUNT_OR_SKIP(other, fs_type::tmpfs, 4 * MiB);
  write_file(fs->backing() + "/src", pattern_bytes(200 * KiB, 3));
  std::string source = *fs / "src";
  struct {
    const char *where;
    std::string dest_dir;    // as the program is given it
    std::string looked_at;   // where the test looks at it
    std::string message;
  } cases[] = {
      {"the same mount", fs->path(), fs->backing(),
       "install: error copying '" + source + "' to '" + *fs / "dest" +
           "': Input/output error\n"},
      {"another file system", other->path(), other->path(),
       "install: error reading '" + source + "': Input/output error\n"},
  };
  for (const auto &c : cases) {
    old_file old(c.looked_at, "dest", pattern_bytes(10 * KiB, 4));
    for (const auto &backup : backup_choices) {
      SCOPED_TRACE(std::string(c.where) + ", " + with_options(backup));
      run_result r = run_install(args_of(backup, {source, c.dest_dir + "/dest"}), bounded());
      expect_failure(r, c.message);
      EXPECT_TRUE(old.kept());
    }
  }
}

// Writing the destination fails (EIO) at once or part of the way.
TEST(LossFree, WriteErrorKeepsTheOldFile) {
  temp_dir dir;
  write_file(dir / "src", pattern_bytes(300 * KiB, 5));
  for (long long after : {0LL, 70000LL}) {
    fault_plan plan;
    plan.write_error_after = after;
    FAULTFS_OR_SKIP(fs, plan);
    old_file old(fs->backing(), "dest", pattern_bytes(20 * KiB, 6));
    for (const auto &backup : backup_choices) {
      SCOPED_TRACE("after " + std::to_string(after) + " bytes, " + with_options(backup));
      run_result r = run_install(args_of(backup, {dir / "src", *fs / "dest"}), bounded());
      expect_failure(r, "install: error writing '" + *fs / "dest" + "': Input/output error\n");
      EXPECT_TRUE(old.kept());
    }
  }
}

// A file system that fails as plan says at the end of the copy: install
// with extra options before the operands, with and without a backup, must
// report message (the destination's name follows "install: " and message
// ends it) and keep the old file. Then a run without extra options over a
// new name, which must succeed or not as plain_succeeds says.
void expect_kept_on_faultfs(const fault_plan &plan, const std::vector<std::string> &extra,
                            const std::string &message, bool plain_succeeds) {
  FAULTFS_OR_SKIP(fs, plan);
  temp_dir dir;
  write_file(dir / "src", pattern_bytes(50 * KiB, 7));
  old_file old(fs->backing(), "dest", pattern_bytes(5 * KiB, 8));
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    std::vector<std::string> args = extra;
    for (const std::string &a : args_of(backup, {dir / "src", *fs / "dest"}))
      args.push_back(a);
    run_result r = run_install(args, bounded());
    expect_failure(r, "install: " + message + " '" + *fs / "dest" + "': Input/output error\n");
    EXPECT_TRUE(old.kept());
  }
  run_result r = run_install({dir / "src", *fs / "new"}, bounded());
  EXPECT_EQ(r.status == 0, plain_succeeds) << r.err;
}

// close(2) of the new file fails: its data may never have reached the disk,
// so it is reported and the old file stays.
TEST(LossFree, FailedCloseIsReportedAndKeepsTheOldFile) {
  fault_plan plan;
  plan.close_error = true;
  expect_kept_on_faultfs(plan, {}, "failed to close", false);
}

// Standard output on a file whose close(2) fails: at exit it is closed
// whether or not the run printed anything, and the failure is reported, as
// the lines printed may be lost.
TEST(LossFree, FailedCloseOfStandardOutputIsReported) {
  fault_plan plan;
  plan.close_error = true;
  FAULTFS_OR_SKIP(fs, plan);
  temp_dir dir;
  write_file(dir / "src", "data\n");
  write_file(fs->backing() + "/out", "");
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    run_options options = bounded();
    options.stdout_path = *fs / "out";
    std::vector<std::string> args = {dir / "src", dir / "dest"};
    if (verbose)
      args.insert(args.begin(), "-v");
    run_result r = run_install(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: write error: Input/output error\n");
    EXPECT_EQ(read_file(dir / "dest"), "data\n");
    ASSERT_EQ(unlink((dir / "dest").c_str()), 0);
  }
}

// A file system that cannot put the data on stable storage (a write-back
// failing after the program would have exited): under --sync that is
// reported before the new file takes the name, and the old file stays;
// without --sync nothing asks, and the install goes through.
TEST(LossFree, FailedSyncIsReportedAndKeepsTheOldFile) {
  fault_plan plan;
  plan.sync_error = true;
  expect_kept_on_faultfs(plan, {"--sync"}, "error writing", true);
}

// The directory entry cannot be put on stable storage once the new file has
// its name: under --sync that is no write error of the file, which is in
// place (and its backup made); the message says so, and the run fails. The
// directory synced is the one the file went into, in every form.
TEST(LossFree, FailedDirectorySyncSaysTheFileIsInPlace) {
  fault_plan plan;
  plan.dir_sync_error = true;
  FAULTFS_OR_SKIP(fs, plan);
  temp_dir dir;
  std::string new_bytes = pattern_bytes(20 * KiB, 11);
  write_file(dir / "src", new_bytes);
  ASSERT_EQ(mkdir((fs->backing() + "/sub").c_str(), 0755), 0);
  struct sync_case {
    const char *why;
    std::vector<std::string> args;
    std::string dest;  // below the mount
  } cases[] = {
      {"form 1", {"--sync", dir / "src", *fs / "dest"}, "dest"},
      {"form 1 with a backup", {"--sync", "-b", dir / "src", *fs / "dest"}, "dest"},
      {"form 1 in a subdirectory", {"--sync", dir / "src", *fs / "sub/dest"}, "sub/dest"},
      {"form 3", {"--sync", "-t", *fs / "sub", dir / "src"}, "sub/src"},
  };
  for (const sync_case &c : cases) {
    SCOPED_TRACE(c.why);
    old_file old(fs->backing(), c.dest, pattern_bytes(4 * KiB, 12));
    run_result r = run_install(c.args, bounded());
    std::string named = c.args.back() == dir / "src" ? *fs / "sub/src" : c.args.back();
    expect_failure(r, "install: installed '" + named +
                          "', but its directory entry may not be on stable storage: "
                          "Input/output error\n");
    EXPECT_EQ(read_file(fs->backing() + "/" + c.dest), new_bytes);
    if (c.args[1] == "-b") {
      EXPECT_TRUE(old.is_at(fs->backing() + "/" + c.dest + "~"));
    }
  }
  // Without --sync nothing syncs the directory.
  run_result r = run_install({dir / "src", *fs / "plain"}, bounded());
  EXPECT_EQ(r.status, 0) << r.err;
}

// A build under the sanitizers: their runtime reserves memory beyond any
// small limit, and needs descriptors of its own for its checks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

// Few descriptors allowed (ulimit -n): from the fewest the program starts
// with up to enough, each run fails on the way and keeps the old file, or
// installs the whole new one.
TEST(LossFree, TooFewDescriptorsKeepTheOldFile) {
  if (sanitized_build)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own for its checks";
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, 4 * MiB);
  temp_dir dir;
  std::string new_bytes = pattern_bytes(100 * KiB, 9);
  write_file(dir / "src", new_bytes);
  std::string dest = *fs / "dest";
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    old_file old(fs->path(), "dest", pattern_bytes(4 * KiB, 10));
    bool installed = false;
    bool started = false;
    // Three descriptors are the standard streams, others may come from the
    // test's own parent, and the loader needs one more.
    for (rlim_t limit = 4; limit <= 32 && !installed; limit++) {
      SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
      old.put_back();
      run_options options = bounded();
      options.limits = {{RLIMIT_NOFILE, limit}};
      run_result r = run_install(args_of(backup, {dir / "src", dest}), options);
      if (r.status == 127 && !started) {
        // The loader could not open the libraries, and said so.
        EXPECT_NE(r.err, "");
        EXPECT_TRUE(old.kept());
        continue;
      }
      if (r.status == 0) {
        installed = true;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(dest), new_bytes);
        break;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      if (!started) {
        // With one descriptor for the program, the destination's directory
        // takes it: it is opened first, so that nothing looks the way there
        // up again.
        EXPECT_EQ(r.err, "install: cannot open '" + (dir / "src") +
                             "' for reading: Too many open files\n");
      }
      started = true;
      std::string tail = ": Too many open files\n";
      EXPECT_TRUE(r.err.size() > tail.size() && r.err.rfind("install: ", 0) == 0 &&
                  r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0 &&
                  r.err.find('\n') == r.err.size() - 1)
          << r.err;
      EXPECT_TRUE(old.kept());
    }
    EXPECT_TRUE(installed) << "no limit up to 32 descriptors was enough";
  }
}

// A socket is no file to copy: refused, and the old file stays.
TEST(LossFree, SocketSourceKeepsTheOldFile) {
  temp_dir dir;
  std::string socket_name = dir / "sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << strerror(errno);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_name.c_str(), socket_name.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
      << strerror(errno);
  temp_dir dest_dir;
  old_file old(dest_dir.path(), "dest", "old contents\n");
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    run_result r = run_install(args_of(backup, {socket_name, old.path()}), bounded());
    expect_failure(r, "install: cannot open '" + socket_name +
                          "' for reading: No such device or address\n");
    EXPECT_TRUE(old.kept());
  }
  close(fd);
}

// A run of install in a thread of the test, so that the test can act while
// the program waits on a FIFO source. The process id is known once the
// child is forked; the result once it has ended (the run's own time limit
// bounds the wait).
class background_install {
public:
  background_install(std::vector<std::string> args, std::string fifo)
      : fifo_(std::move(fifo)) {
    thread_ = std::thread([this, args = std::move(args)] {
      run_options options = bounded();
      options.started = [this](pid_t pid) { pid_ = pid; };
      result_ = run_install(args, options);
      done_ = true;
    });
  }

  // A program still waiting for its source is let go first, so that the
  // wait is short even when the test gave up half-way.
  ~background_install() {
    if (!released_)
      open_writer(std::chrono::seconds(1));
    if (writer_ >= 0)
      close(writer_);
    if (thread_.joinable())
      thread_.join();
  }

  pid_t pid() const { return pid_; }

  // Opens the FIFO for writing, which lets the program's open of its source
  // return; false when the program has not opened it within limit.
  bool open_writer(std::chrono::steady_clock::duration limit) {
    released_ = true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while ((writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (errno != ENXIO || done_ || std::chrono::steady_clock::now() >= deadline)
        return false;
      pause_a_little();
    }
    // Written in blocking mode from here on.
    fcntl(writer_, F_SETFL, 0);
    return true;
  }

  bool write_source(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(writer_, bytes.data(), bytes.size());
      if (n <= 0)
        return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void end_source() {
    close(writer_);
    writer_ = -1;
  }

  run_result wait() {
    thread_.join();
    return result_;
  }

  static void pause_a_little() {
    struct timespec step = {0, 2 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }

private:
  std::string fifo_;
  std::thread thread_;
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> done_{false};
  bool released_ = false;
  int writer_ = -1;
  run_result result_;
};

// Whether process pid, running the installed program, sits blocked in the
// open of a file (as its source FIFO keeps it until a writer comes).
bool waits_in_open(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  char exe[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n < 0)
    return false;
  exe[n] = '\0';
  if (std::string(exe) != testing::bin_path("install"))
    return false;
  std::string call = read_file(proc + "/syscall");
  return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
}

// The source goes, or another file takes its name, while its data is being
// read: the program installs what it read, in full, and leaves no other name.
TEST(LossFree, SourceRemovedOrReplacedDuringTheRun) {
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, 8 * MiB);
  std::string stream = pattern_bytes(512 * KiB, 11);
  for (bool replaced : {false, true}) {
    for (const auto &backup : backup_choices) {
      SCOPED_TRACE(std::string(replaced ? "replaced, " : "removed, ") + with_options(backup));
      temp_dir dir;
      std::string fifo = dir / "fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
      old_file old(fs->path(), "dest", pattern_bytes(8 * KiB, 12));
      background_install run(args_of(backup, {fifo, old.path()}), fifo);
      ASSERT_TRUE(run.open_writer(std::chrono::seconds(10))) << "the program never opened "
                                                             << fifo;
      ASSERT_TRUE(run.write_source(std::string_view(stream).substr(0, stream.size() / 2)));
      if (replaced) {
        write_file(dir / "other", "another file\n");
        ASSERT_EQ(rename((dir / "other").c_str(), fifo.c_str()), 0) << strerror(errno);
      } else {
        ASSERT_EQ(unlink(fifo.c_str()), 0) << strerror(errno);
      }
      ASSERT_TRUE(run.write_source(std::string_view(stream).substr(stream.size() / 2)));
      run.end_source();
      run_result r = run.wait();
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_TRUE(read_file(old.path()) == stream) << "not the whole stream";
      std::vector<std::string> expected = {"dest"};
      if (!backup.empty()) {
        expected.push_back("dest~");
        EXPECT_TRUE(old.is_at(old.path() + "~"));
      }
      EXPECT_EQ(entries_of(fs->path()), expected);
      unlink((old.path() + "~").c_str());
    }
  }
}

// The ways of building the new file: unnamed, or named in a private
// directory (-s gives it a name for the strip program), each also where
// the file system refuses exchanges; the unnamed one also in a directory
// that others may write, where a backup is made from a private directory.
struct staging_way {
  const char *name;
  bool named;
  bool without_exchanges;
  bool shared_dir;
};
const staging_way staging_ways[] = {{"unnamed", false, false, false},
                                    {"named", true, false, false},
                                    {"unnamed, no exchanges", false, true, false},
                                    {"named, no exchanges", true, true, false},
                                    {"unnamed, shared directory", false, false, true},
                                    {"unnamed, shared, no exchanges", false, true, true}};

// A backup choice, the earlier backup there before the run, and the name
// the run gives the old file.
struct backup_way {
  std::vector<std::string> options;
  std::string earlier;
  std::string made;
};
const backup_way backup_ways[] = {{{}, "", ""},
                                  {{"-b"}, "dest~", "dest~"},
                                  {{"--backup=numbered"}, "dest.~1~", "dest.~2~"}};

// Runs install over dir/dest with the placement calls failed as the
// preloaded library's variables say (fault_preload.c).
class PlacementFaults : public ::testing::Test {
protected:
  void SetUp() override {
    FAULT_PRELOAD_OR_SKIP();
    write_file(sources / "src", new_bytes);
    write_file(sources / "strip", "#!/bin/sh\nexit 0\n", 0755);
  }

  run_result run(const staging_way &way, const backup_way &backup, const std::string &dir,
                 std::vector<std::string> variables) {
    if (way.shared_dir && chmod(dir.c_str(), 0777) != 0)
      ADD_FAILURE() << "chmod " << dir << ": " << strerror(errno);
    if (way.without_exchanges)
      variables.push_back("KESTREL_REFUSE_EXCHANGE=1");
    run_options options = testing::with_fault_preload(bounded(), variables);
    std::vector<std::string> args;
    if (way.named)
      args = {"-s", "--strip-program=" + sources / "strip"};
    args.insert(args.end(), backup.options.begin(), backup.options.end());
    args.push_back(sources / "src");
    args.push_back(dir + "/dest");
    return run_install(args, options);
  }

  temp_dir sources;
  const std::string new_bytes = pattern_bytes(40 * KiB, 30);
};

// Each call that puts the file in place fails in turn: the destination,
// the earlier backup and the whole directory stay exactly as they were.
TEST_F(PlacementFaults, EveryFailureKeepsTheFileAndItsBackups) {
  struct fault {
    const char *what;
    const char *variable;  // "@" stands for the backup's name, "DIR" for the directory
    const char *message;
    bool unnamed_only;     // a call only the unnamed file makes
    bool backup_only;      // a call only a backup makes
  };
  const fault faults[] = {
      {"close", "KESTREL_FAIL_CLOSE_UNDER=DIR", "failed to close", false, false},
      {"link", "KESTREL_FAIL_LINK_UNNAMED=1", "cannot create regular file", true, false},
      {"rename to the name", "KESTREL_FAIL_RENAME_TO=dest", "cannot create regular file", false,
       false},
      {"rename to the backup name", "KESTREL_FAIL_RENAME_TO=@", "cannot backup", false, true},
  };
  for (const staging_way &way : staging_ways) {
    for (const backup_way &backup : backup_ways) {
      for (const fault &f : faults) {
        if ((f.unnamed_only && way.named) || (f.backup_only && backup.made.empty()))
          continue;
        SCOPED_TRACE(std::string(way.name) + ", " + f.what + ", " + with_options(backup.options));
        temp_dir dir;
        if (!backup.earlier.empty())
          write_file(dir / backup.earlier, "earlier backup\n", 0600);
        old_file old(dir.path(), "dest", pattern_bytes(6 * KiB, 31));
        struct stat earlier_before = {};
        if (!backup.earlier.empty())
          earlier_before = status_of(dir / backup.earlier);
        std::string variable = f.variable;
        replace_all(variable, "DIR", dir.path());
        replace_all(variable, "@", backup.made);
        run_result r = run(way, backup, dir.path(), {variable});
        expect_failure(r, "install: " + std::string(f.message) + " '" + dir / "dest" +
                              "': Input/output error\n");
        EXPECT_TRUE(old.kept());
        if (!backup.earlier.empty()) {
          EXPECT_EQ(read_file(dir / backup.earlier), "earlier backup\n");
          EXPECT_EQ(status_of(dir / backup.earlier).st_ino, earlier_before.st_ino);
        }
      }
    }
  }
}

// Without a fault the same runs install the new file and give the old one
// its backup name, by every way: the library itself changes nothing.
TEST_F(PlacementFaults, WithoutAFaultTheOldFileBecomesTheBackup) {
  for (const staging_way &way : staging_ways) {
    for (const backup_way &backup : backup_ways) {
      SCOPED_TRACE(std::string(way.name) + ", " + with_options(backup.options));
      temp_dir dir;
      if (!backup.earlier.empty())
        write_file(dir / backup.earlier, "earlier backup\n", 0600);
      old_file old(dir.path(), "dest", pattern_bytes(6 * KiB, 32));
      run_result r = run(way, backup, dir.path(), {});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_TRUE(read_file(dir / "dest") == new_bytes);
      std::vector<std::string> expected = {"dest"};
      if (!backup.made.empty()) {
        EXPECT_TRUE(old.is_at(dir / backup.made));
        expected.push_back(backup.made);
      }
      if (!backup.earlier.empty() && backup.earlier != backup.made) {
        EXPECT_EQ(read_file(dir / backup.earlier), "earlier backup\n");
        expected.push_back(backup.earlier);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(entries_of(dir.path()), expected);
    }
  }
}

constexpr bool memory_limits_work = !sanitized_build;

// Memory runs out (a limit on the data segment) while a pipe is copied:
// from the least memory the program starts with up to enough, each run says
// "memory exhausted" and keeps the old file, or installs the whole stream.
TEST(LossFree, MemoryExhaustionKeepsTheOldFile) {
  if (!memory_limits_work)
    GTEST_SKIP() << "the sanitizers' reservations do not fit under a memory limit";
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, 8 * MiB);
  std::string stream = pattern_bytes(MiB, 13);
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    old_file old(fs->path(), "dest", pattern_bytes(4 * KiB, 14));
    int exhausted = 0;
    bool installed = false;
    for (rlim_t limit = 64 * KiB; limit <= 4 * MiB && !installed; limit += 16 * KiB) {
      SCOPED_TRACE("data limit " + std::to_string(limit / KiB) + " KiB");
      old.put_back();
      run_options options = bounded();
      options.limits = {{RLIMIT_DATA, limit}};
      options.stdin_data = stream;
      run_result r = run_install(args_of(backup, {"/dev/stdin", old.path()}), options);
      if (r.status == 127) {
        // The dynamic loader could not start the program at all, and said so
        // (the program itself ends with 1 on every failure).
        EXPECT_NE(r.err, "");
        EXPECT_TRUE(old.kept());
        continue;
      }
      if (r.status == 0) {
        installed = true;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_TRUE(read_file(old.path()) == stream) << "not the whole stream";
        break;
      }
      expect_failure(r, "install: memory exhausted\n");
      exhausted++;
      EXPECT_TRUE(old.kept());
    }
    EXPECT_GT(exhausted, 0) << "no limit made the program run out of memory";
    EXPECT_TRUE(installed) << "no limit up to 4 MiB was enough";
    unlink((old.path() + "~").c_str());
  }
}

// The names a record's lines begin with, each line whole (false when the
// text ends inside a line).
bool record_line_starts(const std::string &record, std::vector<std::string> *starts) {
  for (size_t at = 0; at < record.size();) {
    size_t end = record.find('\n', at);
    if (end == std::string::npos)
      return false;
    starts->push_back(record.substr(at, std::min(end, record.find(' ', at)) - at));
    at = end + 1;
  }
  return true;
}

// Memory runs out while install makes leading directories and writes its
// record: from the least memory the program starts with up to enough, each
// run says "memory exhausted" and ends with status 1, or installs the file;
// the record holds whole lines in their order, every one of them once the
// file is in; never a crash. The allocator is told to take no more memory
// from the system than each request needs, so that the limits reach
// requests after the first.
TEST(LossFree, MemoryExhaustionWithARecordEndsCleanly) {
  if (!memory_limits_work)
    GTEST_SKIP() << "the sanitizers' reservations do not fit under a memory limit";
  temp_dir dir;
  write_file(dir / "src", pattern_bytes(64 * KiB, 15));
  const std::vector<std::string> all_lines = {"#mtree", ".", "./a", "./a/b", "./a/b/c",
                                              "./a/b/c/dst"};
  int exhausted = 0;
  bool installed = false;
  for (rlim_t limit = 64 * KiB; limit <= 4 * MiB && !installed; limit += 8 * KiB) {
    SCOPED_TRACE("data limit " + std::to_string(limit / KiB) + " KiB");
    std::string stage = dir / ("stage" + std::to_string(limit / KiB));
    ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
    run_options options = bounded();
    options.limits = {{RLIMIT_DATA, limit}};
    options.env.push_back("GLIBC_TUNABLES=glibc.malloc.top_pad=0");
    run_result r = run_install({"--record=" + stage + "/METALOG", "--record-root=" + stage, "-D",
                                dir / "src", stage + "/a/b/c/dst"},
                               options);
    if (r.status == 127) {
      // The dynamic loader could not start the program at all.
      EXPECT_NE(r.err, "");
      continue;
    }
    std::vector<std::string> starts;
    if (access((stage + "/METALOG").c_str(), F_OK) == 0) {
      EXPECT_TRUE(record_line_starts(read_file(stage + "/METALOG"), &starts));
    }
    if (r.status == 0) {
      installed = true;
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_TRUE(read_file(stage + "/a/b/c/dst") == read_file(dir / "src"));
      EXPECT_EQ(starts, all_lines);
      break;
    }
    expect_failure(r, "install: memory exhausted\n");
    exhausted++;
    // The lines written before memory ran out: the first ones, in order.
    EXPECT_TRUE(starts.size() <= all_lines.size() &&
                std::equal(starts.begin(), starts.end(), all_lines.begin()));
  }
  EXPECT_GT(exhausted, 0) << "no limit made the program run out of memory";
  EXPECT_TRUE(installed) << "no limit up to 4 MiB was enough";
}

// The destination's file system is remounted read-only while the program
// waits for its source (before the program has anything open for writing
// there: the kernel refuses to remount a file system read-only under a file
// open for writing).
TEST(LossFree, ReadOnlyRemountDuringTheRunKeepsTheOldFile) {
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    MOUNT_OR_SKIP(fs, fs_type::tmpfs, 4 * MiB);
    temp_dir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
    old_file old(fs->path(), "dest", pattern_bytes(8 * KiB, 15));
    background_install run(args_of(backup, {fifo, old.path()}), fifo);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(run.pid() > 0 && waits_in_open(run.pid()))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the program never waited in the open of its source";
      background_install::pause_a_little();
    }
    ASSERT_TRUE(fs->remount_read_only()) << strerror(errno);
    ASSERT_TRUE(run.open_writer(std::chrono::seconds(10)));
    // The program may have given up before reading any of it.
    run.write_source(pattern_bytes(100 * KiB, 16));
    run.end_source();
    run_result r = run.wait();
    expect_failure(r, "install: cannot create regular file '" + old.path() +
                          "': Read-only file system\n");
    EXPECT_TRUE(old.kept());
  }
}

// What a round of the kill test found beside the destination.
struct leftovers {
  int private_dirs = 0;        // directories (the fallback's private ones), removed
  std::set<std::string> other; // anything else that is not the destination or its backup
};

// Looks at dir after a killed run: the destination's name must hold the old
// or the complete new file; a backup, if there, the old one.
void check_after_kill(const old_file &old, const std::string &new_bytes, bool backup,
                      leftovers *found) {
  std::string contents = read_file(old.path());
  EXPECT_TRUE(contents == old.bytes() || contents == new_bytes)
      << "the destination holds " << contents.size() << " bytes that are neither file";
  for (const std::string &name : entries_of(old.dir())) {
    std::string path = old.dir() + "/" + name;
    if (name == "dest")
      continue;
    if (backup && name == "dest~") {
      EXPECT_TRUE(old.is_at(path));
      continue;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) {
      found->private_dirs++;
      for (const std::string &inner : entries_of(path))
        unlink((path + "/" + inner).c_str());
      rmdir(path.c_str());
      continue;
    }
    found->other.insert(name);
    unlink(path.c_str());
  }
  unlink((old.path() + "~").c_str());
}

// SIGKILL at random moments of a large install: the name never holds a
// partial file and is never missing. In a directory where O_TMPFILE works
// nothing else is ever left without a backup; where it does not (faultfs),
// and with a backup (made from a private directory, for the moment of the
// exchange), what is left is at most the run's private directory, which the
// test counts and reports.
TEST(LossFree, KilledRunLeavesTheOldOrTheNewFile) {
  MOUNT_OR_SKIP(tmpfs, fs_type::tmpfs, 320 * MiB);
  std::string fuse_why;
  std::unique_ptr<faultfs_mount> fuse = faultfs_mount::make(fault_plan{}, &fuse_why);
  // The source is on the tmpfs too, where it is quick to write and read.
  std::string source = *tmpfs / "src";
  std::string out = *tmpfs / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0) << strerror(errno);
  struct place {
    const char *name;
    std::string dest_dir;   // as the program is given it
    std::string looked_at;  // where the test looks
    size_t size;
    bool leftovers_allowed;
  };
  std::vector<place> places = {{"tmpfs", out, out, 64 * MiB, false}};
  if (fuse)
    places.push_back({"faultfs", fuse->path(), fuse->backing(), 16 * MiB, true});
  std::mt19937 random(17);
  for (const place &where : places) {
    std::string new_bytes = pattern_bytes(where.size, 18);
    write_file(source, new_bytes);
    for (const auto &backup : backup_choices) {
      SCOPED_TRACE(std::string(where.name) + ", " + with_options(backup));
      old_file old(where.looked_at, "dest", pattern_bytes(MiB, 19));
      std::vector<std::string> args = args_of(backup, {source, where.dest_dir + "/dest"});

      auto started = std::chrono::steady_clock::now();
      run_result whole = run_install(args, bounded());
      auto full_run = std::chrono::steady_clock::now() - started;
      ASSERT_EQ(whole.status, 0) << whole.err;
      ASSERT_EQ(read_file(old.path()), new_bytes);
      unlink((old.path() + "~").c_str());

      leftovers found;
      int killed = 0;
      auto test_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
      for (int round = 0; round < 16 && std::chrono::steady_clock::now() < test_end; round++) {
        old.put_back();
        // The first rounds are killed well inside the time a whole run took,
        // so that some kill lands mid-copy however few rounds a loaded
        // machine leaves time for; the others at random moments.
        int percent = round == 0   ? 25
                      : round == 1 ? 50
                                   : std::uniform_int_distribution<int>(0, 120)(random);
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(full_run) * percent / 100;
        run_options options;
        options.time_limit = std::max(delay, std::chrono::microseconds(1));
        options.kill_is_expected = true;
        run_result r = run_install(args, options);
        ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << " " << r.err;
        killed += r.status != 0;
        SCOPED_TRACE("round " + std::to_string(round) + (r.status ? ", killed" : ", finished"));
        check_after_kill(old, new_bytes, !backup.empty(), &found);
      }
      EXPECT_GT(killed, 0) << "no run was killed before it finished";
      if (!where.leftovers_allowed && backup.empty()) {
        EXPECT_EQ(found.private_dirs, 0) << "directories left behind";
      }
      std::string other;
      for (const std::string &name : found.other)
        other += " " + name;
      EXPECT_EQ(other, "") << "names left behind";
      if (found.private_dirs)
        printf("%s, %s: %d of %d killed runs left a private directory behind\n", where.name,
               with_options(backup).c_str(), found.private_dirs, killed);
    }
  }
  if (!fuse)
    GTEST_SKIP() << "tmpfs only: " << fuse_why;
}

// A reader that opens and reads the destination again and again while a
// large file is installed over it finds the complete old file or the
// complete new one, every time.
TEST(LossFree, ReaderFindsTheOldOrTheNewFileThroughout) {
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, 320 * MiB);
  std::string new_bytes = pattern_bytes(64 * MiB, 20);
  std::string source = *fs / "src";
  write_file(source, new_bytes);
  std::string out = *fs / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0) << strerror(errno);
  for (const auto &backup : backup_choices) {
    SCOPED_TRACE(with_options(backup));
    old_file old(out, "dest", pattern_bytes(4 * KiB, 21));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::string first_bad;
    std::thread reader([&] {
      std::string buffer(new_bytes.size(), '\0');
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        int fd = open(old.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          if (first_bad.empty())
            first_bad = std::string("the name was missing: ") + strerror(errno);
          continue;
        }
        // A size of neither file needs no reading to be wrong.
        struct stat st;
        size_t size = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
        std::string_view seen;
        if (size == old.bytes().size() || size == new_bytes.size()) {
          size_t got = 0;
          ssize_t n;
          while (got < size && (n = read(fd, &buffer[got], size - got)) > 0)
            got += static_cast<size_t>(n);
          seen = std::string_view(buffer.data(), got);
        }
        close(fd);
        reads++;
        if (seen != old.bytes() && seen != new_bytes && first_bad.empty())
          first_bad = "found " + std::to_string(size) + " bytes that are neither file";
      }
    });
    // The reader has seen the old file before the run starts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    run_result r = run_install(args_of(backup, {source, old.path()}), bounded());
    stop = true;
    reader.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(read_file(old.path()) == new_bytes);
    EXPECT_EQ(first_bad, "") << "in " << reads << " reads";
    unlink((old.path() + "~").c_str());
  }
}

}
}
