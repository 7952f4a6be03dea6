/*
 * Copies files with known patterns of data and holes through copy_extents and checks the bytes,
 * the size and the space used in the result. Most tests go through make_file, which builds a
 * source from a layout, and copy_file, which opens both ends and finds the first data offset
 * before the copy. Sources that change length are imitated by stating a wrong size or by replacing
 * the read call, and failures are provoked with pipes and /dev/full in a child whose messages are
 * compared.
 */
#include "src/copy/extent_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/io_retry_testing.h"
#include "src/copy/transfer_report.h"
#include "tests/support/file_probes.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

std::string prefix() { return std::string(program_invocation_short_name) + ": "; }

// Typed as off_t so that products such as 64 * KiB can be used as file offsets and lengths without
// conversion.
constexpr off_t KiB = 1024, MiB = 1024 * 1024;

struct piece {
  off_t offset;
  off_t length;
  char byte;  // '\0' writes zeros that are data on disk
};

// A file described by what is written to it; ranges that no piece covers stay unwritten and become
// holes.
struct layout {
  const char *name;
  std::vector<piece> pieces;
  // May lie beyond the last piece, which leaves a hole at the end: the first layout has data up to
  // 1 MiB + 128 KiB but a size of 2 MiB.
  off_t size;
};

const layout layouts[] = {
    {"data, hole, data, hole", {{0, 64 * KiB, 'a'}, {MiB + 64 * KiB, 64 * KiB, 'b'}}, 2 * MiB},
    {"hole first", {{MiB, 4 * KiB, 'c'}}, MiB + 4 * KiB},
    {"only a hole", {}, MiB},
    {"written zeros inside data",
     {{0, 12 * KiB, 'a'}, {12 * KiB, 16 * KiB, '\0'}, {28 * KiB, 4 * KiB, 'b'},
      {MiB, 8 * KiB, 'e'}},
     MiB + 8 * KiB},
};

// The ASSERT macros only return from this function, so a caller carries on after a failure here,
// although the test is marked as failed.
void make_file(const std::string &name, const layout &l) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (const piece &p : l.pieces) {
    std::string bytes(static_cast<size_t>(p.length), p.byte);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), p.offset), p.length);
  }
  // Extends the file to its full size without writing, which creates the trailing hole, or the
  // whole file when there are no pieces.
  ASSERT_EQ(ftruncate(fd, l.size), 0);
  // Makes the file system settle its allocation before block counts and data ranges are read.
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

using testing::status_of;

// Bytes the kernel reports as data (between SEEK_DATA and SEEK_HOLE).
off_t data_bytes(const std::string &name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  off_t total = 0, at = 0;
  for (;;) {
    // Fails once no data lies at or after the position, which ends the loop; a file that is one
    // hole therefore totals 0.
    off_t start = lseek(fd, at, SEEK_DATA);
    if (start < 0)
      break;
    // The end of a file counts as a hole, so this finds an end even for data that reaches the last
    // byte. The first layout gives 64 KiB + 64 KiB = 128 KiB.
    off_t end = lseek(fd, start, SEEK_HOLE);
    total += end - start;
    at = end;
  }
  close(fd);
  return total;
}

// report: what the copy says it did, filled by copy_extents.
bool copy_file(const std::string &from, const std::string &to, sparse_mode policy,
               off_t stated_size = -1, transfer_report_record *report = nullptr) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat status;
  fstat(in, &status);
  // Gives -1 for a file with no data, and copy_extents receives that value as it is.
  off_t first = lseek(in, 0, SEEK_DATA);
  copy_buffer buffer;
  buffer.size = 131072;
  transfer_report_record transfer_report = {};
  // A stated_size of 0 or more replaces the real size, which lets a test pretend that the status
  // was taken before the file grew. The default of -1 uses the size from fstat.
  bool ok = copy_extents(in, out, &buffer, 4096, first, stated_size >= 0 ? stated_size
                                                                           : status.st_size,
                         policy, false, from.c_str(), to.c_str(), transfer_report);
  if (report)
    *report = transfer_report;
  release_copy_buffer(&buffer);
  close(in);
  close(out);
  return ok;
}

// Every layout under every policy on each file system that lists holes:
// the same bytes; holes kept (and no more data than the source) unless the
// policy is never, which writes every byte; with always, zeros written as
// data in the source become holes too.
void check_layouts(const std::string &dir) {
  for (const layout &l : layouts)
    for (sparse_mode policy : {SPARSE_NEVER, SPARSE_AUTO, SPARSE_ALWAYS}) {
      SCOPED_TRACE(std::string(l.name) + ", policy " + std::to_string(policy));
      std::string source = dir + "/source", dest = dir + "/dest";
      // Rebuilt for every policy, with truncation, so no allocation from an earlier round remains.
      make_file(source, l);
      transfer_report_record transfer_report = {};
      ASSERT_TRUE(copy_file(source, dest, policy, -1, &transfer_report));
      // SPARSE_ALWAYS is expected to report the zero scan as well, except for the layout without
      // pieces, which has no data to scan.
      EXPECT_EQ(transfer_report.sparse_scan_state,
                policy == SPARSE_ALWAYS && !l.pieces.empty() ? REPORT_EXTERNAL_ZEROS
                                                             : REPORT_EXTERNAL);
      EXPECT_EQ(status_of(dest).st_size, l.size);
      EXPECT_EQ(testing::read_file(dest), testing::read_file(source));
      off_t source_data = data_bytes(source), dest_data = data_bytes(dest);
      if (policy == SPARSE_NEVER) {
        // Under SPARSE_NEVER the holes are filled with written zeros, so the whole length must be
        // reported as data.
        EXPECT_EQ(dest_data, l.size);
      } else {
        EXPECT_LE(dest_data, source_data);
        EXPECT_LE(status_of(dest).st_blocks, status_of(source).st_blocks);
      }
      // Counts only pieces with a nonzero byte. The last layout has 40 KiB of data in the source,
      // of which 16 KiB are zeros, so SPARSE_ALWAYS must leave exactly 24 KiB.
      off_t nonzero = 0;
      for (const piece &p : l.pieces)
        nonzero += p.byte ? p.length : 0;
      if (policy == SPARSE_ALWAYS) {
        EXPECT_EQ(dest_data, nonzero);
      }
    }
}

