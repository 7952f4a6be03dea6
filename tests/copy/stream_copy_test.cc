#include "src/copy/stream_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/copy/offload_testing.h"
#include "src/copy/transfer_report.h"
#include "src/copy/zero_bytes.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

std::string prefix() { return std::string(program_invocation_short_name) + ": "; }

int open_file(const std::string &name, int flags) {
  int fd = open(name.c_str(), flags | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
  return fd;
}

// Which of the granularity-sized pieces of fd the kernel reports as data.
std::vector<bool> data_map(int fd, off_t size, size_t granularity) {
  std::vector<bool> data((size + granularity - 1) / granularity, false);
  off_t at = 0;
  while (at < size) {
    off_t start = lseek(fd, at, SEEK_DATA);
    if (start < 0)
      break;
    off_t end = lseek(fd, start, SEEK_HOLE);
    for (off_t piece = start / granularity; piece * static_cast<off_t>(granularity) < end; piece++)
      data[piece] = true;
    at = end;
  }
  return data;
}

// Source contents made of runs of data and of zeros of random lengths.
std::string random_runs(std::mt19937 &random, size_t granularity) {
  std::string contents;
  int runs = 1 + static_cast<int>(random() % 12);
  for (int i = 0; i < runs; i++) {
    size_t length = random() % 4 == 0 ? random() % 100
                                      : (random() % 40) * granularity + random() % 3 * 7;
    if (random() % 2)
      contents.append(length, '\0');
    else
      for (size_t j = 0; j < length; j++)
        contents.push_back(static_cast<char>(1 + random() % 255));
  }
  return contents;
}

// For random sequences of data and zero runs, random buffer sizes and both
// hole modes, the read loop gives a destination equal to the source byte for
// byte, with a hole exactly where a whole piece of the granularity was zero
// (checked where the file system reports holes at that granularity).
TEST(CopyStream, RandomRunsCopyExactlyAndSparsely) {
  testing::temp_dir dir;
  std::string source = dir / "source", dest = dir / "dest";
  int probe = open_file(dir / "probe", O_RDWR | O_CREAT);
  struct stat fs_status;
  ASSERT_EQ(fstat(probe, &fs_status), 0);
  close(probe);
  const size_t granularity = static_cast<size_t>(fs_status.st_blksize);
  std::mt19937 random(20261221);
  int sparse_checked = 0;
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string contents = random_runs(random, granularity);
    testing::write_file(source, contents);
    int in = open_file(source, O_RDONLY);
    int out = open_file(dest, O_RDWR | O_CREAT | O_TRUNC);
    copy_buffer buffer;
    buffer.size = granularity * (1 + random() % 40);
    bool punch = random() % 2;
    transfer_report = {};
    stream_result result;
    ASSERT_TRUE(copy_stream(in, out, &buffer, granularity, punch, false, "source", "dest",
                            UINTMAX_MAX, &result));
    release_copy_buffer(&buffer);
    EXPECT_EQ(transfer_report.sparse_scan_state, REPORT_YES);
    EXPECT_EQ(transfer_report.offload_state, REPORT_AVOIDED);
    ASSERT_EQ(result.bytes_read, static_cast<off_t>(contents.size()));
    if (result.ended_in_hole) {
      ASSERT_EQ(ftruncate(out, result.bytes_read), 0);
    }
    close(in);
    ASSERT_EQ(testing::read_file(dest), contents);

    std::vector<bool> data = data_map(out, static_cast<off_t>(contents.size()), granularity);
    for (size_t piece = 0; piece < data.size(); piece++) {
      size_t start = piece * granularity;
      size_t length = std::min(granularity, contents.size() - start);
      bool zero = all_zero_bytes(contents.data() + start, length);
      if (!zero) {
        EXPECT_TRUE(data[piece]) << "data piece " << piece << " reported as a hole";
      } else if (length == granularity) {
        EXPECT_FALSE(data[piece]) << "zero piece " << piece << " was written";
      }
    }
    sparse_checked++;
    close(out);
  }
  EXPECT_EQ(sparse_checked, 150);
}

// Without hole detection every byte is written; zeros too.
TEST(CopyStream, PlainCopyWritesZerosAndTakesTheInKernelCopy) {
  testing::temp_dir dir;
  std::string contents(300000, '\0');
  contents += "end";
  testing::write_file(dir / "s", contents);
  for (bool offload : {false, true}) {
    int in = open_file(dir / "s", O_RDONLY);
    int out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
    copy_buffer buffer;
    buffer.size = 131072;
    transfer_report = {};
    stream_result result;
    ASSERT_TRUE(copy_stream(in, out, &buffer, 0, false, offload, "s", "d", UINTMAX_MAX,
                            &result));
    release_copy_buffer(&buffer);
    close(in);
    struct stat status;
    ASSERT_EQ(fstat(out, &status), 0);
    close(out);
    EXPECT_EQ(result.bytes_read, static_cast<off_t>(contents.size()));
    EXPECT_FALSE(result.ended_in_hole);
    EXPECT_EQ(testing::read_file(dir / "d"), contents);
    EXPECT_GE(status.st_blocks * 512, static_cast<blkcnt_t>(contents.size()) - 4096);
    EXPECT_EQ(transfer_report.offload_state, offload ? REPORT_YES : REPORT_AVOIDED);
    EXPECT_EQ(transfer_report.sparse_scan_state, REPORT_NO);
  }
}

