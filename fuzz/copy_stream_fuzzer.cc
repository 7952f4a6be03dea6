// Drives the read loop of the stream copy with runs of data and zeros and
// checks that the destination equals the source byte for byte (up to the
// byte limit, when there is one), and that no whole piece of zeros (at the
// hole granularity) was written as data.
//
// The files are small (at most 16 pieces of the granularity, the page size
// or twice it) and so is the buffer (1 to 4 pieces): each input still runs
// the paths of large files (runs across reads, a hole pending into the next
// read, a partial last chunk, a file ending in a hole) at a small cost, so
// that millions of inputs are tried. The two files are made once and
// emptied for each input.
//
// Input: byte 0 the buffer size in pieces (1 to 4), byte 1 the granularity
// choice, byte 2 whether holes are punched (bit 0) and the byte limit (the
// other bits: 0 none, else that many times 97 bytes); then pairs (kind and
// length, fill byte): the low 7 bits of the first byte times 97 are a run
// length, its top bit says zeros, the second byte fills a data run.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "src/copy/stream_copy.h"
#include "src/copy/zero_bytes.h"

namespace {

using namespace kestrel;

void check(bool ok) {
  if (!ok)
    abort();
}

bool is_data(int fd, off_t at) {
  off_t data = lseek(fd, at, SEEK_DATA);
  return data >= 0 && data == at;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3)
    return 0;
  // memfd files live in tmpfs, which reports holes at page granularity.
  const size_t granularities[] = {4096, 8192};
  size_t granularity = granularities[data[1] % 2];
  size_t buffer_size = granularity * (1 + data[0] % 4);
  bool punch = data[2] & 1;
  uintmax_t max_bytes = (data[2] >> 1) ? (data[2] >> 1) * 97u : UINTMAX_MAX;
  const size_t largest = 16 * granularity;
  std::string contents;
  for (size_t i = 3; i + 1 < size && contents.size() < largest; i += 2) {
    size_t length = std::min<size_t>((data[i] & 0x7f) * 97u, largest - contents.size());
    contents.append(length, (data[i] & 0x80) ? '\0' : static_cast<char>(data[i + 1] | 1));
  }
  size_t copied_size = std::min<uintmax_t>(contents.size(), max_bytes);

  static int in = memfd_create("source", MFD_CLOEXEC);
  static int out = memfd_create("dest", MFD_CLOEXEC);
  check(in >= 0 && out >= 0);
  for (int fd : {in, out})
    check(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
  check(write(in, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()));
  check(lseek(in, 0, SEEK_SET) == 0);

  copy_buffer buffer;
  buffer.size = buffer_size;
  stream_result result;
  transfer_report_record transfer_report = {};
  check(copy_stream(in, out, &buffer, granularity, punch, false, "source", "dest", max_bytes,
                    &result, transfer_report));
  release_copy_buffer(&buffer);
  check(result.bytes_read == static_cast<off_t>(copied_size));
  check(lseek(in, 0, SEEK_CUR) == static_cast<off_t>(copied_size));
  check(lseek(out, 0, SEEK_CUR) == static_cast<off_t>(copied_size));
  if (result.ended_in_hole)
    check(ftruncate(out, result.bytes_read) == 0);

  struct stat st;
  check(fstat(out, &st) == 0 && st.st_size == static_cast<off_t>(copied_size));
  std::string copied(copied_size, '\x55');
  check(pread(out, copied.data(), copied.size(), 0) == static_cast<ssize_t>(copied.size()));
  check(copied.compare(0, copied_size, contents, 0, copied_size) == 0);
  for (size_t at = 0; at + granularity <= copied_size; at += granularity) {
    bool zero = all_zero_bytes(contents.data() + at, granularity);
    check(zero != is_data(out, static_cast<off_t>(at)));
  }
  return 0;
}
