/*
 * Runs copy_regular_file in child processes against prepared files and compares exit status, both
 * output streams and the resulting files with what is expected. A copy_request holds the inputs of
 * one copy; run_copy turns one into a child run, run_copies pushes several through one shared
 * copy_run, and tests that need hooks, threads or another result format call the engine directly
 * inside run_function. Process state changed in a child, such as the umask, the kernel release or
 * the replaced read and write calls, ends with it, so it does not reach later cases. The fixture
 * first finds out whether the scratch file system clones, because the expected report line depends
 * on that.
 */
#include "src/copy/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <libintl.h>
#include <linux/fs.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/io_retry_testing.h"
#include "src/copy/offload_testing.h"
#include "tests/support/expected_messages.h"
#include "tests/support/file_probes.h"
#include "tests/support/message_catalogue.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/options_for.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::diagnostic_line;
using testing::program_prefix;

// Typed off_t so that offsets such as 64 * KiB + MiB = 1114112 compare with lseek and pwrite
// results in one signed type.
constexpr off_t KiB = 1024, MiB = 1024 * 1024;

// The settings install copies with, reporting how each file was copied.
copy_options install_options() {
  copy_options o = testing::options_for(testing::copy_use::install);
  // With this set the copy prints the line that report() builds, ahead of the helper's
  // "new_dest=N". A test that expects plain output has to clear it again.
  o.report_debug = true;
  return o;
}

// Inputs of one copy, preset for a destination that does not exist yet. It owns its strings
// because the engine's request takes bare pointers into them, so a copy_request has to outlive the
// call made from it.
struct copy_request {
  copy_request(std::string source_, std::string dest_, std::string dest_name_ = "",
               std::string dest_dir_ = "")
      : source(std::move(source_)), dest(std::move(dest_)), dest_name(std::move(dest_name_)),
        dest_dir(std::move(dest_dir_)) {}
  std::string source;
  std::string dest;           // absolute, or relative to dest_dir
  std::string dest_name;      // for messages; dest when empty
  std::string dest_dir;       // opened as dest_dir_fd; AT_FDCWD when empty
  copy_options options = install_options();
  // What the caller claims about the destination, not what is found there. Tests with an existing
  // file clear it; a few leave it set over a name already taken to see the refusal, or clear it
  // for a missing name to see it created.
  bool new_dest = true;
  mode_t dest_mode = 0600;
  // Permission bits held back while the file is being made. The permission test expects them back
  // afterwards, less those in the umask.
  mode_t omitted = 0;                  // omitted_permissions
  // Called inside the child: a umask or a hook set here ends with that child, while changes it
  // makes to files are seen by the parent too.
  std::function<void()> after_status;  // runs between the source's status and the copy
};

// Runs copy_regular_file in a child (its process-wide state stays there),
// printing after the copy's own output one line "new_dest=N".
testing::run_result run_copy(const copy_request &r, const testing::run_options &run = {}) {
  // The request is captured by reference and read in the child. What comes back to the parent is
  // the exit status and the two output streams, so anything a test wants to know has to be printed
  // or visible in the files.
  return testing::run_function([&] {
    // Taken before after_status runs, so a hook that unlinks, replaces or grows the source leaves
    // this status describing the earlier file. That is the race several tests are after.
    struct stat status;
    if (stat(r.source.c_str(), &status) != 0)
      return testing::child_failure("examining the source: %s", strerror(errno));
    if (r.after_status)
      r.after_status();
    int dir_fd = AT_FDCWD;
    // O_PATH is enough for a descriptor that serves as the starting point for relative names. An
    // absolute dest ignores it.
    if (!r.dest_dir.empty())
      dir_fd = open(r.dest_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Used in messages, while the name opened is r.dest relative to dir_fd. It needs a variable of
    // its own because the request points into it until the call returns.
    std::string name = r.dest_name.empty() ? r.dest : r.dest_name;
    copy_run engine_run;
    regular_file_result result;
    bool ok = copy_regular_file({.source_name = r.source.c_str(),
                                 .dest_name = name.c_str(),
                                 .dest_dir_fd = dir_fd,
                                 .dest_rel_name = r.dest.c_str(),
                                 .options = r.options,
                                 .dest_mode = r.dest_mode,
                                 .omitted_permissions = r.omitted,
                                 .new_dest = r.new_dest,
                                 .source_status = &status},
                                engine_run, &result);
    // Printed on failure as well, so the expected output of a failed run_copy still ends with this
    // line. The value can differ from the request: asking with false for a missing name gives 1.
    printf("new_dest=%d\n", result.new_dest);
    return ok ? 0 : 1;
  }, run);
}

// Several copies one after the other in one child, so that what the run
// remembers between files is in play; the output of each as run_copy's.
// Exits 1 when any copy failed.
testing::run_result run_copies(const std::vector<copy_request> &requests) {
  // Just a part of each request is used here: dest_dir, omitted and after_status are not looked
  // at, and destinations are resolved from the current directory.
  return testing::run_function([&] {
    bool all_ok = true;
    copy_run engine_run;  // one run for all the copies
    for (const copy_request &r : requests) {
      struct stat status;
      // A source that cannot be examined is a broken test, not a failed copy, so the child stops
      // here and the remaining requests are not run.
      if (stat(r.source.c_str(), &status) != 0)
        return testing::child_failure("examining the source: %s", strerror(errno));
      std::string name = r.dest_name.empty() ? r.dest : r.dest_name;
      regular_file_result result;
      // The compound &= evaluates the call whatever all_ok holds, so a failed copy does not keep
      // the next ones from running. A && in its place would skip them.
      all_ok &= copy_regular_file({.source_name = r.source.c_str(),
                                   .dest_name = name.c_str(),
                                   .dest_dir_fd = AT_FDCWD,
                                   .dest_rel_name = r.dest.c_str(),
                                   .options = r.options,
                                   .dest_mode = r.dest_mode,
                                   .omitted_permissions = 0,
                                   .new_dest = r.new_dest,
                                   .source_status = &status},
                                  engine_run, &result);
      printf("new_dest=%d\n", result.new_dest);
      // Puts out what this copy printed before the next one starts, so it is not lost if the child
      // ends early.
      fflush(stdout);
    }
    return all_ok ? 0 : 1;
  });
}

// A copy to a new destination with the mode 0600 and nothing held back,
// dest (a name relative to the current directory) shown as "d".
regular_file_request new_d_request(const std::string &source, const std::string &dest,
                                   const copy_options &o, const struct stat *status) {
  // source_name and dest_rel_name point into the strings passed in, and source_status is the
  // caller's own. Callers therefore hold these in named variables for as long as the request is
  // used, rather than passing temporaries.
  return {.source_name = source.c_str(),
          .dest_name = "d",
          .dest_dir_fd = AT_FDCWD,
          .dest_rel_name = dest.c_str(),
          .options = o,
          .dest_mode = 0600,
          .omitted_permissions = 0,
          .new_dest = true,
          .source_status = status};
}

// The same seed gives the same bytes, as the sequence of std::mt19937 is fixed by the standard.
// Random data also has no long runs of zeros, so a search for zeros finds nothing to turn into a
// hole.
std::string random_bytes(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  // One 32-bit draw per byte, of which the low 8 bits are kept.
  for (char &c : bytes)
    c = static_cast<char>(random());
  return bytes;
}

using testing::entries_of;
using testing::exists;
using testing::status_of;

// Builds the line printed under report_debug. For example, report("yes", "unsupported", "no")
// gives "copy offload: yes, reflink: unsupported, sparse detection: no" and a newline.
std::string report(const char *offload, const char *reflink, const char *sparse) {
  return std::string("copy offload: ") + offload + ", reflink: " + reflink +
         ", sparse detection: " + sparse + "\n";
}

// ---- data paths on the scratch file system (ext4 or whatever /tmp is) ----

class RegularFileTest : public ::testing::Test {
protected:
  // Finds out by trying: one 4096-byte file is cloned onto another. Both are removed again,
  // because some tests compare the complete listing of the directory.
  void SetUp() override {
    testing::write_file(dir / ".probe-source", std::string(4096, 'p'));
    int from = open((dir / ".probe-source").c_str(), O_RDONLY | O_CLOEXEC);
    int to = open((dir / ".probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Any failure counts as "cannot clone", a descriptor that did not open included, since the
    // ioctl then fails too.
    clones_here = ioctl(to, FICLONE, from) == 0;
    close(from);
    close(to);
    unlink((dir / ".probe").c_str());
    unlink((dir / ".probe-source").c_str());
  }
  // Reports here name "unsupported" for the clone only where the scratch
  // file system cannot clone at all.
  void need_no_clone() {
    if (clones_here)
      GTEST_SKIP() << "the scratch file system may clone; its report would differ";
  }
  testing::temp_dir dir;
  bool clones_here = false;
};

TEST_F(RegularFileTest, InstallSettingsCopyTheBytesWithModeSixHundred) {
  need_no_clone();
  // 307217 bytes: the odd 17 make the last piece a partial one, whatever block size the copy works
  // in.
  std::string data = random_bytes(300 * KiB + 17, 1);
  // The source's 0755 differs from the 0600 expected below, so a mode taken over from the source
  // would show.
  testing::write_file(dir / "s", data, 0755);
  copy_request r{dir / "s", dir / "d"};
  r.dest_name = "d";
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The clone is tried first and refused, then the in-kernel copy moves the data: hence
  // "unsupported" next to "yes".
  EXPECT_EQ(result.out, report("yes", "unsupported", "no") + "new_dest=1\n");
  EXPECT_EQ(testing::read_file(dir / "d"), data);
  // Compares the whole st_mode, so the file type and the set-ID and sticky bits are checked along
  // with the permissions.
  EXPECT_EQ(status_of(dir / "d").st_mode, S_IFREG | 0600);
}

TEST_F(RegularFileTest, EmptySourceGivesAnEmptyDestination) {
  need_no_clone();
  testing::write_file(dir / "s", "");
  testing::run_result result = run_copy({dir / "s", dir / "d", "d"});
  EXPECT_EQ(result.status, 0) << result.err;
  // No byte is moved, so the in-kernel copy gets no chance to show whether it works and stays
  // "unknown". The clone was still asked for and refused.
  EXPECT_EQ(result.out, report("unknown", "unsupported", "no") + "new_dest=1\n");
  EXPECT_EQ(status_of(dir / "d").st_size, 0);
}

// A 1 MiB hole in the middle comes back as a hole of the same size.
void check_hole_in_the_middle(const std::string &where, const std::string &expected_report) {
  // Both files lie in the same directory, so the file system under test provides the source's
  // holes and receives the copy's.
  std::string source = where + "/s", dest = where + "/d";
  int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string head = random_bytes(64 * KiB, 2), tail = random_bytes(64 * KiB, 3);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), 64 * KiB);
  // The tail starts at 64 KiB + 1 MiB = 1114112, leaving 65536 to 1114111 unwritten. The file ends
  // at 1179648.
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 64 * KiB + MiB), 64 * KiB);
  // Gets the blocks allocated before st_blocks and the holes are asked for, so the comparisons
  // below do not depend on writes still pending.
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  testing::run_result result = run_copy({source, dest, "d"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, expected_report + "new_dest=1\n");
  EXPECT_EQ(testing::read_file(dest), testing::read_file(source));
  EXPECT_EQ(status_of(dest).st_size, status_of(source).st_size);
  // Not an equality, because the copy may be laid out more compactly than the source. A filled
  // hole would add about 2048 blocks of 512 bytes and fail this.
  EXPECT_LE(status_of(dest).st_blocks, status_of(source).st_blocks);
  fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  // SEEK_HOLE returns its own starting offset when that already lies in a hole, and SEEK_DATA then
  // finds where the hole ends. Together they fix both edges of it.
  EXPECT_EQ(lseek(fd, 64 * KiB, SEEK_HOLE), 64 * KiB);
  EXPECT_EQ(lseek(fd, 64 * KiB, SEEK_DATA), 64 * KiB + MiB);
  close(fd);
}