TEST(CopyExtents, LayoutsOnTheScratchFileSystem) {
  testing::temp_dir dir;
  check_layouts(dir.path());
}

TEST(CopyExtents, LayoutsOnTmpfs) {
  // Skips the test where the file system cannot be mounted.
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, 16 * MiB);
  check_layouts(fs->path());
}

TEST(CopyExtents, LayoutsOnXfs) {
  MOUNT_OR_SKIP(fs, testing::fs_type::xfs, 320 * MiB);
  check_layouts(fs->path());
}

// A source that grew after its status was taken is copied to its new end.
TEST(CopyExtents, GrownSourceIsCopiedToItsNewEnd) {
  testing::temp_dir dir;
  layout grown = {"grown", {{0, 64 * KiB, 'a'}, {MiB, 4 * KiB, 'z'}}, MiB + 4 * KiB};
  make_file(dir / "s", grown);
  // The stated sizes are the empty file, the end of the first piece and the start of the second;
  // all lie below the real size of 1 MiB + 4 KiB.
  for (off_t stated : {off_t{0}, 64 * KiB, MiB}) {
    SCOPED_TRACE(stated);
    ASSERT_TRUE(copy_file(dir / "s", dir / "d", SPARSE_AUTO, stated));
    EXPECT_EQ(status_of(dir / "d").st_size, MiB + 4 * KiB);
    EXPECT_EQ(testing::read_file(dir / "d"), testing::read_file(dir / "s"));
  }
}

// A source that shrinks while an extent is read ends where reading ended.
std::string shrinking_name;
// Stands in for read and truncates the source just before the first real read. Clearing the name
// disarms it, so later reads pass straight through.
ssize_t shrinking_read(int fd, void *bytes, size_t length) {
  if (!shrinking_name.empty()) {
    // Cuts 512 KiB of data to 100 KiB, so reading from the start can yield at most 102400 bytes
    // before end of file.
    truncate(shrinking_name.c_str(), 100 * KiB);
    shrinking_name.clear();
  }
  return ::read(fd, bytes, length);
}

TEST(CopyExtents, ShrunkSourceEndsAtItsShorterLength) {
  testing::temp_dir dir;
  make_file(dir / "s", {"shrinking", {{0, 512 * KiB, 's'}}, 2 * MiB});
  shrinking_name = dir / "s";
  testing::io_read_call = shrinking_read;
  bool ok = copy_file(dir / "s", dir / "d", SPARSE_AUTO);
  // Restored before any assertion, since a failed ASSERT leaves the test at once and would keep
  // the replacement installed for later tests.
  testing::io_read_call = ::read;
  ASSERT_TRUE(ok);
  EXPECT_EQ(status_of(dir / "d").st_size, 100 * KiB);
  EXPECT_EQ(testing::read_file(dir / "d"), std::string(100 * KiB, 's'));
}

TEST(CopyExtents, FailuresNameTheFileAndTheError) {
  testing::temp_dir dir;
  make_file(dir / "hole first", layouts[1]);
  make_file(dir / "only hole", layouts[2]);
  struct {
    const char *what;
    const char *source;
    sparse_mode policy;
    // Selects the one unusual descriptor; the other end is an ordinary file or /dev/null, so only
    // the intended step can fail.
    int dest_kind;  // 0 a pipe as source, 1 /dev/full, 2 a pipe as destination
    const char *err;
  } cases[] = {
      {"source cannot seek", "hole first", SPARSE_AUTO, 0,
       "cannot lseek 'src': Illegal seek\n"},
      {"zeros for a gap cannot be written", "hole first", SPARSE_NEVER, 1,
       "'dst:x': write failed: No space left on device\n"},
      {"final size cannot be set", "only hole", SPARSE_AUTO, 2,
       "failed to extend 'dst:x': Invalid argument\n"},
  };
  for (const auto &c : cases) {
    testing::run_result r = testing::run_function([&] {
      int fds[2];
      if (pipe(fds) != 0)
        return testing::child_failure("pipe: %s", strerror(errno));
      // For kind 0 the source name goes unused and the read end of the pipe takes its place.
      int in = c.dest_kind == 0 ? fds[0] : open((dir / c.source).c_str(), O_RDONLY);
      int out = c.dest_kind == 1 ? open("/dev/full", O_WRONLY)
                                 : c.dest_kind == 2 ? fds[1] : open("/dev/null", O_WRONLY);
      copy_buffer buffer;
      buffer.size = 131072;
      transfer_report_record transfer_report = {};
      // A pipe has no data offset to look up, so 0 is passed for it. For "hole first" the offset
      // is 1 MiB, so under SPARSE_NEVER the gap must be filled with zeros, which /dev/full
      // refuses. "only hole" gives -1, which leaves just the final size to set, and a pipe cannot
      // be resized.
      return copy_extents(in, out, &buffer, 4096, c.dest_kind == 0 ? 0 : lseek(in, 0, SEEK_DATA),
                          MiB, c.policy, false, "src", "dst:x", transfer_report) ? 0 : 1;
    });
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, prefix() + c.err) << c.what;
  }
}

}
}
