#include "src/copy/block_size.h"

#include <stdint.h>

#include <algorithm>
#include <bit>
#include <numeric>

namespace kestrel {

size_t preferred_block_size(const struct stat *status) {
  size_t block = status->st_blksize > 0 ? static_cast<size_t>(status->st_blksize)
                                        : default_io_block;
  size_t size = (default_io_block + block - 1) / block * block;
  // Regular files are read through the page cache, whose transfers are best
  // at power-of-two sizes; a size too large to round up is kept. (size is
  // never 0; the test of a single bit costs a library call where the
  // processor's population count may not be assumed.)
  bool power_of_two = (size & (size - 1)) == 0;
  if (S_ISREG(status->st_mode) && !power_of_two && size <= SIZE_MAX / 2 + 1)
    size = std::bit_ceil(size);
  return size;
}

size_t common_block_multiple(size_t a, size_t b, size_t maximum) {
  if (a == 0)
    return std::min(b != 0 ? b : size_t{8192}, maximum);
  if (b == 0)
    return std::min(a, maximum);
  size_t a_part = a / std::gcd(a, b);
  if (a_part <= maximum / b)
    return a_part * b;
  return std::min(a, maximum);
}

}