TEST_F(RegularFileTest, HoleInTheMiddleReappears) {
  need_no_clone();
  // The report has to name SEEK_HOLE as the way the hole was found, even though the in-kernel copy
  // moved the data around it.
  check_hole_in_the_middle(dir.path(), report("yes", "unsupported", "SEEK_HOLE"));
}

// Needs no check for cloning: tmpfs refuses it, which is why "unsupported" can be expected
// outright.
TEST(RegularFileOnTmpfs, HoleInTheMiddleReappears) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, 8 * MiB);
  check_hole_in_the_middle(fs->path(), report("yes", "unsupported", "SEEK_HOLE"));
}

TEST(RegularFileOnXfs, CloneKeepsTheHoleInTheMiddle) {
  MOUNT_OR_SKIP(fs, testing::fs_type::xfs, 320 * MiB);
  // xfs shares blocks: the clone is taken and no holes need looking for.
  check_hole_in_the_middle(fs->path(), report("unknown", "yes", "unknown"));
}

// Zeros that take space in the source take none in the copy with
// SPARSE_ALWAYS: every run of zeros is skipped, the size set at the end.
TEST_F(RegularFileTest, AllZeroFileBecomesOneHoleWithSparseAlways) {
  // 1048676 bytes: the 100 past the last full MiB make the final run of zeros shorter than a
  // block, and it has to be skipped as well.
  testing::write_file(dir / "s", std::string(MiB + 100, '\0'));
  // Makes sure the source really occupies space. Were it a hole itself, an empty copy would prove
  // nothing about finding zeros.
  ASSERT_GT(status_of(dir / "s").st_blocks, 0);
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.sparse_mode = SPARSE_ALWAYS;
  // A clone would take over the source's allocated blocks, and the zeros would never be looked at.
  r.options.reflink_mode = REFLINK_NEVER;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, report("avoided", "no", "zeros") + "new_dest=1\n");
  // Skipping zeros leaves nothing written at the end, so the length has to come from a separate
  // extension of the file. Without it the copy would come out too short.
  EXPECT_EQ(status_of(dir / "d").st_size, MiB + 100);
  EXPECT_EQ(status_of(dir / "d").st_blocks, 0);
  EXPECT_EQ(testing::read_file(dir / "d"), std::string(MiB + 100, '\0'));
}

// With SPARSE_NEVER the holes are written as zeros.
TEST_F(RegularFileTest, SparseNeverFillsTheHoles) {
  int fd = open((dir / "s").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // A single byte at offset 1 MiB gives a file of 1048577 bytes that begins with a hole of 1 MiB.
  ASSERT_EQ(pwrite(fd, "x", 1, MiB), 1);
  close(fd);
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.sparse_mode = SPARSE_NEVER;
  r.options.reflink_mode = REFLINK_NEVER;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  // The third field tells how holes were found, not whether they were kept: SEEK_HOLE is named
  // although the holes are filled.
  EXPECT_EQ(result.out, report("avoided", "no", "SEEK_HOLE") + "new_dest=1\n");
  EXPECT_EQ(testing::read_file(dir / "d"), testing::read_file(dir / "s"));
  // st_blocks counts units of 512 bytes, so the product is the space allocated. It reaches 1 MiB
  // when the former hole has real blocks.
  EXPECT_GE(status_of(dir / "d").st_blocks * 512, MiB);
}

// The in-kernel copy is used only from kernel 5.3 on.
TEST_F(RegularFileTest, KernelReleaseDecidesTheInKernelCopy) {
  need_no_clone();
  testing::write_file(dir / "s", random_bytes(200 * KiB, 4));
  // 5.10.1 and 10.0 are here because they sort below 5.3 as plain text. They come out right when
  // the numbers are compared, not the characters.
  struct {
    const char *release;
    const char *offload;
  } cases[] = {{"4.19.0", "unsupported"}, {"5.2.1", "unsupported"}, {"5.3.0", "yes"},
               {"5.10.1", "yes"},         {"6.1", "yes"},           {"10.0", "yes"}};
  for (const auto &c : cases) {
    copy_request r{dir / "s", dir / "d", "d"};
    // Set in the child and after its start, so each case begins without the release or the verdict
    // of the one before.
    r.after_status = [&] { testing::set_kernel_release(c.release); };
    // The request claims a new destination. A file left by the previous round would make the copy
    // fail with "File exists".
    unlink((dir / "d").c_str());
    testing::run_result result = run_copy(r);
    EXPECT_EQ(result.status, 0) << c.release << result.err;
    EXPECT_EQ(result.out, report(c.offload, "unsupported", "no") + "new_dest=1\n")
        << c.release;
    EXPECT_EQ(testing::read_file(dir / "d"), testing::read_file(dir / "s")) << c.release;
  }
}

// A fifo read as a regular file: all its data, no holes, the buffer sized
// from the block sizes.
TEST_F(RegularFileTest, FifoSourceIsReadToItsEnd) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // 577539 bytes: 500 KiB of random data, 64 KiB of zeros and three letters. The zeros would come
  // out as a hole if the copy went looking for them in what it reads.
  std::string data = random_bytes(500 * KiB, 5) + std::string(64 * KiB, '\0') + "end";
  copy_request r{dir / "fifo", dir / "d", "d"};
  std::thread writer;
  // Opening a fifo blocks until the other end is opened too, so the writer has to run beside the
  // copy, in the same child. It cannot start before stat without gaining anything, and it must
  // have started before the copy opens the source.
  r.after_status = [&] {
    writer = std::thread([&] {
      int fd = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
      size_t done = 0;
      // A write to a pipe may take fewer bytes than offered, so the rest is offered again. An
      // error ends the loop, and the comparison with data then shows the loss.
      while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
          break;
        done += static_cast<size_t>(n);
      }
      // Closing is what gives the copy its end of file; with the fifo still open for writing its
      // last read would wait.
      close(fd);
    });
    // The thread is not joined, and destroying a std::thread that is still joinable ends the
    // program. It touches the data captured by reference, which lives as long as the test's own
    // frame.
    writer.detach();
  };
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  // A fifo can be neither cloned nor copied in the kernel here, whatever the scratch file system
  // can do, so need_no_clone is not called.
  EXPECT_EQ(result.out, report("unsupported", "unsupported", "no") + "new_dest=1\n");
  EXPECT_EQ(testing::read_file(dir / "d"), data);
  // Allows one 4096-byte block less than the size, 573443 bytes. With the 64 KiB of zeros left out
  // about 516096 would be allocated, and the check would fail.
  EXPECT_GE(status_of(dir / "d").st_blocks * 512, static_cast<blkcnt_t>(data.size()) - 4096);
}

