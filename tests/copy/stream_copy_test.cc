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
#include "tests/support/expected_messages.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/open_file.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::diagnostic_line;
using testing::open_file;
using testing::program_prefix;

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
  unique_fd probe = open_file(dir / "probe", O_RDWR | O_CREAT);
  struct stat fs_status;
  ASSERT_EQ(fstat(probe.get(), &fs_status), 0);
  probe.reset();
  const size_t granularity = static_cast<size_t>(fs_status.st_blksize);
  std::mt19937 random(20261221);
  // Whole pieces of each kind checked, so that the runs are known to have
  // given both holes and data at the granularity.
  int zero_pieces_checked = 0, data_pieces_checked = 0;
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string contents = random_runs(random, granularity);
    testing::write_file(source, contents);
    unique_fd in = open_file(source, O_RDONLY);
    unique_fd out = open_file(dest, O_RDWR | O_CREAT | O_TRUNC);
    copy_buffer buffer;
    buffer.size = granularity * (1 + random() % 40);
    bool punch = random() % 2;
    transfer_report_record transfer_report = {};
    stream_result result;
    ASSERT_TRUE(copy_stream(in.get(), out.get(), &buffer, granularity, punch, false, "source",
                            "dest", UINTMAX_MAX, &result, transfer_report));
    release_copy_buffer(&buffer);
    EXPECT_EQ(transfer_report.sparse_scan_state, REPORT_YES);
    EXPECT_EQ(transfer_report.offload_state, REPORT_AVOIDED);
    ASSERT_EQ(result.bytes_read, static_cast<off_t>(contents.size()));
    if (result.ended_in_hole) {
      ASSERT_EQ(ftruncate(out.get(), result.bytes_read), 0);
    }
    in.reset();
    ASSERT_EQ(testing::read_file(dest), contents);

    std::vector<bool> data = data_map(out.get(), static_cast<off_t>(contents.size()), granularity);
    for (size_t piece = 0; piece < data.size(); piece++) {
      size_t start = piece * granularity;
      size_t length = std::min(granularity, contents.size() - start);
      bool zero = all_zero_bytes(contents.data() + start, length);
      if (!zero) {
        EXPECT_TRUE(data[piece]) << "data piece " << piece << " reported as a hole";
        data_pieces_checked++;
      } else if (length == granularity) {
        EXPECT_FALSE(data[piece]) << "zero piece " << piece << " was written";
        zero_pieces_checked++;
      }
    }
    out.reset();
  }
  EXPECT_GT(zero_pieces_checked, 100);
  EXPECT_GT(data_pieces_checked, 100);
}

// Without hole detection every byte is written; zeros too.
TEST(CopyStream, PlainCopyWritesZerosAndTakesTheInKernelCopy) {
  testing::temp_dir dir;
  std::string contents(300000, '\0');
  contents += "end";
  testing::write_file(dir / "s", contents);
  for (bool offload : {false, true}) {
    unique_fd in = open_file(dir / "s", O_RDONLY);
    unique_fd out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
    copy_buffer buffer;
    buffer.size = 131072;
    transfer_report_record transfer_report = {};
    stream_result result;
    ASSERT_TRUE(copy_stream(in.get(), out.get(), &buffer, 0, false, offload, "s", "d", UINTMAX_MAX,
                            &result, transfer_report));
    release_copy_buffer(&buffer);
    in.reset();
    struct stat status;
    ASSERT_EQ(fstat(out.get(), &status), 0);
    out.reset();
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
    unique_fd in = open_file(dir / "s", O_RDONLY);
    unique_fd out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
    copy_buffer buffer;
    buffer.size = 4096;
    stream_result result;
    transfer_report_record transfer_report = {};
    ASSERT_TRUE(
        copy_stream(in.get(), out.get(), &buffer, 0, false, offload, "s", "d", 10001, &result,
                    transfer_report));
    release_copy_buffer(&buffer);
    EXPECT_EQ(result.bytes_read, 10001);
    EXPECT_EQ(lseek(in.get(), 0, SEEK_CUR), 10001);
    in.reset();
    out.reset();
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
  unique_fd out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
  copy_buffer buffer;
  buffer.size = 65536;
  transfer_report_record transfer_report = {};
  stream_result result;
  bool ok = copy_stream(fds[0], out.get(), &buffer, 0, false, true, "p", "d", UINTMAX_MAX, &result,
                        transfer_report);
  writer.join();
  release_copy_buffer(&buffer);
  close(fds[0]);
  out.reset();
  EXPECT_TRUE(ok);
  EXPECT_EQ(transfer_report.offload_state, REPORT_UNSUPPORTED);
  EXPECT_EQ(testing::read_file(dir / "d"), contents);
}

// An empty file gives nothing to the in-kernel copy, which then leaves the
// end of file to the read loop: the state stays unknown.
TEST(CopyStream, EmptySourceLeavesTheOffloadStateUnknown) {
  testing::temp_dir dir;
  testing::write_file(dir / "s", "");
  unique_fd in = open_file(dir / "s", O_RDONLY);
  unique_fd out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
  copy_buffer buffer;
  buffer.size = 4096;
  transfer_report_record transfer_report = {};
  stream_result result;
  EXPECT_TRUE(copy_stream(in.get(), out.get(), &buffer, 0, false, true, "s", "d", UINTMAX_MAX,
                          &result, transfer_report));
  release_copy_buffer(&buffer);
  in.reset();
  out.reset();
  EXPECT_EQ(result.bytes_read, 0);
  EXPECT_EQ(transfer_report.offload_state, REPORT_UNSET);
}

// Scripted results of the in-kernel copy: each entry is -1 with an errno,
// 0, or a positive count of bytes that the real call is asked to move.
struct offload_step {
  ssize_t result;
  int error;
};
std::vector<offload_step> offload_script;
ssize_t scripted_copy_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t length,
                            unsigned flags) {
  if (offload_script.empty())
    return testing::system_copy_range(in, in_offset, out, out_offset, length, flags);
  offload_step step = offload_script.front();
  offload_script.erase(offload_script.begin());
  if (step.result > 0)
    return testing::system_copy_range(in, in_offset, out, out_offset,
                                      std::min(length, static_cast<size_t>(step.result)), flags);
  errno = step.error;
  return step.result;
}

