// Quotes arbitrary bytes in every style, in the C and C.UTF-8 locales, and
// checks the measure-then-fill contract: the length measured with size 0 is
// what an exact buffer receives, the result is terminated, and a shorter
// buffer is filled with a prefix and never overrun (ASan watches the exact
// allocations).
//
// Input: byte 0 the style, byte 1 the options (bits 0-1 flags, bit 2 the
// locale, bit 3 a colon in the extra set, bit 4 more extra bytes), byte 2
// the size of the short buffer; for the custom style two mark lengths and
// the marks; then up to two extra quoted bytes; the rest is the text.
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>
#include <wctype.h>

#include <string>

#include "lib/quote.h"

namespace {

using namespace kestrel;

void check(bool ok) {
  if (!ok)
    abort();
}

void use_locale(bool utf8) {
  static int current = -1;
  if (current == utf8)
    return;
  check(setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C") != nullptr);
  current = utf8;
}

struct reader {
  const uint8_t *data;
  size_t size;
  uint8_t next() {
    if (!size)
      return 0;
    --size;
    return *data++;
  }
  std::string take(size_t n) {
    n = n < size ? n : size;
    std::string s(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return s;
  }
};

bool uses_escapes(int style) {
  switch (style) {
    case shell_escape_quoting_style:
    case shell_escape_always_quoting_style:
    case c_quoting_style:
    case c_maybe_quoting_style:
    case escape_quoting_style:
    case locale_quoting_style:
    case clocale_quoting_style:
      return true;
    default:
      return false;
  }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  int style = in.next() % 11;
  uint8_t options = in.next();
  uint8_t short_size = in.next();
  int flags = options & 3;
  bool utf8 = options & 4;
  uint32_t extra[8] = {};
  if (options & 8)
    extra[':' / 32] |= uint32_t{1} << (':' % 32);

  std::string open_mark, close_mark;
  if (style == custom_quoting_style) {
    size_t open_len = in.next() % 4, close_len = in.next() % 4;
    open_mark = in.take(open_len);
    close_mark = in.take(close_len);
    // The marks are terminated texts.
    for (std::string *mark : {&open_mark, &close_mark})
      for (char &c : *mark)
        if (c == 0)
          c = '\'';
  }
  if (options & 16) {
    for (int k = 0; k < 2; ++k) {
      uint8_t b = in.next();
      extra[b / 32] |= uint32_t{1} << (b % 32);
    }
  }
  std::string text = in.take(in.size);
  const char *open_quote = style == custom_quoting_style ? open_mark.c_str() : nullptr;
  const char *close_quote = style == custom_quoting_style ? close_mark.c_str() : nullptr;

  use_locale(utf8);

  size_t n = quote_into_buffer(nullptr, 0, text.data(), text.size(), style, flags, extra,
                               open_quote, close_quote);

  char *exact = static_cast<char *>(malloc(n + 1));
  check(quote_into_buffer(exact, n + 1, text.data(), text.size(), style, flags, extra,
                          open_quote, close_quote) == n);
  check(exact[n] == '\0');

  // Escaping styles in the C locale leave nothing but printable ASCII.
  if (!utf8 && uses_escapes(style))
    for (size_t i = 0; i < n; ++i)
      check(0x20 <= static_cast<unsigned char>(exact[i]) &&
            static_cast<unsigned char>(exact[i]) <= 0x7e);

  // In C.UTF-8 they leave only valid, printable characters.
  if (utf8 && uses_escapes(style)) {
    mbstate_t state{};
    for (size_t i = 0; i < n;) {
      char32_t c;
      size_t r = mbrtoc32(&c, exact + i, n - i, &state);
      check(r != 0 && r <= n - i && iswprint(static_cast<wint_t>(c)));
      i += r;
    }
  }

  size_t k = n ? short_size % (n + 1) : 0;  // 0 to n: never room for the zero
  char *shorter = static_cast<char *>(malloc(k ? k : 1));
  check(quote_into_buffer(k ? shorter : nullptr, k, text.data(), text.size(), style, flags, extra,
                          open_quote, close_quote) == n);
  check(memcmp(shorter, exact, k) == 0);
  free(shorter);

  // A terminated text gives the same as its length, and the slot operations
  // (which drop null bytes) agree with the routine they use.
  if (text.find('\0') == std::string::npos) {
    char *terminated = static_cast<char *>(malloc(n + 1));
    check(quote_into_buffer(terminated, n + 1, text.c_str(), SIZE_MAX, style, flags, extra,
                            open_quote, close_quote) == n);
    check(memcmp(terminated, exact, n + 1) == 0);
    free(terminated);
    if (style != custom_quoting_style && flags == 0 && !(options & 16)) {
      const char *slot = (options & 8) ? quote_with_style_colon(1, style, text.c_str())
                                       : quote_with_style(1, style, text.c_str());
      check(strcmp(slot, exact) == 0);
    }
  }
  free(exact);
  return 0;
}