// A destination that is not a regular file gets every byte: no holes.
TEST_F(RegularFileTest, FifoDestinationGetsTheZerosOfTheHoles) {
  int fd = open((dir / "s").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  // Gives a source of 1048580 bytes with a hole between the two words, which must reach the fifo
  // as real zeros.
  ASSERT_EQ(pwrite(fd, "tail", 4, MiB), 4);
  close(fd);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  copy_request r{dir / "s", dir / "fifo", "fifo"};
  r.new_dest = false;
  r.options.reflink_mode = REFLINK_NEVER;
  // run_copy does not fit here: the reader has to live in the same child as the copy and be joined
  // there before what it received can be compared.
  testing::run_result result = testing::run_function([&] {
    std::string received;
    // Has to be running before the copy starts, since opening the fifo for writing waits for a
    // reader.
    std::thread reader([&] {
      int in = open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[65536];
      ssize_t n;
      // read returns 0 once the last writer has closed the fifo, which ends the thread.
      while ((n = read(in, buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<size_t>(n));
      close(in);
    });
    struct stat status;
    stat(r.source.c_str(), &status);
    copy_run engine_run;
    regular_file_result copied;
    bool ok = copy_regular_file({.source_name = r.source.c_str(),
                                 .dest_name = "fifo",
                                 .dest_dir_fd = AT_FDCWD,
                                 .dest_rel_name = r.dest.c_str(),
                                 .options = r.options,
                                 .dest_mode = 0600,
                                 .omitted_permissions = 0,
                                 .new_dest = false,
                                 .source_status = &status},
                                engine_run, &copied);
    // Returns after the copy has closed its end of the fifo. Only then is received complete and
    // free to be read without a race.
    reader.join();
    if (!ok)
      return 1;
    // read_file sees the source's hole as zeros, so equality means that the reader was sent them
    // all.
    if (received != testing::read_file(dir / "s"))
      return testing::child_failure("the reader received other bytes than the source's");
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  // No "new_dest" line follows, because the child prints nothing of its own.
  EXPECT_EQ(result.out, report("avoided", "no", "SEEK_HOLE"));
}

// An existing destination is truncated and written in place; its mode is
// the forced one.
TEST_F(RegularFileTest, ExistingDestinationIsOverwrittenInPlace) {
  testing::write_file(dir / "s", "new");
  // 20 bytes against the 3 of the new contents, so a missing truncation would leave an old tail
  // behind.
  testing::write_file(dir / "d", "old contents, longer", 0644);
  // The same inode number afterwards shows that the file was rewritten and not unlinked and made
  // again.
  ino_t inode = status_of(dir / "d").st_ino;
  copy_request r{dir / "s", dir / "d", "d"};
  r.new_dest = false;
  r.options.report_debug = false;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "new_dest=0\n");
  EXPECT_EQ(testing::read_file(dir / "d"), "new");
  EXPECT_EQ(status_of(dir / "d").st_ino, inode);
  // The file had 0644 before, so 0600 shows that the mode is set on an existing destination as
  // well.
  EXPECT_EQ(status_of(dir / "d").st_mode & 07777, 0600u);
}

// A name that turns out not to exist is created, and new_dest says so.
TEST_F(RegularFileTest, MissingDestinationIsCreatedAndReported) {
  testing::write_file(dir / "s", "data");
  // "sub/d" is relative to the directory opened as dest_dir_fd, so this also checks that names are
  // resolved from that descriptor and not from the current directory.
  copy_request r{dir / "s", "sub/d", "sub/d", dir.path()};
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // The caller wrongly says that the file exists. The copy finds nothing to open, creates it, and
  // corrects the claim in its result.
  r.new_dest = false;
  r.options.report_debug = false;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "new_dest=1\n");
  EXPECT_EQ(testing::read_file(dir / "sub/d"), "data");
}

TEST_F(RegularFileTest, KeptTimesAreExactToTheNanosecond) {
  testing::write_file(dir / "s", "timed");
  // utimensat takes the access time first and the modification time second. The two differ in
  // seconds and nanoseconds, so swapping them would show.
  struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "s").c_str(), times, 0), 0);
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.keep_times = true;
  r.options.report_debug = false;
  ASSERT_EQ(run_copy(r).status, 0);
  // Asked for before anything reads the copy, because reading could move its access time.
  struct stat status = status_of(dir / "d");
  EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(status.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(status.st_atim.tv_nsec, 123456789);
}

// The permission step under each option, on the open file: the first rule
// that applies decides the final mode, held-back bits come back without the
// umask's, and the owner-write bit added for extended attributes goes again.
TEST_F(RegularFileTest, PermissionStepGivesTheModeOfTheFirstRuleThatApplies) {
  // With the umask 027 and nothing held back, 0775 becomes 0750. With 077 held back, 0755 is
  // created as 0700; 077 less the umask 022 is 055, and giving that back makes 0755 again. With
  // the mode dropped, 0666 less 027 is 0640.
  struct {
    const char *what;
    // Applied on top of the install options after their forced mode has been switched off. A null
    // entry tests the plain rules.
    std::function<void(copy_options *)> set;
    mode_t source_mode;
    // The mode asked for at creation, separate from the source's because the caller may already
    // have taken bits out: the last row passes 0751 for a source of 04751.
    mode_t dest_mode;
    mode_t omitted;
    mode_t umask_bits;
    mode_t existing_mode;  // 0: the destination is new
    // The last row sets use_forced_mode along with keep_mode and expects the source's 04751, so
    // keeping the mode comes before forcing it.
    mode_t expected;
  } cases[] = {
      {"nothing to restore: the umask stands", nullptr, 0775, 0775, 0, 027, 0, 0750},
      {"held-back bits restored less the umask", nullptr, 0755, 0755, 077, 022, 0, 0755},
      {"held-back bits all in the umask", nullptr, 0777, 0777, 022, 022, 0, 0755},
      {"owner write for the attributes taken away again",
       [](copy_options *o) { o->keep_xattrs = true; o->privileged_owner = false; }, 0444, 0444,
       0, 0222, 0, 0444},
      {"mode dropped: 0666 less the umask",
       [](copy_options *o) { o->mode_explicitly_dropped = true; }, 0700, 0700, 0, 027, 0, 0640},
      {"mode dropped, existing file: left as it was",
       [](copy_options *o) { o->mode_explicitly_dropped = true; }, 0700, 0700, 0, 027, 0604,
       0604},
      {"existing file: no bits held back", nullptr, 0755, 0755, 077, 022, 0640, 0640},
      {"forced mode", [](copy_options *o) { o->use_forced_mode = true; o->forced_mode = 0641; },
       0755, 0755, 077, 022, 0, 0641},
      {"forced mode with set-ID bits",
       [](copy_options *o) { o->use_forced_mode = true; o->forced_mode = 06710; }, 0755, 0755, 0,
       022, 0, 06710},
      {"source mode kept, set-ID bits too",
       [](copy_options *o) { o->keep_mode = true; o->use_forced_mode = true; }, 04751, 0751, 0,
       077, 0, 04751},
  };
  testing::write_file(dir / "s", "mode");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // chmod is not subject to the umask, so the source gets exactly the bits of the table, set-ID
    // bits included.
    ASSERT_EQ(chmod((dir / "s").c_str(), c.source_mode), 0);
    unlink((dir / "d").c_str());
    if (c.existing_mode) {
      testing::write_file(dir / "d", "old");
      // Sets the existing mode exactly, whatever umask the test itself runs under.
      ASSERT_EQ(chmod((dir / "d").c_str(), c.existing_mode), 0);
    }
    copy_request r{dir / "s", dir / "d", "d"};
    r.options = install_options();
    // Left on, the forced mode of the install settings would decide the result in rows meant for
    // other rules. Rows about it turn it on again through set.
    r.options.use_forced_mode = false;
    r.options.reflink_mode = REFLINK_NEVER;
    r.options.report_debug = false;
    if (c.set)
      c.set(&r.options);
    r.new_dest = c.existing_mode == 0;
    r.dest_mode = c.dest_mode;
    r.omitted = c.omitted;
    mode_t umask_bits = c.umask_bits;
    // Changes the umask of the child, after the files were prepared under the test's own. The
    // value is captured by copy.
    r.after_status = [umask_bits] { umask(umask_bits); };
    testing::run_result result = run_copy(r);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // The mask drops the file type but keeps the set-ID and sticky bits, which two of the rows
    // depend on.
    EXPECT_EQ(status_of(dir / "d").st_mode & 07777, c.expected)
        << std::oct << (status_of(dir / "d").st_mode & 07777);
    EXPECT_EQ(testing::read_file(dir / "d"), "mode");
  }
}

