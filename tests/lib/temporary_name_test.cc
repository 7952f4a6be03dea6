/*
 * Drives try_temporary_names with a scripted source of random values and checks which names it
 * tries, how it ends and what errno holds afterwards. Tests that need exact names call use_values,
 * which loads the script and points the hook temporary_name_random_bytes at the fake; the others
 * run on the real source. The attempt callback, record_attempt or create_exclusive, then decides
 * for each name whether the search goes on. Script, counters and hook are globals, so each
 * scripted test must load them before its search, and the fixture puts the hook back afterwards.
 */
#include "lib/temporary_name.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/temporary_name_testing.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

constexpr unsigned attempts_max = 62 * 62 * 62;
constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Random values handed out by the fake source, in order; -1 entries mean
// "deliver nothing", as a source without entropy does. When the list runs
// out the last entry repeats.
std::vector<uint64_t> values;
// Runs parallel to values: entry i says whether values[i] is delivered or the call fails with
// EAGAIN.
std::vector<bool> deliver;
size_t next_value = 0;
int random_calls = 0;

ssize_t fake_random_bytes(void *buffer, size_t length, unsigned int flags) {
  random_calls++;
  EXPECT_EQ(length, sizeof(uint64_t));
  EXPECT_TRUE(flags & GRND_NONBLOCK) << "reading random bytes must never block";
  size_t i = next_value < values.size() ? next_value++ : values.size() - 1;
  if (!deliver[i]) {
    errno = EAGAIN;
    return -1;
  }
  memcpy(buffer, &values[i], sizeof values[i]);
  return static_cast<ssize_t>(length);
}

// Reports success but with only half a value, so a caller that checks for -1 alone would take the
// rest of its buffer as random.
ssize_t short_random_bytes(void *buffer, size_t, unsigned int) {
  random_calls++;
  memset(buffer, 0, 4);
  return 4;  // fewer than the 8 bytes asked for
}

// Also marks every value as delivered and reinstalls the fake, so a test must clear deliver
// entries or choose another source after this call, not before.
void use_values(std::vector<uint64_t> v) {
  values = std::move(v);
  deliver.assign(values.size(), true);
  next_value = 0;
  random_calls = 0;
  temporary_name_random_bytes = fake_random_bytes;
}

// An attempt that records each name and fails with EEXIST until it has
// seen `taken` names, then returns `result`.
struct recorder {
  std::vector<std::string> names;
  unsigned taken = 0;
  int result = 0;
  int error = EEXIST;
};

int record_attempt(char *name, void *arg) {
  auto *r = static_cast<recorder *>(arg);
  r->names.push_back(name);
  // The current name is already counted here: with taken = 2 the first two calls fail and the
  // third returns result.
  if (r->names.size() <= r->taken) {
    errno = r->error;
    return -1;
  }
  return r->result;
}

class TemporaryNames : public ::testing::Test {
protected:
  void TearDown() override { temporary_name_random_bytes = getrandom_bytes; }
};

TEST_F(TemporaryNames, MalformedTemplatesAreRejected) {
  struct {
    const char *tmpl;
    int suffix;
    size_t x_count;
  } cases[] = {
      {"CuXXXXX", 0, 6},        // too few X
      {"XXXXX", 0, 6},          // shorter than the X count
      {"CuXXXXXa", 0, 6},       // X not at the end
      {"CuXXXXX.tmp", 4, 6},    // too few X before the suffix
      {"CuXXXXXX.tmp", 5, 6},   // suffix longer than stated
      {"XX", 3, 0},             // suffix longer than the template
      {"CuXXXXXX", -1, 6},      // negative suffix length
  };
  recorder r;
  for (const auto &c : cases) {
    std::string t = c.tmpl;
    errno = 0;
    EXPECT_EQ(try_temporary_names(t.data(), c.suffix, &r, record_attempt, c.x_count), -1)
        << c.tmpl;
    EXPECT_EQ(errno, EINVAL) << c.tmpl;
    EXPECT_EQ(t, c.tmpl) << "a rejected template is left alone";
  }
  EXPECT_TRUE(r.names.empty());
}

TEST_F(TemporaryNames, OnlyTheXPositionsChange) {
  recorder r;
  std::string t = "dir/CuXXXXXX.tmp";
  EXPECT_EQ(try_temporary_names(t.data(), 4, &r, record_attempt, 6), 0);
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(t, r.names[0]);
  EXPECT_EQ(t.substr(0, 6), "dir/Cu");
  EXPECT_EQ(t.substr(12), ".tmp");
  // The span stops at the '.', which is not in the alphabet, so exactly 6 also proves that each X
  // was replaced.
  EXPECT_EQ(strspn(t.c_str() + 6, alphabet), 6u);
}