int copy_range_calls = 0;
ssize_t counted_copy_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t length,
                           unsigned flags) {
  copy_range_calls++;
  return scripted_copy_range(in, in_offset, out, out_offset, length, flags);
}

// Copies dir/s to dir/d by the in-kernel copy with reads of 4096 bytes,
// the kernel's answers scripted (through call), and expected_size as the
// size the status gave.
bool scripted_copy(const testing::temp_dir &dir, const std::vector<offload_step> &script,
                   testing::copy_range_call call, uintmax_t expected_size, stream_result *result,
                   transfer_report_record *transfer_report) {
  offload_script = script;
  testing::copy_range_syscall = call;
  unique_fd in = open_file(dir / "s", O_RDONLY);
  unique_fd out = open_file(dir / "d", O_WRONLY | O_CREAT | O_TRUNC);
  copy_buffer buffer;
  buffer.size = 4096;
  *transfer_report = {};
  bool ok = copy_stream(in.get(), out.get(), &buffer, 0, false, true, "s", "d", UINTMAX_MAX, result,
                        *transfer_report, expected_size);
  testing::copy_range_syscall = testing::system_copy_range;
  release_copy_buffer(&buffer);
  in.reset();
  out.reset();
  return ok;
}

// The size the source's status gave saves the call that only finds the end
// of the file, and nothing else: a copy that has not reached that size yet,
// or has gone past it (the file grew), or a source that reports no size,
// goes on until the kernel reports the end.
TEST(CopyStream, ExpectedSizeSavesOnlyTheCallThatFindsTheEnd) {
  testing::temp_dir dir;
  std::string contents(5000, 'x');
  testing::write_file(dir / "s", contents);
  struct {
    const char *what;
    uintmax_t expected;
    std::vector<offload_step> script;
    int calls;
  } cases[] = {
      {"the size in the first call", 5000, {}, 1},
      {"no size known", 0, {}, 2},
      {"the size in two parts", 5000, {{3000, 0}}, 2},
      {"more than the status said", 4000, {}, 2},
      {"less than the status said", 6000, {}, 2},
      {"the status's size, then more", 3000, {{3000, 0}}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    copy_range_calls = 0;
    transfer_report_record transfer_report;
    stream_result result;
    EXPECT_TRUE(scripted_copy(dir, c.script, counted_copy_range, c.expected, &result,
                              &transfer_report));
    EXPECT_EQ(copy_range_calls, c.calls);
    // Stopping at the status's size while more is there is what a file that
    // grows while it is copied gets; it is the one case that copies less.
    std::string expected_copy =
        c.expected == 3000 ? contents.substr(0, 3000) : contents;
    EXPECT_EQ(result.bytes_read, static_cast<off_t>(expected_copy.size()));
    EXPECT_EQ(testing::read_file(dir / "d"), expected_copy);
    EXPECT_EQ(transfer_report.offload_state, REPORT_YES);
    unlink((dir / "d").c_str());
  }
}

// Which failures of the in-kernel copy send the copy to the read loop: the
// ones that only say the call cannot serve these files, and only before it
// has moved anything. An interrupted call is made again; any other failure,
// or one after data moved, fails the copy.
TEST(CopyStream, InKernelCopyFailuresFallBackOnlyWhenTheCallCannotServe) {
  testing::temp_dir dir;
  std::string contents;
  for (int i = 0; i < 5000; i++)
    contents.push_back(static_cast<char>('a' + i % 23));
  testing::write_file(dir / "s", contents);
  struct {
    const char *what;
    std::vector<offload_step> script;
    bool ok;
    report_state offload;
    const char *err;
  } cases[] = {
      {"ENOSYS", {{-1, ENOSYS}}, true, REPORT_UNSUPPORTED, ""},
      {"ENOTTY", {{-1, ENOTTY}}, true, REPORT_UNSUPPORTED, ""},
      {"EOPNOTSUPP", {{-1, EOPNOTSUPP}}, true, REPORT_UNSUPPORTED, ""},
      {"EINVAL", {{-1, EINVAL}}, true, REPORT_UNSUPPORTED, ""},
      {"EBADF", {{-1, EBADF}}, true, REPORT_UNSUPPORTED, ""},
      {"EXDEV", {{-1, EXDEV}}, true, REPORT_UNSUPPORTED, ""},
      {"ETXTBSY", {{-1, ETXTBSY}}, true, REPORT_UNSUPPORTED, ""},
      {"EPERM", {{-1, EPERM}}, true, REPORT_UNSUPPORTED, ""},
      {"EACCES", {{-1, EACCES}}, true, REPORT_UNSUPPORTED, ""},
      {"ENOENT", {{-1, ENOENT}}, true, REPORT_UNSUPPORTED, ""},
      {"nothing at all: read instead", {{0, 0}}, true, REPORT_UNSET, ""},
      {"interrupted, then copied", {{-1, EINTR}, {-1, EINTR}}, true, REPORT_YES, ""},
      {"part, interrupted, the rest", {{1000, 0}, {-1, EINTR}}, true, REPORT_YES, ""},
      {"EIO", {{-1, EIO}}, false, REPORT_UNSUPPORTED,
       "error copying 's' to 'd': Input/output error\n"},
      {"ENOSPC", {{-1, ENOSPC}}, false, REPORT_UNSUPPORTED,
       "error copying 's' to 'd': No space left on device\n"},
      {"EINVAL after part was copied", {{1000, 0}, {-1, EINVAL}}, false, REPORT_UNSUPPORTED,
       "error copying 's' to 'd': Invalid argument\n"},
      {"EXDEV after part was copied", {{1000, 0}, {-1, EXDEV}}, false, REPORT_UNSUPPORTED,
       "error copying 's' to 'd': Invalid cross-device link\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing::run_result r = testing::run_function([&] {
      transfer_report_record transfer_report;
      stream_result result;
      bool ok = scripted_copy(dir, c.script, scripted_copy_range, 0, &result, &transfer_report);
      printf("%d %d %lld", ok, static_cast<int>(transfer_report.offload_state),
             static_cast<long long>(result.bytes_read));
      return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, *c.err ? program_prefix() + c.err : "");
    if (c.ok) {
      EXPECT_EQ(r.out, "1 " + std::to_string(c.offload) + " 5000");
      EXPECT_EQ(testing::read_file(dir / "d"), contents);
    } else {
      EXPECT_EQ(r.out.substr(0, 4), "0 " + std::to_string(c.offload) + " ");
    }
    unlink((dir / "d").c_str());
  }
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
      unique_fd in = open_file(dir / "s", c.source_write_only ? O_WRONLY : O_RDONLY);
      std::string dest = c.dest[0] == '/' ? std::string(c.dest) : dir / c.dest;
      unique_fd out = open_file(dest, O_WRONLY | O_CREAT | O_TRUNC);
      copy_buffer buffer;
      buffer.size = 4096;
      stream_result result;
      transfer_report_record transfer_report = {};
      return copy_stream(in.get(), out.get(), &buffer, c.granularity, false, c.offload, "src name",
                         "dst name", UINTMAX_MAX, &result, transfer_report) ? 0 : 1;
    });
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, program_prefix() + c.err) << c.what;
  }
}

// A full file system stops the copy with the error of the route taken: the
// in-kernel copy (not a reason to fall back to reading) or the write.
TEST(CopyStream, FullFileSystemFailsEitherRoute) {
  MOUNT_OR_SKIP(fs, testing::fs_type::tmpfs, 1 << 20);
  // On the same file system, so the in-kernel copy is not refused as
  // crossing file systems.
  testing::write_file(*fs / "s", std::string(600 << 10, 'f'));
  for (bool offload : {true, false}) {
    testing::run_result r = testing::run_function([&] {
      unique_fd in = open_file(*fs / "s", O_RDONLY);
      unique_fd out = open_file(*fs / "d", O_WRONLY | O_CREAT | O_TRUNC);
      copy_buffer buffer;
      buffer.size = 131072;
      stream_result result;
      transfer_report_record transfer_report = {};
      return copy_stream(in.get(), out.get(), &buffer, 0, false, offload, "s", "d", UINTMAX_MAX,
                         &result, transfer_report)
                 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, diagnostic_line(offload ? "error copying 's' to 'd': No space left on device"
                                             : "error writing 'd': No space left on device"));
    unlink((*fs / "d").c_str());
  }
}

}
}