// Security labels cannot be had in this build: an existing destination
// that cannot be labelled, or a source whose context cannot be read for a
// new one, fails the file only when labels are strictly required, and
// then before any data is written.
TEST_F(RegularFileTest, SecurityContextStepsFailOnlyWhenStrict) {
  // Its address is what matters: a non-null target_context asks for a new label, and this test
  // does not look at the value behind it.
  static int handle;
  struct {
    const char *what;
    bool existing;
    bool keep_context, strict, target;
    // An empty text means that the copy must succeed. The same field thus decides the expected
    // status, the message and which of the final checks applies.
    std::string err;
  } cases[] = {
      {"existing, label kept loosely", true, true, false, false, ""},
      {"existing, label required", true, true, true, false,
       "failed to set the security context of 'd': Operation not supported\n"},
      {"existing, new label loosely", true, false, false, true, ""},
      {"missing, new label", false, false, false, true, ""},
      {"missing, label kept loosely", false, true, false, true, ""},
      {"missing, label required", false, true, true, true,
       "failed to get security context of '" + dir / "s" +
           "': Operation not supported\n"},
  };
  testing::write_file(dir / "s", "labelled");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink((dir / "d").c_str());
    if (c.existing)
      testing::write_file(dir / "d", "old");
    copy_request r{dir / "s", dir / "d", "d"};
    // Stays false for the missing destinations too, so those rows go through the step where the
    // copy discovers that it has to create the file.
    r.new_dest = false;
    r.options.report_debug = false;
    r.options.keep_context = c.keep_context;
    r.options.strict_keep_context = c.strict;
    r.options.target_context = c.target ? &handle : nullptr;
    testing::run_result result = run_copy(r);
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(result.err, c.err.empty() ? "" : program_prefix() + c.err);
    if (c.err.empty()) {
      EXPECT_EQ(testing::read_file(dir / "d"), "labelled");
    } else {
      // A failure leaves the name as it was: an existing file is still there, and a missing one
      // has not appeared.
      EXPECT_EQ(exists(dir / "d"), c.existing);
    }
  }
}

// ---- messages ----

// Every message and output line of the copy is looked up in the message
// catalogue: with one that marks each text, each path shows the mark.
TEST_F(RegularFileTest, MessagesAndLinesComeFromTheCatalogue) {
  // gettext looks a message up by its exact text, so these have to match the engine's strings
  // character for character, format directives and trailing newlines included. A differing entry
  // is not found, and the output lacks the mark.
  const char *texts[] = {
      "cannot open %s for reading", "cannot fstat %s",
      "skipping file %s, as it was replaced while being copied", "removed %s\n",
      "cannot remove %s", "cannot create regular file %s",
      "not writing through dangling symlink %s", "failed to clone %s from %s",
      "cannot lseek %s", "%s: write failed", "failed to extend %s", "error deallocating %s",
      "error copying %s to %s", "error reading %s", "error writing %s", "overflow reading %s",
      "preserving times for %s", "preserving permissions for %s", "failed to close %s",
      "copy offload: %s, reflink: %s, sparse detection: %s\n"};
  std::vector<std::pair<std::string, std::string>> entries;
  // The translation is the original with "T: " in front. The %s directives keep their number and
  // order, so the arguments still fit.
  for (const char *text : texts)
    entries.emplace_back(text, std::string("T: ") + text);
  // A directory of its own, apart from the one whose files are copied.
  testing::temp_dir catalogue;
  // The layout gettext searches: the bound directory, then the locale's name, LC_MESSAGES, and the
  // text domain with ".mo".
  std::filesystem::create_directories(catalogue / "C.UTF-8/LC_MESSAGES");
  testing::write_message_catalogue(catalogue / "C.UTF-8/LC_MESSAGES/kestrel.mo", entries);

  int hole_first = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // The hole comes before the data, so with SPARSE_NEVER zeros are the first thing written to
  // /dev/full. That brings out the message for failed zeros instead of the one for failed data.
  ASSERT_EQ(pwrite(hole_first, "x", 1, MiB), 1);
  close(hole_first);
  testing::write_file(dir / "s", "data");
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  // Binding a Unix socket leaves a name in the directory that cannot be opened like a file but can
  // be unlinked, which is what the "unopenable name removed" row needs.
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string sock_name = dir / "sock";
  // Strictly less, so that at least one byte of the zeroed sun_path remains as the terminator; the
  // memcpy below does not bring one along.
  ASSERT_LT(sock_name.size(), sizeof address.sun_path);
  memcpy(address.sun_path, sock_name.c_str(), sock_name.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The name stays in the directory after the socket is closed.
  close(sock);

  struct {
    const char *what;
    std::string source;
    std::string dest;
    bool new_dest;
    // Runs after the clone and the report line have been turned off, so a row can turn the report
    // on again, as the last one does.
    std::function<void(copy_options *)> set;
    std::string err;
    std::string out;
  } cases[] = {
      {"source missing", dir / "missing", "d", true, nullptr,
       "T: cannot open '" + dir / "missing" + "' for reading: No such file or directory\n", ""},
      {"dangling link", dir / "s", "dangling", true, nullptr,
       "T: not writing through dangling symlink 'dangling'\n", ""},
      {"directory with a slash", dir / "s", "dir/", true, nullptr,
       "T: cannot create regular file 'dir/': Not a directory\n", ""},
      {"directory not removable", dir / "s", "dir", false,
       [](copy_options *o) { o->remove_dest_on_open_error = true; },
       "T: cannot remove 'dir': Is a directory\n", ""},
      {"unopenable name removed", dir / "s", "sock", false,
       [](copy_options *o) {
         o->remove_dest_on_open_error = true;
         o->report_actions = true;
       },
       "", "T: removed 'sock'\n"},
      {"unwritable data", dir / "s", "/dev/full", false, nullptr,
       "T: error writing '/dev/full': No space left on device\n", ""},
      {"unwritable zeros", dir / "sparse", "/dev/full", false,
       [](copy_options *o) { o->sparse_mode = SPARSE_NEVER; },
       "T: /dev/full: write failed: No space left on device\n", ""},
      {"unreadable source", dir / "dir", "d", true, nullptr,
       "T: error reading '" + dir / "dir" + "': Is a directory\n", ""},
      {"the report line", dir / "s", "d", true,
       [](copy_options *o) { o->report_debug = true; }, "",
       "T: copy offload: avoided, reflink: no, sparse detection: no\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Rows that name "d" claim that it is new, so what an earlier row left there has to go first.
    unlink((dir / "d").c_str());
    testing::run_result result = testing::run_function([&] {
      // GNU gettext lets LANGUAGE choose the catalogue ahead of the locale, so a value from the
      // environment could lead past the marked one.
      unsetenv("LANGUAGE");
      if (!setlocale(LC_ALL, "C.UTF-8"))
        return testing::child_failure("setting the C.UTF-8 locale failed");
      bindtextdomain("kestrel", catalogue.path().c_str());
      textdomain("kestrel");
      struct stat status;
      // A missing source has no status to pass, so that of "s" fills in. The copy then gets as far
      // as opening the source, where the expected message arises.
      if (stat(c.source.c_str(), &status) != 0)
        status = status_of(dir / "s");
      copy_options o = install_options();
      o.reflink_mode = REFLINK_NEVER;
      o.report_debug = false;
      if (c.set)
        c.set(&o);
      // The names in the table are relative to this directory, except /dev/full, which is absolute
      // and ignores the descriptor.
      int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      copy_run engine_run;
      regular_file_result copied;
      return copy_regular_file({.source_name = c.source.c_str(),
                                .dest_name = c.dest.c_str(),
                                .dest_dir_fd = dir_fd,
                                .dest_rel_name = c.dest.c_str(),
                                .options = o,
                                .dest_mode = 0600,
                                .omitted_permissions = 0,
                                .new_dest = c.new_dest,
                                .source_status = &status},
                               engine_run, &copied)
                 ? 0 : 1;
    });
    // Sorts out a child that could not set up its locale before its status is compared with that
    // of a failed copy.
    ASSERT_NE(result.status, testing::child_failure_status) << result.err;
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1) << result.err;
    EXPECT_EQ(result.err, c.err.empty() ? "" : program_prefix() + c.err);
    // Compared without a "new_dest" line, since this child does not print one.
    EXPECT_EQ(result.out, c.out);
  }
}

// ---- descriptors ----

// The descriptors the copy reads and writes, negative when not
// close-on-exec.
std::vector<int> write_descriptors, read_descriptors;
// Folds two facts into one number: descriptor 5 is noted as 5 when close-on-exec and as -5 when
// not. The later test for "greater than 2" then catches a low descriptor and a missing flag alike.
int noted(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) ? fd : -fd;
}
// Takes the place of write during the descriptor test: it notes the descriptor and passes the call
// on unchanged, so the copy itself behaves as usual.
ssize_t noting_write(int fd, const void *bytes, size_t length) {
  write_descriptors.push_back(noted(fd));
  return ::write(fd, bytes, length);
}
// The counterpart for read, with a list of its own so that the test can tell that both directions
// were seen.
ssize_t noting_read(int fd, void *bytes, size_t length) {
  read_descriptors.push_back(noted(fd));
  return ::read(fd, bytes, length);
}

using testing::open_descriptor_count;