TEST_F(TemporaryNames, Base62DigitsCarryOverBetweenAttempts) {
  // Digits 1..10 (least significant first), then 0, 61, 35, 0...
  use_values({137364502503041977ULL, 138322ULL});
  recorder r;
  r.taken = 2;
  r.result = 5;
  std::string t = "CuXXXXXX";
  EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), 5);
  std::vector<std::string> expected = {"Cubcdefg", "Cuhijka9", "CuJaaaaa"};
  EXPECT_EQ(r.names, expected);
  EXPECT_EQ(random_calls, 2);
}

TEST_F(TemporaryNames, ValuesAboveTheFairLimitAreReadAgain) {
  // 21 * 62^10 and UINT64_MAX would make some digits likelier; the largest
  // value kept, 21 * 62^10 - 1, gives ten "9" digits.
  use_values({17625286683235144704ULL, UINT64_MAX, 17625286683235144703ULL});
  recorder r;
  std::string t = "XXXXXX";
  EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), 0);
  EXPECT_EQ(t, "999999");
  EXPECT_EQ(random_calls, 3);
}

TEST_F(TemporaryNames, TimeDerivedValuesWhenNoRandomBytesArrive) {
  for (auto source : {fake_random_bytes, short_random_bytes}) {
    use_values({0});
    deliver[0] = false;
    temporary_name_random_bytes = source;
    recorder r;
    r.taken = 2000;
    std::string t = "CuXXXXXX";
    EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), 0);
    ASSERT_EQ(r.names.size(), 2001u);
    std::set<std::string> distinct(r.names.begin(), r.names.end());
    EXPECT_EQ(distinct.size(), r.names.size()) << "time-derived names must still differ";
    for (const auto &n : r.names)
      EXPECT_EQ(strspn(n.c_str() + 2, alphabet), 6u) << n;
    EXPECT_GT(random_calls, 0);
  }
}

TEST_F(TemporaryNames, GivesUpWithEexistAfterAllAttempts) {
  use_values({0});  // every attempt gets "aaaaaa"
  recorder r;
  r.taken = UINT32_MAX;
  std::string t = "CuXXXXXX";
  errno = 0;
  EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(r.names.size(), attempts_max);
}

TEST_F(TemporaryNames, WithoutEntropyCollisionsAreStillRetriedToTheEnd) {
  use_values({0});
  deliver[0] = false;
  recorder r;
  r.taken = UINT32_MAX;
  std::string t = "CuXXXXXX";
  errno = 0;
  EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(r.names.size(), attempts_max);
  std::set<std::string> distinct(r.names.begin(), r.names.end());
  // Chance repeats are possible among 238328 names drawn from 62^6, so this asks for more than
  // 214495 distinct ones rather than for all.
  EXPECT_GT(distinct.size(), attempts_max * 9 / 10) << "time-derived names must vary";
}

TEST_F(TemporaryNames, OtherFailuresEndTheSearchAtOnce) {
  recorder r;
  r.taken = 1;
  r.error = EACCES;
  std::string t = "CuXXXXXX";
  errno = 0;
  EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(r.names.size(), 1u);
}

TEST_F(TemporaryNames, SuccessRestoresErrno) {
  recorder r;
  r.taken = 3;
  r.result = 42;
  std::string t = "CuXXXXXX";
  // The three EEXIST failures overwrite this value, so finding it again shows that it was saved
  // and put back.
  errno = ENOTTY;
  EXPECT_EQ(try_temporary_names(t.data(), 0, &r, record_attempt, 6), 42);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(r.names.size(), 4u);
}

int create_exclusive(char *name, void *arg) {
  int dir = *static_cast<int *>(arg);
  // O_EXCL turns an existing file into EEXIST, the error that makes the search move on.
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
  return fd >= 0 ? 0 : -1;
}

TEST_F(TemporaryNames, TakenFilesAreSkippedForReal) {
  testing::temp_dir dir;
  int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Digits 1..10 then zeros: the first two names are taken.
  use_values({137364502503041977ULL, 0});
  testing::write_file(dir / "Cubcdefg", "");
  testing::write_file(dir / "Cuhijkaa", "");
  std::string t = "CuXXXXXX";
  EXPECT_EQ(try_temporary_names(t.data(), 0, &fd, create_exclusive, 6), 0);
  EXPECT_EQ(t, "Cuaaaaaa");
  struct stat st;
  EXPECT_EQ(fstatat(fd, "Cuaaaaaa", &st, 0), 0);
  close(fd);
}

}
}