// A byte limit stops the copy there, by either route.
TEST(CopyStream, StopsAtTheByteLimit) {
  testing::temp_dir dir;
  testing::write_file(dir / "s", std::string(10000, 'a') + std::string(10000, 'b'));
  for (bool offload : {false, true}) {
    int in = open_file(dir / "s", O_RDONLY);
    int out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
    copy_buffer buffer;
    buffer.size = 4096;
    stream_result result;
    ASSERT_TRUE(copy_stream(in, out, &buffer, 0, false, offload, "s", "d", 10001, &result));
    release_copy_buffer(&buffer);
    EXPECT_EQ(result.bytes_read, 10001);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 10001);
    close(in);
    close(out);
    EXPECT_EQ(testing::read_file(dir / "d"), std::string(10000, 'a') + "b");
  }
}

// A pipe cannot be copied in the kernel: the loop reads it instead, and the
// report says the in-kernel copy was not supported.
TEST(CopyStream, PipeFallsBackToReading) {
  testing::temp_dir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string contents(200000, 'p');
  std::thread writer([&] {
    size_t done = 0;
    while (done < contents.size()) {
      ssize_t n = write(fds[1], contents.data() + done, contents.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  int out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
  copy_buffer buffer;
  buffer.size = 65536;
  transfer_report = {};
  stream_result result;
  bool ok = copy_stream(fds[0], out, &buffer, 0, false, true, "p", "d", UINTMAX_MAX, &result);
  writer.join();
  release_copy_buffer(&buffer);
  close(fds[0]);
  close(out);
  EXPECT_TRUE(ok);
  EXPECT_EQ(transfer_report.offload_state, REPORT_UNSUPPORTED);
  EXPECT_EQ(testing::read_file(dir / "d"), contents);
}

// An empty file gives nothing to the in-kernel copy, which then leaves the
// end of file to the read loop: the state stays unknown.
TEST(CopyStream, EmptySourceLeavesTheOffloadStateUnknown) {
  testing::temp_dir dir;
  testing::write_file(dir / "s", "");
  int in = open_file(dir / "s", O_RDONLY);
  int out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
  copy_buffer buffer;
  buffer.size = 4096;
  transfer_report = {};
  stream_result result;
  EXPECT_TRUE(copy_stream(in, out, &buffer, 0, false, true, "s", "d", UINTMAX_MAX, &result));
  release_copy_buffer(&buffer);
  close(in);
  close(out);
  EXPECT_EQ(result.bytes_read, 0);
  EXPECT_EQ(transfer_report.offload_state, REPORT_UNSET);
}

TEST(CopyStream, FailuresNameTheFileAndTheError) {
  testing::temp_dir dir;
  testing::write_file(dir / "s", std::string(5000, 's'));
  struct {
    const char *what;
    bool source_write_only;
    const char *dest;
    bool offload;
    size_t granularity;
    const char *err;
  } cases[] = {
      {"unreadable source", true, "d", true, 0,
       "error reading 'src name': Bad file descriptor\n"},
      {"full device", false, "/dev/full", false, 0,
       "error writing 'dst name': No space left on device\n"},
      {"full device with holes", false, "/dev/full", false, 512,
       "error writing 'dst name': No space left on device\n"},
  };
  for (const auto &c : cases) {
    testing::run_result r = testing::run_function([&] {
      int in = open_file(dir / "s", c.source_write_only ? O_WRONLY : O_RDONLY);
      std::string dest = c.dest[0] == '/' ? std::string(c.dest) : dir / c.dest;
      int out = open_file(dest, O_WRONLY | O_CREAT | O_TRUNC);
      copy_buffer buffer;
      buffer.size = 4096;
      stream_result result;
      return copy_stream(in, out, &buffer, c.granularity, false, c.offload, "src name",
                         "dst name", UINTMAX_MAX, &result) ? 0 : 1;
    });
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, prefix() + c.err) << c.what;
  }
}

// A full file system stops the copy with the error of the route taken: the
// in-kernel copy (not a reason to fall back to reading) or the write.
TEST(CopyStream, FullFileSystemFailsEitherRoute) {
  std::string why;
  auto fs = testing::mounted_fs::make(testing::fs_type::tmpfs, 1 << 20, &why);
  if (!fs)
    GTEST_SKIP() << why;
  // On the same file system, so the in-kernel copy is not refused as
  // crossing file systems.
  testing::write_file(*fs / "s", std::string(600 << 10, 'f'));
  for (bool offload : {true, false}) {
    testing::run_result r = testing::run_function([&] {
      int in = open_file(*fs / "s", O_RDONLY);
      int out = open_file(*fs / "d", O_WRONLY | O_CREAT | O_TRUNC);
      copy_buffer buffer;
      buffer.size = 131072;
      stream_result result;
      return copy_stream(in, out, &buffer, 0, false, offload, "s", "d", UINTMAX_MAX, &result)
                 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix() + (offload ? "error copying 's' to 'd': No space left on device\n"
                                         : "error writing 'd': No space left on device\n"));
    unlink((*fs / "d").c_str());
  }
}

}
}