// With the standard streams closed the copy's descriptors still stay above
// them, are close-on-exec, and are all closed afterwards, on success and on
// failure.
TEST_F(RegularFileTest, DescriptorsStayAboveTheStandardStreamsAndAreClosed) {
  testing::write_file(dir / "s", random_bytes(100 * KiB, 6));
  testing::run_options closed;
  // With 0 and 1 closed these are the lowest free numbers, and open hands out the lowest. The copy
  // thus gets them unless it takes care to move up. Standard error stays open for the message
  // expected below.
  closed.close_stdin = true;
  closed.close_stdout = true;
  testing::run_result result = testing::run_function([&] {
    copy_options o = install_options();
    o.reflink_mode = REFLINK_NEVER;
    o.report_debug = false;
    struct stat status;
    stat((dir / "s").c_str(), &status);
    // The baseline for the leak check, taken before the engine has opened anything.
    int before = open_descriptor_count();
    testing::io_write_call = noting_write;
    testing::io_read_call = noting_read;
    copy_run engine_run;
    std::string source = dir / "s", dest = dir / "d";
    regular_file_request request = new_d_request(source, dest, o, &status);
    regular_file_result copied;
    bool ok = copy_regular_file(request, engine_run, &copied);
    // The same request again, still claiming a new destination: the file from the first call is
    // now in the way. This gives a failing copy without further preparation.
    bool failed = !copy_regular_file(request, engine_run, &copied);
    testing::io_write_call = ::write;
    testing::io_read_call = ::read;
    // Counted after both calls, so a descriptor left open by the successful or by the failing one
    // shows.
    int after = open_descriptor_count();
    // fcntl fails on a descriptor that is not open, so this holds when nothing has settled on 0 or
    // 1.
    bool low_free = fcntl(0, F_GETFD) < 0 && fcntl(1, F_GETFD) < 0;
    // Starts from the hooks having been called at all. With an empty list the loops below would
    // have nothing to reject.
    bool all_high = !write_descriptors.empty() && !read_descriptors.empty();
    for (int fd : write_descriptors)
      all_high = all_high && fd > 2;
    for (int fd : read_descriptors)
      all_high = all_high && fd > 2;
    if (!ok)
      return testing::child_failure("the first copy failed");
    if (!failed)
      return testing::child_failure("the copy over the existing file succeeded");
    if (before != after)
      return testing::child_failure("descriptors leaked");
    if (!low_free)
      return testing::child_failure("the copy left descriptor 0 or 1 open");
    if (!all_high)
      return testing::child_failure("the copy read or wrote through a descriptor below 3");
    return 0;
  }, closed);
  EXPECT_EQ(result.status, 0) << result.err;
  // The complete error output is this one line, so the first copy must have been silent.
  EXPECT_EQ(result.err, diagnostic_line("cannot create regular file 'd': File exists"));
  EXPECT_EQ(testing::read_file(dir / "d"), testing::read_file(dir / "s"));
}

// The read loop's buffer: page-aligned, a multiple of both files' preferred
// sizes (128 KiB here), never smaller for a small source, and one buffer
// for the whole file.
std::vector<std::pair<const void *, size_t>> read_requests;
// Notes where each read was to put its data and how much it asked for, then performs it.
ssize_t recording_read(int fd, void *bytes, size_t length) {
  read_requests.emplace_back(bytes, length);
  return ::read(fd, bytes, length);
}

TEST_F(RegularFileTest, ReadBufferIsPageAlignedAndAMultipleOfTheBlockSizes) {
  testing::write_file(dir / "probe", "");
  // The preferred block size is asked of the file system itself, through an empty file, because
  // the expected buffer size depends on it.
  blksize_t block = status_of(dir / "probe").st_blksize;
  // The check for a block of 0 or less comes first, as it guards the division. A block of 4096
  // divides 131072 without remainder and the test goes on; a size that does not would lead to
  // another buffer length.
  if (block <= 0 || 131072 % block != 0)
    GTEST_SKIP() << "the scratch file system prefers blocks of " << block << " bytes";
  struct {
    const char *what;
    size_t size;
    sparse_mode sparse;
    // 300 KiB takes reads of 128, 128 and 44 KiB and a fourth that returns 0, hence 4. The 10-byte
    // file takes one and the closing one, hence 2.
    size_t reads;  // including the one that finds the end
  } cases[] = {
      {"small file", 10, SPARSE_AUTO, 2},
      {"several buffers", 300 * KiB, SPARSE_AUTO, 4},
      {"looking for zeros", 300 * KiB, SPARSE_ALWAYS, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(dir / "s", random_bytes(c.size, 16));
    unlink((dir / "d").c_str());
    testing::run_result result = testing::run_function([&] {
      struct stat status;
      stat((dir / "s").c_str(), &status);
      copy_options o = install_options();
      // Cloning turned off also avoids the in-kernel copy, so the bytes go through the read loop
      // that this test records.
      o.reflink_mode = REFLINK_NEVER;
      o.report_debug = false;
      o.sparse_mode = c.sparse;
      testing::io_read_call = recording_read;
      copy_run engine_run;
      std::string source = dir / "s", dest = dir / "d";
      regular_file_result copied;
      bool ok = copy_regular_file(new_d_request(source, dest, o, &status), engine_run, &copied);
      testing::io_read_call = ::read;
      long page = sysconf(_SC_PAGESIZE);
      // One line per read: whether the buffer starts on a page boundary, the length asked for, and
      // whether it is the same buffer as for the first read.
      for (const auto &request : read_requests)
        printf("%d %zu %d\n", reinterpret_cast<uintptr_t>(request.first) % page == 0,
               request.second, request.first == read_requests.front().first);
      return ok ? 0 : 1;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    std::string expected;
    // Every read asks for the full 131072 bytes, including the one for the 10-byte file and the
    // one that finds the end.
    for (size_t i = 0; i < c.reads; i++)
      expected += "1 131072 1\n";
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(testing::read_file(dir / "d"), testing::read_file(dir / "s"));
  }
}

// ---- faults and bad input ----

// A source that cannot be opened ends the call at once: not even the
// report line is printed.
TEST_F(RegularFileTest, SourceThatVanishesBeforeTheOpen) {
  testing::write_file(dir / "s", "gone");
  copy_request r{dir / "s", dir / "d", "d"};
  // The status has been taken by now, so it is the copy's own open that fails.
  r.after_status = [&] { unlink((dir / "s").c_str()); };
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, program_prefix() + "cannot open '" + dir.path() +
                            "/s' for reading: No such file or directory\n");
  EXPECT_EQ(result.out, "new_dest=1\n");
  // An empty listing: the source was opened before the destination was created, so no "d" is left
  // either.
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
}

TEST_F(RegularFileTest, SourceReplacedBetweenStatusAndOpenIsSkipped) {
  testing::write_file(dir / "s", "original");
  testing::write_file(dir / "other", "replacement");
  copy_request r{dir / "s", dir / "d", "d"};
  // The name "s" now leads to another inode than the one in the status, and that difference is
  // what the copy has to notice.
  r.after_status = [&] { rename((dir / "other").c_str(), (dir / "s").c_str()); };
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, program_prefix() + "skipping file '" + dir.path() +
                            "/s', as it was replaced while being copied\n");
  // Unlike a source that does not open, this one is reported on, with all three fields "unknown"
  // because no data was moved.
  EXPECT_EQ(result.out, report("unknown", "unknown", "unknown") + "new_dest=1\n");
  // "other" became "s" through the rename, and no "d" was created.
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"s"});
}

TEST_F(RegularFileTest, DanglingSymlinkIsNotWrittenThroughUnlessAllowed) {
  testing::write_file(dir / "s", "through");
  ASSERT_EQ(symlink("target", (dir / "d").c_str()), 0);
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.report_debug = false;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, diagnostic_line("not writing through dangling symlink 'd'"));
  EXPECT_FALSE(exists(dir / "target"));
  EXPECT_TRUE(S_ISLNK(status_of(dir / "d").st_mode));

  // A move never writes through a link: the name is taken, plainly.
  copy_request moving = r;
  // Both options are set on purpose: moving has to win over the permission to write through the
  // link.
  moving.options.moving = true;
  moving.options.write_through_dangling = true;
  result = run_copy(moving);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, diagnostic_line("cannot create regular file 'd': File exists"));
  EXPECT_FALSE(exists(dir / "target"));

  // The same request as the first, now with permission. The data lands in the file the link names,
  // and the link itself stays a link.
  r.options.write_through_dangling = true;
  result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(testing::read_file(dir / "target"), "through");
  EXPECT_TRUE(S_ISLNK(status_of(dir / "d").st_mode));
}

// Sources around the size of one transfer buffer (128 KiB here) come
// across whole, with and without holes looked for.
TEST_F(RegularFileTest, SizesAroundOneBufferAreCopiedWhole) {
  // One byte, one short of a buffer, exactly one, one over, and two buffers with 3 bytes more
  // (262147).
  for (off_t size : {off_t{1}, 128 * KiB - 1, 128 * KiB, 128 * KiB + 1, 256 * KiB + 3}) {
    for (sparse_mode sparse : {SPARSE_AUTO, SPARSE_NEVER}) {
      // Seeded with the size, so the data differs from one size to the next.
      std::string data = random_bytes(static_cast<size_t>(size), static_cast<unsigned>(size));
      testing::write_file(dir / "s", data);
      copy_request r{dir / "s", dir / "d", "d"};
      r.options.report_debug = false;
      r.options.sparse_mode = sparse;
      testing::run_result result = run_copy(r);
      EXPECT_EQ(result.status, 0) << size << ": " << result.err;
      EXPECT_EQ(result.out, "new_dest=1\n");
      // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of KiB of binary
      // data.
      EXPECT_TRUE(testing::read_file(dir / "d") == data) << size;
      unlink((dir / "d").c_str());
    }
  }
  // A small source that grows past one buffer after its status was taken.
  testing::write_file(dir / "s", "small");
  // 307205 bytes by the time of the copy, while the status says 5. The copy must go on to the real
  // end of the file and not stop at the size it was given.
  std::string grown = "small" + random_bytes(300 * KiB, 15);
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.report_debug = false;
  r.after_status = [&] { testing::write_file(dir / "s", grown); };
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(testing::read_file(dir / "d") == grown);
}

