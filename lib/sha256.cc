#include "lib/sha256.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include <atomic>

#include "lib/sha256_testing.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KESTREL_SHA256_X86 1
#endif

namespace kestrel {

namespace {

alignas(16) constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

constexpr uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t big_endian_word(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// One 64-byte block into the state.
void compress_one(uint32_t state[8], const unsigned char *block) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++)
    w[i] = big_endian_word(block + 4 * i);
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    uint32_t choice = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + choice + round_constants[i] + w[i];
    uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + majority;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void compress_portable(uint32_t state[8], const unsigned char *blocks, size_t count) {
  for (; count > 0; count--, blocks += 64)
    compress_one(state, blocks);
}

#if KESTREL_SHA256_X86
// The same with the SHA extensions, which keep the state as two vectors,
// ABEF and CDGH (A in the highest lane), and do two rounds per instruction
// from the sums of message words and round constants in the low two lanes.
// Only this function is compiled for those instructions: the rest of the
// program stays baseline x86-64 and runs on any such CPU.
__attribute__((target("sha,sse4.1"))) void compress_sha_extensions(uint32_t state[8],
                                                                   const unsigned char *blocks,
                                                                   size_t count) {
  // Each 32-bit word of the message is big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
  for (; count > 0; count--, blocks += 64) {
    const __m128i abef_before = abef, cdgh_before = cdgh;
    // w[i % 4] holds the schedule's words 4i .. 4i+3 for the rounds of
    // step i.
    __m128i w[4];
    for (int i = 0; i < 4; i++)
      w[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), byte_swap);
#pragma GCC unroll 16
    for (int i = 0; i < 16; i++) {
      if (i >= 4) {
        // Words t = 4i .. 4i+3 from those 16, 15, 7 and 2 before each:
        // the four vectors before this one.
        __m128i sum = _mm_sha256msg1_epu32(w[i % 4], w[(i + 1) % 4]);
        sum = _mm_add_epi32(sum, _mm_alignr_epi8(w[(i + 3) % 4], w[(i + 2) % 4], 4));
        w[i % 4] = _mm_sha256msg2_epu32(sum, w[(i + 3) % 4]);
      }
      __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(round_constants + 4 * i));
      __m128i wk = _mm_add_epi32(w[i % 4], k);
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// The SHA instructions, and the SSSE3 and SSE4.1 shuffles and blends the
// function above needs beside them. The vector registers themselves are
// there on every x86-64 system. Asked with cpuid itself: the compiler's
// __builtin_cpu_supports would link in its runtime's constructor, which
// fills a table of features at every start.
bool cpu_has_sha_extensions() {
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSSE3) || !(ecx & bit_SSE4_1))
    return false;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_SHA);
}
#endif

// The compression function every digest runs: decided when the first block
// is compressed, so that a run that digests nothing never asks the CPU. A
// number rather than a function pointer, which the dynamic loader would
// have to relocate at start-up. Atomic only so that threads deciding at
// once store the same value harmlessly.
enum engine_state : unsigned char { undecided, portable, sha_extensions };
constinit std::atomic<engine_state> engine{undecided};

engine_state fastest_engine() {
#if KESTREL_SHA256_X86
  if (cpu_has_sha_extensions())
    return sha_extensions;
#endif
  return portable;
}

void compress_blocks(uint32_t state[8], const unsigned char *blocks, size_t count) {
  engine_state current = engine.load(std::memory_order_relaxed);
  if (current == undecided) {
    current = fastest_engine();
    engine.store(current, std::memory_order_relaxed);
  }
#if KESTREL_SHA256_X86
  if (current == sha_extensions) {
    compress_sha_extensions(state, blocks, count);
    return;
  }
#endif
  compress_portable(state, blocks, count);
}

}

bool sha256_engine_available(sha256_engine which) {
  switch (which) {
  case sha256_engine::portable:
    return true;
  case sha256_engine::sha_extensions:
#if KESTREL_SHA256_X86
    return cpu_has_sha_extensions();
#else
    return false;
#endif
  }
  return false;
}

bool sha256_use_engine(sha256_engine which) {
  if (!sha256_engine_available(which))
    return false;
  engine.store(which == sha256_engine::portable ? portable : sha_extensions,
               std::memory_order_relaxed);
  return true;
}

void sha256_forget_engine() { engine.store(undecided, std::memory_order_relaxed); }

bool sha256_engine_decided(sha256_engine *which) {
  engine_state current = engine.load(std::memory_order_relaxed);
  if (current == undecided)
    return false;
  *which = current == portable ? sha256_engine::portable : sha256_engine::sha_extensions;
  return true;
}

sha256::sha256() { memcpy(state, initial_state, sizeof state); }

void sha256::update(const void *data, size_t size) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  length += size;
  if (used > 0) {
    size_t take = sizeof block - used < size ? sizeof block - used : size;
    memcpy(block + used, p, take);
    used += take;
    p += take;
    size -= take;
    if (used < sizeof block)
      return;
    compress_blocks(state, block, 1);
    used = 0;
  }
  // Whole blocks straight from the caller's buffer, in one call, so that
  // the state stays in registers from block to block.
  size_t whole = size / sizeof block;
  if (whole > 0) {
    compress_blocks(state, p, whole);
    p += whole * sizeof block;
    size -= whole * sizeof block;
  }
  memcpy(block, p, size);
  used = size;
}

void sha256::finish_hex(char out[65]) {
  uint64_t bits = length * 8;
  // The padding: one 1 bit, zeros up to 8 bytes before a block's end, and
  // the length in bits, big-endian.
  block[used++] = 0x80;
  if (used > sizeof block - 8) {
    memset(block + used, 0, sizeof block - used);
    compress_blocks(state, block, 1);
    used = 0;
  }
  memset(block + used, 0, sizeof block - 8 - used);
  for (int i = 0; i < 8; i++)
    block[sizeof block - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress_blocks(state, block, 1);
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 8; j++)
      out[8 * i + j] = digits[(state[i] >> (28 - 4 * j)) & 0xf];
  out[64] = '\0';
}

int file_sha256(int fd, off_t size, char hex[65]) {
  sha256 digest;
  // Below the size at which the allocator maps fresh pages for each call.
  constexpr size_t buffer_size = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  for (off_t at = 0; size < 0 || at < size;) {
    ssize_t n = pread(fd, buffer.get(), buffer_size, at);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    digest.update(buffer.get(), static_cast<size_t>(n));
    at += n;
  }
  digest.finish_hex(hex);
  return 0;
}

}
