// SHA-256 against published and independently computed digests: the
// padding at every block boundary, and input fed in arbitrary pieces. Every
// case runs on each compression function (the portable code and the CPU's
// SHA instructions), and the two are compared on random data of every
// length around a block boundary.
#include "lib/sha256.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sha256_testing.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

std::string digest_of(const std::string &data) {
  sha256 h;
  h.update(data.data(), data.size());
  char out[65];
  h.finish_hex(out);
  return out;
}

// The digest of data fed in pieces of the given sizes, taken in turn over
// and over (the last piece cut short at the end).
std::string digest_in_pieces(const std::string &data, const std::vector<size_t> &pieces) {
  sha256 h;
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    h.update(data.data() + at, n);
    at += n;
  }
  char out[65];
  h.finish_hex(out);
  return out;
}

// Bytes (7i + 3) mod 256, whose digests were computed with another
// implementation.
std::string pattern(size_t n) {
  std::string data;
  for (size_t i = 0; i < n; i++)
    data.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return data;
}

const char *engine_name(sha256_engine engine) {
  return engine == sha256_engine::portable ? "portable" : "sha_extensions";
}

// Runs every digest of the test on one engine.
class Sha256 : public ::testing::TestWithParam<sha256_engine> {
protected:
  void SetUp() override {
    if (!sha256_use_engine(GetParam()))
      GTEST_SKIP() << "this CPU (or build) has no SHA instructions";
  }
  void TearDown() override { sha256_forget_engine(); }
};

TEST_P(Sha256, PublishedVectors) {
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 448 bits: the padding needs a block of its own.
  EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 896 bits.
  EXPECT_EQ(digest_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                      "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  std::string million(1000000, 'a');
  EXPECT_EQ(digest_of(million),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(digest_in_pieces(million, {1000}),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The lengths around the places where the padding needs a second block.
TEST_P(Sha256, EveryBlockBoundary) {
  const struct {
    size_t length;
    const char *digest;
  } cases[] = {
      {1, "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5"},
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {57, "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
      {1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(digest_of(pattern(c.length)), c.digest) << c.length;
}

// However the input is cut into pieces, the digest is that of the whole.
TEST_P(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data = pattern(1000);
  std::string whole = digest_of(data);
  for (size_t piece : {1, 3, 55, 63, 64, 65, 127, 999})
    EXPECT_EQ(digest_in_pieces(data, {piece}), whole) << piece;
}

INSTANTIATE_TEST_SUITE_P(Engines, Sha256,
                         ::testing::Values(sha256_engine::portable, sha256_engine::sha_extensions),
                         [](const auto &engine) { return std::string(engine_name(engine.param)); });

// Every length from 0 to 130, and those around the block boundaries and
// the padding's boundaries (56 bytes into a block) further on.
std::vector<size_t> boundary_lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 130; n++)
    lengths.push_back(n);
  for (size_t k : {3, 4, 5, 8, 16, 17, 64, 255, 1024})
    for (long offset : {-9, -8, -1, 0, 1, 55, 56})
      lengths.push_back(64 * k + offset);
  return lengths;
}

// The SHA instructions give the portable code's digest of random data of
// every length near a boundary, fed whole and in uneven pieces (which also
// hand the instructions input at every alignment).
TEST(Sha256Engines, AgreeOnEveryBlockBoundary) {
  if (!sha256_engine_available(sha256_engine::sha_extensions))
    GTEST_SKIP() << "this CPU (or build) has no SHA instructions";
  std::mt19937 random(20270105);
  const std::vector<size_t> uneven = {1, 63, 7, 64, 130, 2, 65, 200};
  for (size_t length : boundary_lengths()) {
    std::string data(length, '\0');
    for (char &c : data)
      c = static_cast<char>(random());
    ASSERT_TRUE(sha256_use_engine(sha256_engine::portable));
    std::string expected = digest_of(data);
    EXPECT_EQ(digest_in_pieces(data, uneven), expected) << "portable, length " << length;
    ASSERT_TRUE(sha256_use_engine(sha256_engine::sha_extensions));
    EXPECT_EQ(digest_of(data), expected) << "length " << length;
    EXPECT_EQ(digest_in_pieces(data, uneven), expected) << "in pieces, length " << length;
  }
  sha256_forget_engine();
}

// Nothing is decided before the first block is compressed (a run that
// digests nothing never asks the CPU); then the SHA instructions are
// chosen wherever the CPU has them.
TEST(Sha256Engines, ChosenOnTheFirstBlock) {
  sha256_forget_engine();
  sha256_engine engine;
  sha256 h;
  h.update("abc", 3);
  EXPECT_FALSE(sha256_engine_decided(&engine));
  char out[65];
  h.finish_hex(out);
  EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(sha256_engine_decided(&engine));
  EXPECT_EQ(engine, sha256_engine_available(sha256_engine::sha_extensions)
                        ? sha256_engine::sha_extensions
                        : sha256_engine::portable);
}

TEST(FileSha256, DigestOfTheWholeFileWhateverTheOffset) {
  testing::temp_dir dir;
  testing::write_file(dir / "f", "abc");
  int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  char hex[65];
  ASSERT_EQ(file_sha256(fd, -1, hex), 0);
  char sized[65];
  ASSERT_EQ(file_sha256(fd, 3, sized), 0);
  EXPECT_STREQ(sized, hex);
  close(fd);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}
}