// A file system that cannot clone is not asked again for each file, and
// each file still reports the clone as unsupported, exactly as the first.
TEST_F(RegularFileTest, EveryFileReportsTheUnsupportedClone) {
  need_no_clone();
  std::string data = random_bytes(5 * KiB, 13);
  testing::write_file(dir / "s", data);
  std::vector<copy_request> copies;
  for (const char *name : {"d1", "d2", "d3"})
    copies.push_back({dir / "s", dir / name, name});
  testing::run_result result = run_copies(copies);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::string line = report("yes", "unsupported", "no") + "new_dest=1\n";
  // Identical lines for all three: remembering the refusal must not change what the later files
  // report.
  EXPECT_EQ(result.out, line + line + line);
  for (const char *name : {"d1", "d2", "d3"})
    EXPECT_EQ(testing::read_file(dir / name), data) << name;
}

// A clone required after the file system has refused one in the run is
// still tried and its refusal reported for that file.
TEST_F(RegularFileTest, RequiredCloneAfterARefusalIsStillReported) {
  need_no_clone();
  testing::write_file(dir / "s", "data");
  // Goes first with the default settings, so the run has already seen this file system refuse when
  // the second request comes.
  copy_request first{dir / "s", dir / "d1", "d1"};
  copy_request second{dir / "s", dir / "d2", "d2"};
  second.options.reflink_mode = REFLINK_ALWAYS;
  testing::run_result result = run_copies({first, second});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, program_prefix() + "failed to clone 'd2' from '" + dir / "s" +
                            "': Operation not supported\n");
  // The second file's report stays at "unknown" throughout, because a required clone that fails
  // ends the copy before anything else is tried.
  EXPECT_EQ(result.out, report("yes", "unsupported", "no") + "new_dest=1\n" +
                            report("unknown", "unknown", "unknown") + "new_dest=1\n");
  // The new file was created in order to clone into it, so it has to be taken away again after the
  // refusal.
  EXPECT_FALSE(exists(dir / "d2"));
}

// The status handed back for a file the call created is that of the new
// name; nothing is handed back for a file it did not create there itself.
TEST_F(RegularFileTest, CreatedStatusIsTheNewNamesIdentity) {
  testing::write_file(dir / "s", "data");
  testing::write_file(dir / "existing", "old");
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  // One row per way of arriving at the destination: created, existing, created behind a link, and
  // not reached because the source is missing. The first alone hands back a status.
  struct expectation {
    std::string dest;
    bool new_dest;
    bool through_link;
    std::string source;
    bool created;
  } cases[] = {
      {"fresh", true, false, "s", true},
      {"existing", false, false, "s", false},
      {"link", true, true, "s", false},
      {"failed", true, false, "missing", false},
  };
  for (const expectation &c : cases) {
    testing::run_result result = testing::run_function([&] {
      struct stat status;
      // Always taken from "s", since the row with the missing source has no file to examine.
      if (stat((dir / "s").c_str(), &status) != 0)
        return testing::child_failure("examining the source: %s", strerror(errno));
      copy_options o = install_options();
      o.report_debug = false;
      o.write_through_dangling = c.through_link;
      regular_file_result copied;
      // Filled with a pattern so that a status the call leaves alone cannot pass for "none": a
      // zero st_mode must have been put there by the engine.
      memset(&copied.created_status, 0xff, sizeof copied.created_status);
      const struct stat &created = copied.created_status;
      copy_run engine_run;
      std::string source = dir / c.source, dest = dir / c.dest;
      bool ok = copy_regular_file({.source_name = source.c_str(),
                                   .dest_name = c.dest.c_str(),
                                   .dest_dir_fd = AT_FDCWD,
                                   .dest_rel_name = dest.c_str(),
                                   .options = o,
                                   .dest_mode = 0600,
                                   .omitted_permissions = 0,
                                   .new_dest = c.new_dest,
                                   .source_status = &status},
                                  engine_run, &copied);
      // A real file has type bits in st_mode, so 0 can stand for "nothing handed back".
      if (created.st_mode == 0)
        printf("none\n");
      else
        printf("%ju %ju\n", static_cast<uintmax_t>(created.st_ino),
               static_cast<uintmax_t>(created.st_dev));
      return ok ? 0 : 1;
    });
    EXPECT_EQ(result.status, c.source == "s" ? 0 : 1) << c.dest << ": " << result.err;
    std::string expected = "none\n";
    if (c.created) {
      struct stat now = status_of(dir / c.dest);
      // Inode and device number together identify the file. They are read afresh from the name
      // after the child has ended.
      expected = std::to_string(now.st_ino) + " " + std::to_string(now.st_dev) + "\n";
    }
    EXPECT_EQ(result.out, expected) << c.dest;
  }
}

TEST_F(RegularFileTest, DirectoryNamesAreRefused) {
  testing::write_file(dir / "s", "x");
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  // The three messages show the different ways in: a trailing slash, creation that insists on a
  // free name, and opening an existing name for writing.
  struct {
    const char *dest;
    bool new_dest;
    const char *err;
  } cases[] = {
      {"dir/", true, "cannot create regular file 'dir/': Not a directory\n"},
      {"dir", true, "cannot create regular file 'dir': File exists\n"},
      {"dir", false, "cannot create regular file 'dir': Is a directory\n"},
  };
  for (const auto &c : cases) {
    copy_request r{dir / "s", c.dest, c.dest, dir.path()};
    r.new_dest = c.new_dest;
    r.options.report_debug = false;
    testing::run_result result = run_copy(r);
    EXPECT_EQ(result.status, 1) << c.dest;
    EXPECT_EQ(result.err, program_prefix() + c.err) << c.dest;
    // Nothing was written inside the directory under some other name.
    EXPECT_EQ(entries_of(dir / "dir"), std::vector<std::string>{}) << c.dest;
  }
}

// With remove_dest_on_open_error a destination that cannot be opened is
// removed and made afresh; removal failures are reported.
TEST_F(RegularFileTest, UnopenableDestinationIsRemovedWhenAsked) {
  testing::write_file(dir / "s", "fresh");
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  // A directory cannot be opened for writing, and unlink does not remove it either, so the removal
  // itself fails and has to be reported.
  copy_request r{dir / "s", "dir", "dir", dir.path()};
  r.new_dest = false;
  r.options.report_debug = false;
  r.options.report_actions = true;
  r.options.remove_dest_on_open_error = true;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, diagnostic_line("cannot remove 'dir': Is a directory"));
  EXPECT_EQ(result.out, "new_dest=0\n");

  // A running program cannot be opened for writing, but it can be removed.
  std::string program = dir / "busy";
  // A private copy of a program, because the test has it running and then removed.
  testing::write_file(program, testing::read_file("/bin/sleep"), 0755);
  pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), "busy", "10", static_cast<char *>(nullptr));
    // _exit leaves without flushing buffers or running exit handlers inherited from the test
    // process.
    _exit(127);
  }
  // The child executes the program at some moment after the fork. Up to 100 tries, 10 ms apart,
  // wait until opening it for writing fails with ETXTBSY, which shows that it is running.
  for (int i = 0; i < 100; i++) {
    int fd = open(program.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == ETXTBSY)
      break;
    if (fd >= 0)
      close(fd);
    usleep(10000);
  }
  copy_request busy{dir / "s", "busy", "busy", dir.path()};
  busy.new_dest = false;
  busy.options = r.options;
  result = run_copy(busy);
  // The program has to be running for the whole copy, so it is stopped only now, and then reaped.
  kill(child, SIGKILL);
  testing::wait_for_child(child, "the busy program");
  EXPECT_EQ(result.status, 0) << result.err;
  // The request said that the file existed. Since it was removed and made again, the result turns
  // to 1.
  EXPECT_EQ(result.out, "removed 'busy'\nnew_dest=1\n");
  EXPECT_EQ(testing::read_file(program), "fresh");
}

TEST_F(RegularFileTest, CloneRequiredWhereImpossibleRemovesTheNewFile) {
  need_no_clone();
  testing::write_file(dir / "s", "clone me");
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.reflink_mode = REFLINK_ALWAYS;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, program_prefix() + "failed to clone 'd' from '" + dir.path() +
                            "/s': Operation not supported\n");
  // All three fields are "unknown": neither the in-kernel copy nor the read loop is tried when a
  // clone is required.
  EXPECT_EQ(result.out, report("unknown", "unknown", "unknown") + "new_dest=1\n");
  EXPECT_FALSE(exists(dir / "d"));

  // An existing file is kept.
  testing::write_file(dir / "d", "kept");
  // With new_dest false the failed clone must not remove the name, because this call did not
  // create it.
  r.new_dest = false;
  result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(exists(dir / "d"));
}

