#include "lib/read_link_target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/read_link_target_testing.h"
#include "tests/support/taken_string.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

using testing::take;

// A target of length bytes, different at every position so a read that
// lost or repeated a piece shows.
std::string target_of_length(size_t length) {
  std::string t;
  for (size_t i = 0; t.size() < length; i++)
    t += (i % 50 == 49) ? '/' : static_cast<char>('a' + i % 26);
  return t;
}

class ReadLinkTarget : public ::testing::Test {
protected:
  void SetUp() override {
    fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    close(fd);
    read_link_target_readlinkat = readlinkat_call;
  }
  temp_dir dir;
  int fd = -1;
};

TEST_F(ReadLinkTarget, WholeTargetForEveryLengthAndHint) {
  const size_t lengths[] = {1, 127, 128, 129, 255, 256, 1023, 1024, 1025, 1500, 4095};
  for (size_t length : lengths) {
    std::string target = target_of_length(length);
    std::string name = "link" + std::to_string(length);
    ASSERT_EQ(symlinkat(target.c_str(), fd, name.c_str()), 0) << length;
    const size_t hints[] = {0, 1, length - 1, length, length + 1, 5000};
    for (size_t hint : hints) {
      EXPECT_EQ(take(read_link_target_at(fd, name.c_str(), hint)), target)
          << "length " << length << ", hint " << hint;
      EXPECT_EQ(take(read_link_target((dir / name).c_str(), hint)), target)
          << "length " << length << ", hint " << hint;
    }
  }
}

TEST_F(ReadLinkTarget, FailuresGiveNullWithErrno) {
  testing::write_file(dir / "file", "data");
  errno = 0;
  EXPECT_EQ(read_link_target_at(fd, "file", 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(read_link_target((dir / "missing").c_str(), 10), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

std::vector<size_t> sizes_asked;

// A link whose target always fills the buffer: it seems longer each time.
// Unused where the address sanitizer skips the test below.
[[maybe_unused]] ssize_t always_full(int, const char *, char *, size_t size) {
  sizes_asked.push_back(size);
  return static_cast<ssize_t>(size);
}

TEST_F(ReadLinkTarget, BufferDoublesUntilMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator aborts on huge requests";
#else
  sizes_asked.clear();
  read_link_target_readlinkat = always_full;
  errno = 0;
  EXPECT_EQ(read_link_target_at(fd, "link", 0), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  ASSERT_GE(sizes_asked.size(), 4u);
  EXPECT_EQ(sizes_asked[0], 128u);
  for (size_t i = 1; i < sizes_asked.size(); i++)
    EXPECT_EQ(sizes_asked[i], 2 * sizes_asked[i - 1]) << i;
#endif
}

// Answers like a link whose target is target_length bytes long, and records
// the buffer sizes asked for.
size_t target_length = 0;

ssize_t fixed_length(int, const char *, char *buffer, size_t size) {
  sizes_asked.push_back(size);
  size_t n = target_length < size ? target_length : size;
  memset(buffer, 't', n);
  return static_cast<ssize_t>(n);
}

TEST_F(ReadLinkTarget, FirstBufferFollowsTheHintUpTo1025Bytes) {
  const struct {
    size_t hint;
    size_t length;
    std::vector<size_t> sizes;
  } cases[] = {
      {0, 5, {128}},            // no hint: the buffer on the stack
      {0, 128, {128, 256}},     // a full buffer is read again, twice the size
      {1, 1, {2}},
      {5, 5, {6}},
      {5, 6, {6, 12}},          // the link grew since it was examined
      {1023, 1023, {1024}},
      {1024, 1024, {1025}},
      {1025, 1025, {1025, 2050}},  // a larger hint is not trusted
      {5000, 3000, {1025, 2050, 4100}},
      {SIZE_MAX, 10, {1025}},
  };
  read_link_target_readlinkat = fixed_length;
  for (const auto &c : cases) {
    sizes_asked.clear();
    target_length = c.length;
    EXPECT_EQ(take(read_link_target_at(fd, "link", c.hint)), std::string(c.length, 't'))
        << "hint " << c.hint << ", length " << c.length;
    EXPECT_EQ(sizes_asked, c.sizes) << "hint " << c.hint << ", length " << c.length;
  }
}

int failing_calls = 0;

// A full buffer first, then a failure, as when the link is removed between
// the two reads.
ssize_t full_then_failing(int, const char *, char *, size_t size) {
  if (failing_calls++ == 0)
    return static_cast<ssize_t>(size);
  errno = ENOENT;
  return -1;
}

TEST_F(ReadLinkTarget, FailureOfALaterReadGivesItsErrno) {
  read_link_target_readlinkat = full_then_failing;
  for (size_t hint : {size_t{0}, size_t{10}}) {
    failing_calls = 0;
    errno = 0;
    EXPECT_EQ(read_link_target_at(fd, "link", hint), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(failing_calls, 2);
  }
}

int growing_calls = 0;

// The target grows between the first and second read, as when the link is
// replaced meanwhile.
ssize_t growing(int, const char *, char *buffer, size_t size) {
  std::string target = growing_calls++ == 0 ? std::string(size, 'x') : "final-target";
  size_t n = target.size() < size ? target.size() : size;
  memcpy(buffer, target.data(), n);
  return static_cast<ssize_t>(n);
}

TEST_F(ReadLinkTarget, TargetReadAgainAfterAFullBuffer) {
  growing_calls = 0;
  read_link_target_readlinkat = growing;
  EXPECT_EQ(take(read_link_target_at(fd, "link", 10)), "final-target");
  EXPECT_EQ(growing_calls, 2);
}

}
}
