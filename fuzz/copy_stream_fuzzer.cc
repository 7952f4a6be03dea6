// Drives the read loop of the stream copy with runs of data and zeros and
// checks that the destination equals the source byte for byte, and that no
// whole piece of zeros (at the hole granularity) was written as data.
//
// Input: byte 0 the buffer size in pieces (1 to 16), byte 1 the granularity
// choice, byte 2 whether holes are punched; then pairs (kind and length,
// fill byte): the low 7 bits of the first byte times 97 are a run length, its
// top bit says zeros, the second byte fills a data run.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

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
  const size_t granularities[] = {4096, 8192, 16384};
  size_t granularity = granularities[data[1] % 3];
  size_t buffer_size = granularity * (1 + data[0] % 16);
  bool punch = data[2] & 1;
  std::string contents;
  for (size_t i = 3; i + 1 < size && contents.size() < (4u << 20); i += 2) {
    size_t length = (data[i] & 0x7f) * 97u;
    contents.append(length, (data[i] & 0x80) ? '\0' : static_cast<char>(data[i + 1] | 1));
  }

  // memfd files live in tmpfs, which reports holes at page granularity.
  int in = memfd_create("source", MFD_CLOEXEC);
  int out = memfd_create("dest", MFD_CLOEXEC);
  check(in >= 0 && out >= 0);
  check(write(in, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()));
  check(lseek(in, 0, SEEK_SET) == 0);

  copy_buffer buffer;
  buffer.size = buffer_size;
  stream_result result;
  transfer_report_record transfer_report = {};
  check(copy_stream(in, out, &buffer, granularity, punch, false, "source", "dest", UINTMAX_MAX,
                    &result, transfer_report));
  release_copy_buffer(&buffer);
  check(result.bytes_read == static_cast<off_t>(contents.size()));
  if (result.ended_in_hole)
    check(ftruncate(out, result.bytes_read) == 0);

  std::string copied(contents.size(), '\x55');
  check(pread(out, copied.data(), copied.size(), 0) == static_cast<ssize_t>(copied.size()));
  check(copied == contents);
  for (size_t at = 0; at + granularity <= contents.size(); at += granularity) {
    bool zero = all_zero_bytes(contents.data() + at, granularity);
    check(zero != is_data(out, static_cast<off_t>(at)));
  }
  close(in);
  close(out);
  return 0;
}