// The data is all there when only a metadata step fails: the new file
// stays. Here the owner cannot be given away by an unprivileged user, which
// with strict_keep fails the file.
TEST_F(RegularFileTest, MetadataFailureKeepsTheCompleteNewFile) {
  SKIP_UNLESS_ROOT("to drop to an unprivileged user");
  // The directory goes to the unprivileged user so that the child can create "d" in it. "s" is
  // written afterwards and stays with root, which gives an owner the child cannot hand on; its
  // mode 0644 lets the child read it.
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  std::string data = random_bytes(200 * KiB, 13);
  testing::write_file(dir / "s", data, 0644);
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.report_debug = false;
  r.options.keep_owner = true;
  r.options.strict_keep = true;
  r.options.privileged_chown = true;
  r.options.privileged_owner = false;
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  testing::run_result result = run_copy(r, as_nobody);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            diagnostic_line("failed to preserve ownership for 'd': Operation not permitted"));
  EXPECT_EQ(result.out, "new_dest=1\n");
  // Compared in full: the ownership step comes after the data, so its failure must not cost any of
  // it.
  EXPECT_EQ(testing::read_file(dir / "d"), data);
  EXPECT_EQ(status_of(dir / "d").st_uid, testing::nobody_uid);
}

// A file written through a dangling symbolic link (write_through_dangling)
// lies behind a name this call did not make: whatever fails, the link stays,
// and the file it leads to is not taken away by unlinking the link's name.
TEST(RegularFileThroughLink, FailureKeepsTheLink) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, MiB);
  // 600 KiB of the 1 MiB file system, which leaves at most 424 KiB: too little for a second copy,
  // as the last row needs.
  testing::write_file(*fs / "s", random_bytes(600 * KiB, 14));
  struct {
    const char *what;
    reflink_mode reflink;
    const char *err;
  } cases[] = {
      {"clone required where impossible", REFLINK_ALWAYS,
       "failed to clone 'd' from 's': Operation not supported\n"},
      {"no space for the data", REFLINK_NEVER, "error writing 'd': No space left on device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Target and link are made afresh for each case, so that the link dangles again when the copy
    // starts.
    unlink((*fs / "target").c_str());
    unlink((*fs / "d").c_str());
    ASSERT_EQ(symlink("target", (*fs / "d").c_str()), 0);
    copy_request r{"s", "d", "d", fs->path()};
    r.options.reflink_mode = c.reflink;
    r.options.report_debug = false;
    r.options.write_through_dangling = true;
    testing::run_options in_fs;
    // The source is named "s" without a directory, so the child has to run inside the file system.
    // The messages then stay free of the mount path.
    in_fs.cwd = fs->path();
    testing::run_result result = run_copy(r, in_fs);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, program_prefix() + c.err);
    EXPECT_TRUE(S_ISLNK(status_of(*fs / "d").st_mode));
    // The file behind the link stays too, even though this call created it and could not finish
    // it.
    EXPECT_TRUE(S_ISREG(status_of(*fs / "target").st_mode));
  }
}

// The unfinished new file is removed only while its name still is that
// file: a file put in its place during the copy stays.
std::string replace_from, replace_to;
// Stands in for write: puts another file in the place of the destination and then reports a full
// disk. errno is set after the rename because that call may change it.
ssize_t replacing_write(int, const void *, size_t) {
  rename(replace_from.c_str(), replace_to.c_str());
  errno = ENOSPC;
  return -1;
}

TEST_F(RegularFileTest, FileThatReplacedTheNewOneIsNotRemoved) {
  testing::write_file(dir / "s", random_bytes(100 * KiB, 15));
  testing::write_file(dir / "other", "someone else's");
  copy_request r{dir / "s", dir / "d", "d"};
  r.options.reflink_mode = REFLINK_NEVER;
  r.options.report_debug = false;
  // The two names and the hook are set in the child, after the status was taken. The swap then
  // happens at the copy's first write, when "d" has been created and is open.
  r.after_status = [&] {
    replace_from = dir / "other";
    replace_to = dir / "d";
    testing::io_write_call = replacing_write;
  };
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, diagnostic_line("error writing 'd': No space left on device"));
  EXPECT_EQ(testing::read_file(dir / "d"), "someone else's");
  // "other" has moved to "d", and the unfinished file lost its name through that rename.
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"d", "s"}));
}

TEST(RegularFileReadOnly, ReadOnlyDestinationIsRefused) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, MiB);
  testing::temp_dir dir;
  testing::write_file(dir / "s", "data");
  testing::write_file(*fs / "existing", "old");
  // Has to come after the file was written, as nothing can be created on the mount from here on.
  ASSERT_TRUE(fs->remount_read_only());
  for (bool new_dest : {true, false}) {
    // The empty third argument makes messages use dest itself, so the expected text is built from
    // r.dest.
    copy_request r{dir / "s", new_dest ? "d" : "existing", "", fs->path()};
    r.new_dest = new_dest;
    r.options.report_debug = false;
    testing::run_result result = run_copy(r);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, program_prefix() + "cannot create regular file '" + r.dest +
                              "': Read-only file system\n");
  }
  // No "d" was created, and the existing file was neither removed nor, as the next check shows,
  // truncated.
  EXPECT_EQ(entries_of(fs->path()), std::vector<std::string>{"existing"});
  EXPECT_EQ(testing::read_file(*fs / "existing"), "old");
}

// A full file system in the middle of the copy: the message of the route
// taken, false, and the half-written new file removed; the other files of
// the file system untouched. A destination that existed before is kept.
TEST(RegularFileFull, NoSpaceMidCopyRemovesTheNewFile) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, MiB);
  // Two files of 600 KiB need 1200 KiB, but the file system holds 1024, so the copy gets some way
  // and then runs out.
  testing::write_file(*fs / "s", random_bytes(600 * KiB, 7));
  testing::write_file(*fs / "other", "untouched");
  struct {
    reflink_mode reflink;
    bool new_dest;
    const char *err;
    // Without "new_dest=N" after it, because this child prints nothing itself.
    std::string report_line;
  } cases[] = {
      // The failed in-kernel copy is what the report names.
      {REFLINK_AUTO, true, "error copying 's' to 'd': No space left on device\n",
       report("unsupported", "unsupported", "no")},
      {REFLINK_NEVER, true, "error writing 'd': No space left on device\n",
       report("avoided", "no", "no")},
      {REFLINK_NEVER, false, "error writing 'd': No space left on device\n",
       report("avoided", "no", "no")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.reflink) + " new " + std::to_string(c.new_dest));
    if (!c.new_dest)
      testing::write_file(*fs / "d", "existed");
    copy_request r{"s", "d", "d", fs->path()};
    r.options.reflink_mode = c.reflink;
    r.new_dest = c.new_dest;
    testing::run_options in_fs;
    testing::run_result result = testing::run_function([&] {
      // Lets the source be named plainly "s", as the messages expect.
      if (chdir(fs->path().c_str()) != 0)
        return testing::child_failure("chdir: %s", strerror(errno));
      struct stat status;
      stat("s", &status);
      int dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
      copy_run engine_run;
      regular_file_result copied;
      return copy_regular_file({.source_name = "s",
                                .dest_name = "d",
                                .dest_dir_fd = dir_fd,
                                .dest_rel_name = "d",
                                .options = r.options,
                                .dest_mode = 0600,
                                .omitted_permissions = 0,
                                .new_dest = r.new_dest,
                                .source_status = &status},
                               engine_run, &copied)
                 ? 0 : 1;
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, program_prefix() + c.err);
    EXPECT_EQ(result.out, c.report_line);
    // The two outcomes differ by who made the file: a new one is gone and the listing shows the
    // others, while an existing one stays, though its contents are not checked.
    if (c.new_dest) {
      EXPECT_EQ(entries_of(fs->path()), (std::vector<std::string>{"other", "s"}));
    } else {
      EXPECT_TRUE(exists(*fs / "d"));
      unlink((*fs / "d").c_str());
    }
    EXPECT_EQ(testing::read_file(*fs / "other"), "untouched");
  }
}

// Damages the data of name on disk without its file system knowing, so that
// reading it fails its checksum: finds the file's first 4096 bytes in the
// image and changes them there. False when they cannot be found.
bool damage_on_disk(const testing::mounted_fs &fs, const std::string &name,
                    const std::string &data) {
  int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // Brings the data into the image, where it is about to be searched for. Pages still unwritten
  // could also not be dropped from the cache further down.
  fsync(file);
  sync();
  int image = open(fs.image().c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0 || image < 0)
    return false;
  // Each window reaches 4096 bytes into the next one, so a block lying across a MiB boundary is
  // still found whole in one of them.
  std::string chunk(MiB + 4096, '\0');
  off_t found = -1;
  for (off_t at = 0; found < 0; at += MiB) {
    ssize_t n = pread(image, chunk.data(), chunk.size(), at);
    // Fewer bytes than the block searched for cannot contain it, so this is also the end of the
    // image. An error, being negative, ends the search too.
    if (n < 4096)
      break;
    size_t hit = std::string_view(chunk.data(), static_cast<size_t>(n)).find(data.substr(0, 4096));
    // The hit is relative to the window. Found 8192 bytes into the window at 2 MiB, the block lies
    // at 2105344 in the image.
    if (hit != std::string_view::npos)
      found = at + static_cast<off_t>(hit);
  }
  // Eight bytes are changed 100 past the start of the block, so just its contents are damaged and
  // the structures of the file system stay whole.
  bool damaged = found >= 0 && pwrite(image, "damaged!", 8, found + 100) == 8 &&
                 fsync(image) == 0;
  // Forget the file's cached pages so the next read goes to the disk.
  posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
  close(image);
  close(file);
  return damaged;
}

