// SHA-256 against published and independently computed digests: the
// padding at every block boundary, and input fed in arbitrary pieces.
#include "lib/sha256.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Bytes (7i + 3) mod 256, whose digests were computed with another
// implementation.
std::string pattern(size_t n) {
  std::string data;
  for (size_t i = 0; i < n; i++)
    data.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return data;
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digest_of(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The lengths around the places where the padding needs a second block.
TEST(Sha256, EveryBlockBoundary) {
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
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data = pattern(1000);
  std::string whole = digest_of(data);
  for (size_t piece : {1, 3, 55, 63, 64, 65, 127, 999}) {
    sha256 h;
    for (size_t at = 0; at < data.size(); at += piece)
      h.update(data.data() + at, std::min(piece, data.size() - at));
    char out[65];
    h.finish_hex(out);
    EXPECT_EQ(out, whole) << piece;
  }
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
