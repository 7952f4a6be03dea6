#include "lib/close_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/report_error.h"
#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::diagnostic_line;

TEST(CloseStream, LostOutputIsAFailureWithTheSystemError) {
  FILE *f = fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  fputs("data", f);
  // The four bytes still sit in the stream's buffer, so ENOSPC can only come from the flush during
  // the close.
  errno = 0;
  EXPECT_EQ(close_stream_with_status(f), -1);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(CloseStream, EarlierErrorFailsWithErrnoZero) {
  FILE *f = fopen("/dev/null", "w");
  ASSERT_NE(f, nullptr);
  set_stream_error(f);
  // A stale value that must not be reported as the cause: the result has to be 0.
  errno = EIO;
  EXPECT_EQ(close_stream_with_status(f), -1);
  EXPECT_EQ(errno, 0);
}

TEST(CloseStream, NeverOpenedStreamClosesCleanly) {
  int fd = open("/dev/null", O_WRONLY);
  FILE *f = fdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  close(fd);  // fclose will see EBADF with nothing pending
  EXPECT_EQ(close_stream_with_status(f), 0);

  fd = open("/dev/null", O_WRONLY);
  f = fdopen(fd, "w");
  fputs("pending", f);
  close(fd);  // now something was pending: the data is lost
  EXPECT_EQ(close_stream_with_status(f), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(CloseStdoutAtExit, WriteErrorEndsWithFailureStatus) {
  testing::temp_dir dir;
  testing::run_options full;
  full.stdout_path = "/dev/full";
  testing::run_result r = testing::run_function([] {
    // Differs from the 1 that the next test gets without setting it, so the status shows that this
    // variable is used.
    failure_status = 2;
    atexit(close_stdout_at_exit);
    fputs("x", stdout);
    return 0;
  }, full);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, diagnostic_line("write error: No space left on device"));
}

TEST(CloseStdoutAtExit, StreamAlreadyInErrorHasNoSystemText) {
  testing::run_result r = testing::run_function([] {
    atexit(close_stdout_at_exit);
    set_stream_error(stdout);
    return 0;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, diagnostic_line("write error"));
}

TEST(CloseStdoutAtExit, ClosedAndUnusedStandardOutputIsFine) {
  testing::run_options closed;
  closed.close_stdout = true;
  testing::run_result r = testing::run_function([] {
    atexit(close_stdout_at_exit);
    return 1;
  }, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// stream_read_ahead is the one reader of the library's FILE internals: each
// case holds it against the library's own account of the position, the
// descriptor's offset less ftello, so a library that lays its buffers out
// differently fails here rather than leaving standard input at the wrong
// offset. Steps, in order, on a stream fresh on a file: 'r' reads a
// character, '=' pushes back the one just read (the read pointer steps
// back), any other character is pushed back as itself (the library moves to
// its separate putback area).
TEST(StreamReadAhead, IsTheDistanceBetweenDescriptorAndStream) {
  struct {
    const char *steps;
    size_t file_size;
    long expected;  // -1: as large as the buffer makes it
  } cases[] = {
      {"", 10, 0},         // nothing read: no buffer yet
      {"r", 10, 9},        // the whole small file is read at once
      {"rrrrrrrrrr", 10, 0},
      {"rrrrrrrrrrr", 10, 0},  // a read at the end
      {"r=", 10, 10},
      {"rz", 10, 10},      // the putback area and the rest of the buffer
      {"rzr", 10, 9},      // the putback area empty, still in use
      {"rzrr", 10, 8},     // back in the buffer
      {"rryx", 10, 10},    // two bytes in the putback area
      {"rryxr", 10, 9},
      {"r", 100000, -1},   // a file longer than the buffer
      {"rz", 100000, -1},
  };
  testing::temp_dir dir;
  for (const auto &c : cases) {
    std::string name = dir / "file";
    testing::write_file(name, std::string(c.file_size, 'a'));
    FILE *f = fopen(name.c_str(), "r");
    ASSERT_NE(f, nullptr);
    for (const char *p = c.steps; *p; p++) {
      if (*p == 'r')
        getc(f);
      else
        ASSERT_NE(ungetc(*p == '=' ? 'a' : *p, f), EOF) << c.steps;
    }
    size_t n = stream_read_ahead(f);
    off_t offset = lseek(fileno(f), 0, SEEK_CUR);
    off_t position = ftello(f);
    ASSERT_GE(position, 0) << c.steps;
    EXPECT_EQ(static_cast<off_t>(n), offset - position) << c.steps << " on " << c.file_size;
    if (c.expected >= 0)
      EXPECT_EQ(n, static_cast<size_t>(c.expected)) << c.steps;
    else
      EXPECT_GT(n, 0u) << c.steps;
    fclose(f);
  }
}

// Globals, because a lambda given to atexit cannot capture.
int probe_in = -1, probe_err = -1;

TEST(CloseStdinAtExit, SeekableInputIsLeftAtTheOffsetConsumed) {
  testing::temp_dir dir;
  std::string in = dir / "in";
  testing::write_file(in, "line one\nline two\n");
  testing::run_result r = testing::run_function([in] {
    int fd = open(in.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    // A duplicate shares its file offset with descriptor 0 and stays usable after that one is
    // closed.
    probe_in = dup(0);
    probe_err = dup(2);
    // Handlers run in reverse order: this one after close_stdin_at_exit.
    atexit([] {
      std::string offset = std::to_string(lseek(probe_in, 0, SEEK_CUR));
      write(probe_err, offset.data(), offset.size());
    });
    atexit(close_stdin_at_exit);
    char buf[64];
    fgets(buf, sizeof buf, stdin);  // the stream reads ahead the whole file
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  // "line one" and its newline are 9 bytes; without a seek back the offset would be 18, the end of
  // the file.
  EXPECT_EQ(r.err, "9");
}

TEST(CloseStdinAtExit, ClosedStandardInputIsFine) {
  testing::run_options closed;
  closed.close_stdin = true;
  testing::run_result r = testing::run_function([] {
    atexit(close_stdin_at_exit);
    return 0;
  }, closed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}
}