// A read error from the file system under the source: btrfs refuses data
// whose checksum no longer matches, with EIO. The copy fails with the read's
// message and the new destination does not stay.
TEST(RegularFileIoError, ReadErrorIsReportedAndTheNewFileRemoved) {
  MOUNT_OR_SKIP(fs, testing::fs_type::btrfs, 256 * MiB);
  std::string data = random_bytes(256 * KiB, 10);
  testing::write_file(*fs / "s", data);
  if (!damage_on_disk(*fs, *fs / "s", data))
    GTEST_SKIP() << "the file's data could not be found in the image";
  // Reads once as a check: the test makes sense only if the damage really comes back as EIO.
  int probe = open((*fs / "s").c_str(), O_RDONLY | O_CLOEXEC);
  char byte[4096];
  ssize_t n = read(probe, byte, sizeof byte);
  // Saved at once, because close may overwrite errno before it is looked at.
  int read_errno = errno;
  close(probe);
  if (n >= 0 || read_errno != EIO)
    GTEST_SKIP() << "the damaged file still reads; no EIO to test with";

  // The destination lies on another file system than the source, so the clone is no way out and
  // the damaged data has to be read.
  testing::temp_dir dir;
  // Both the in-kernel copy and the read loop must name the source as what failed, with the same
  // message.
  for (reflink_mode reflink : {REFLINK_AUTO, REFLINK_NEVER}) {
    copy_request r{*fs / "s", dir / "d", "d"};
    r.options.reflink_mode = reflink;
    r.options.report_debug = false;
    testing::run_result result = run_copy(r);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              program_prefix() + "error reading '" + *fs / "s" + "': Input/output error\n");
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{});
  }
}

// ---- cloning on btrfs ----

// Whether every extent of fd is marked shared with another file.
bool all_extents_shared(int fd) {
  constexpr unsigned count = 64;
  // One block of memory for the header and, right behind it, room for 64 extent records, as the
  // ioctl expects. The vector starts zeroed, which covers the fields not set below.
  std::vector<char> storage(sizeof(fiemap) + count * sizeof(fiemap_extent));
  auto *map = reinterpret_cast<fiemap *>(storage.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  // Has the file written out first, so that its extents have a place on disk when they are listed.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = count;
  // A file without extents counts as not shared, so an empty copy cannot pass for a clone.
  if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
    return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; i++)
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED))
      return false;
  return true;
}

TEST(RegularFileOnBtrfs, CloneSharesTheBlocks) {
  MOUNT_OR_SKIP(fs, testing::fs_type::btrfs, 256 * MiB);
  std::string data = random_bytes(8 * MiB, 8);
  testing::write_file(*fs / "s", data);
  // Writes out the source before the free space is measured; otherwise its 8 MiB could be charged
  // to the clone.
  sync();
  unsigned long long free_before = fs->free_bytes();
  testing::run_result result = run_copy({*fs / "s", *fs / "d", "d"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The clone does the whole job, so neither the in-kernel copy nor the search for holes is
  // reached.
  EXPECT_EQ(result.out, report("unknown", "yes", "unknown") + "new_dest=1\n");
  EXPECT_EQ(testing::read_file(*fs / "d"), data);
  int fd = open((*fs / "d").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(all_extents_shared(fd));
  close(fd);
  // Needed a second time, so that whatever the copy allocated is counted in the free space.
  sync();
  // Sharing costs no data blocks: far less than the 8 MiB of a copy.
  EXPECT_GT(static_cast<long long>(fs->free_bytes()), static_cast<long long>(free_before) - MiB);
  EXPECT_EQ(status_of(*fs / "d").st_mode & 07777, 0600u);
}

// A clone refused for lack of space fails the file: no copy is tried
// instead, and the destination, which existed before, stays.
TEST(RegularFileOnBtrfs, CloneOutOfSpaceFailsWithoutFallingBack) {
  std::string why;
  // Data and metadata share one pool, so filling it leaves none for the
  // clone's extent references.
  MOUNT_OR_SKIP(fs, testing::fs_type::btrfs, 64 * MiB, {"--mixed"});
  // Many small extents need many references in the clone.
  int fd = open((*fs / "s").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  std::string block = random_bytes(4096, 11);
  // 4000 blocks of 4096 bytes, one every 8192, leave a hole after each but the last, so
  // neighbouring pieces cannot merge into one extent. The file is 32763904 bytes long and holds
  // 16384000 bytes of data.
  for (off_t i = 0; i < 4000; i++)
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), i * 8192), 4096);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  // The destination is made while there is still room, since the test is about cloning into a file
  // that exists.
  testing::write_file(*fs / "d", "");
  sync();
  // Fill the file system with files of 128 KiB, the last ones partly.
  std::string chunk = random_bytes(128 * KiB, 12);
  int files = 0;
  for (bool full = false; !full; files++) {
    fd = open((*fs / ("fill" + std::to_string(files))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
              0644);
    // Leaving here skips the increment, so files counts just the fill files that were created.
    if (fd < 0)
      break;
    // The small piece is tried even when the large one did not fit, to use up the gaps that
    // remain. A short write of either marks the file system as full.
    for (size_t piece : {chunk.size(), size_t{4096}})
      if (write(fd, chunk.data(), piece) != static_cast<ssize_t>(piece))
        full = true;
    close(fd);
  }
  sync();

  // Opening the destination needs a little room too: give space back one
  // file at a time until the open works, and see what the clone does then.
  copy_request r{*fs / "s", *fs / "d", "d"};
  r.new_dest = false;
  // A clone on a full file system can take half a minute.
  testing::run_options slow;
  // Well above the half minute mentioned, so a slow refusal is not taken for a hang.
  slow.time_limit = std::chrono::seconds(100);
  testing::run_result result;
  for (int file = 0; file < files; file++) {
    result = run_copy(r, slow);
    // Any other outcome, success included, means that the destination could be opened and the
    // clone was tried, so no more space is given back.
    if (result.err.find("cannot create regular file") == std::string::npos)
      break;
    unlink((*fs / ("fill" + std::to_string(file))).c_str());
    sync();
  }
  // One freed file may have made room for the clone as well. Then there is no refusal to look at.
  if (result.status == 0)
    GTEST_SKIP() << "the file system had room for the clone once the file could be opened";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, program_prefix() + "failed to clone 'd' from '" + *fs / "s" +
                            "': No space left on device\n");
  // The in-kernel copy and the hole detection are still "unknown", which shows that no other way
  // of copying was started.
  EXPECT_EQ(result.out, report("unknown", "unknown", "unknown") + "new_dest=0\n");
  EXPECT_TRUE(exists(*fs / "d"));
}

// A refusal on one pair of file systems does not keep another pair from
// cloning in the same run.
TEST(RegularFileOnBtrfs, RefusalElsewhereDoesNotStopTheClone) {
  MOUNT_OR_SKIP(refusing, testing::fs_type::tmpfs, 16 * MiB);
  MOUNT_OR_SKIP(fs, testing::fs_type::btrfs, 256 * MiB);
  std::string data = random_bytes(MiB, 14);
  testing::write_file(*refusing / "s", data);
  testing::write_file(*fs / "s", data);
  sync();
  // The two mounts take turns, so each clone on btrfs follows a refusal on tmpfs, and the second
  // refusal follows a successful clone. A memory kept for the run as a whole would get one of them
  // wrong.
  testing::run_result result = run_copies({{*refusing / "s", *refusing / "d", "d"},
                                           {*fs / "s", *fs / "d", "d"},
                                           {*refusing / "s", *refusing / "e", "e"},
                                           {*fs / "s", *fs / "e", "e"}});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string refused = report("yes", "unsupported", "no") + "new_dest=1\n";
  std::string cloned = report("unknown", "yes", "unknown") + "new_dest=1\n";
  EXPECT_EQ(result.out, refused + cloned + refused + cloned);
  for (const char *name : {"d", "e"}) {
    EXPECT_EQ(testing::read_file(*refusing / name), data) << name;
    EXPECT_EQ(testing::read_file(*fs / name), data) << name;
    // The report line alone would rest on the engine's word; the extents show that the blocks are
    // really shared.
    int fd = open((*fs / name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(all_extents_shared(fd)) << name;
    close(fd);
  }
}

TEST(RegularFileOnBtrfs, CloneNeverCopiesTheBytes) {
  MOUNT_OR_SKIP(fs, testing::fs_type::btrfs, 256 * MiB);
  std::string data = random_bytes(MiB, 9);
  testing::write_file(*fs / "s", data);
  copy_request r{*fs / "s", *fs / "d", "d"};
  // This has to keep the in-kernel copy away too, because btrfs may serve that by sharing blocks.
  // The "avoided" below shows that it does.
  r.options.reflink_mode = REFLINK_NEVER;
  testing::run_result result = run_copy(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, report("avoided", "no", "no") + "new_dest=1\n");
  EXPECT_EQ(testing::read_file(*fs / "d"), data);
  int fd = open((*fs / "d").c_str(), O_RDONLY | O_CLOEXEC);
  // The file system could have cloned, so extents that are not shared mean that the bytes were
  // really written again.
  EXPECT_FALSE(all_extents_shared(fd));
  close(fd);
}

}
}
