// The split quoting routine against the one it replaced, on random texts in
// every style, flag combination and extra set, in the C and C.UTF-8 locales
// and with catalogue-free marks, into buffers of every interesting size.
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "lib/quote.h"
#include "lib/quote_testing.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// Bytes the rules treat differently, often enough to meet each other.
const std::string interesting[] = {
    "a", "Z", "0", " ", "'", "\"", "\\", "$", "!", "#", "~", "{", "}", "[", "]", "^", "`",
    "|", "?", "*", ":", "=", "%", "@", "\t", "\n", "\r", "\a", "\b", "\f", "\v", "\x01",
    "\x7f", std::string(1, '\0'), "\x80", "\xff", "\xc3\xa9", "\xe2\x80\x98", "\xe2\x80\x99",
    "\xe2\x80", "\xc2\x85", "\xe4\xb8\x80", "\xf0\x9f\x98\x80", "\xc3[", "\xa1\xaf", "\xe2\x80\x99\\",
    // Two-byte characters of BIG5 whose second byte is special to a shell.
    "\xa4\x5c", "\xa4\x7c", "\xa4\x60", "\xa4\x5b", "\xa4\x5e", "\xa4\x40",
};

std::string random_text(std::mt19937 &rng) {
  std::string text;
  int length = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < length; i++) {
    if (rng() % 4 == 0)
      text += static_cast<char>(rng() % 256);
    else
      text += interesting[rng() % std::size(interesting)];
  }
  return text;
}

struct quoted {
  size_t length;
  std::string bytes;  // what the buffer holds afterwards
};

template <typename routine>
quoted quote_with(routine quote, size_t size, const std::string &text, bool terminated,
                  int style, int flags, const uint32_t *extra, const char *open,
                  const char *close) {
  std::string buf(size + 8, '\x5a');
  size_t len = quote(buf.data(), size, text.c_str(), terminated ? SIZE_MAX : text.size(), style,
                     flags, extra, open, close);
  return {len, buf};
}

TEST(QuoteSplit, SameOutputAsTheRoutineItReplaced) {
  std::mt19937 rng(20261221);
  const char *marks[][2] = {{"<", ">"}, {"\xe2\x80\x98", "\xe2\x80\x99"}, {"'", "'"}, {"", ""},
                            {"ab", "b\\"}, {"\"", "\""}};
  long compared = 0;
  // A locale whose characters can end in ASCII bytes, when one can be made.
  testing::temp_dir dir;
  std::string big5;
  std::string source = dir / "ctype.src";
  testing::write_file(source, "LC_CTYPE\ncopy \"i18n\"\nEND LC_CTYPE\n");
  if (access("/usr/bin/localedef", X_OK) == 0 &&
      testing::run_program("/usr/bin/localedef",
                           {"-c", "-i", source, "-f", "BIG5", dir / "kx_KX.BIG5"})
              .status <= 1)
    big5 = "kx_KX.BIG5";
  for (const char *locale : {"C", "C.UTF-8", big5.c_str()}) {
    if (!*locale)
      continue;
    if (locale == big5)
      setenv("LOCPATH", dir.path().c_str(), 1);
    // Quoting follows the character type; that locale has only that part.
    ASSERT_NE(setlocale(locale == big5 ? LC_CTYPE : LC_ALL, locale), nullptr) << locale;
    for (int round = 0; round < 4000; round++) {
      std::string text = random_text(rng);
      bool terminated = text.find('\0') == std::string::npos && rng() % 2;
      uint32_t extra[8] = {};
      const uint32_t *extra_set = nullptr;
      switch (rng() % 3) {
        case 1:
          extra[':' / 32] |= uint32_t{1} << (':' % 32);
          extra_set = extra;
          break;
        case 2:
          for (int k = 0; k < 3; k++) {
            unsigned char c = static_cast<unsigned char>(rng() % 256);
            extra[c / 32] |= uint32_t{1} << (c % 32);
          }
          extra_set = extra;
          break;
      }
      const char *const *m = marks[rng() % std::size(marks)];
      for (int style = literal_quoting_style; style <= custom_quoting_style; style++) {
        for (int flags = 0; flags < 4; flags++) {
          quoted whole = quote_with(quote_into_buffer, 0, text, terminated, style, flags,
                                    extra_set, m[0], m[1]);
          for (size_t size : {size_t{0}, whole.length / 2, whole.length, whole.length + 1,
                              whole.length + 5}) {
            quoted now = quote_with(quote_into_buffer, size, text, terminated, style, flags,
                                    extra_set, m[0], m[1]);
            quoted before = quote_with(quote_into_buffer_before_split, size, text, terminated,
                                       style, flags, extra_set, m[0], m[1]);
            ASSERT_EQ(now.length, before.length)
                << "style " << style << " flags " << flags << " size " << size << " in " << locale;
            ASSERT_EQ(now.bytes, before.bytes)
                << "style " << style << " flags " << flags << " size " << size << " in " << locale;
            compared++;
          }
        }
      }
    }
  }
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_GT(compared, 0);
}

}
}
