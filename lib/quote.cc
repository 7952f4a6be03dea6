#include "lib/quote.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>
#include <wctype.h>

#include "lib/consistency_check.h"
#include "lib/gettext.h"
#include "lib/locale_charset.h"
#include "lib/locale_setup.h"
#include "lib/must_alloc.h"

namespace kestrel {

namespace {

// ASCII-only case-insensitive equality: encoding names are ASCII, and the
// locale's own case rules (Turkish dotless i) must not take part.
bool ascii_case_equal(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char x = *a, y = *b;
    if ('A' <= x && x <= 'Z')
      x += 'a' - 'A';
    if ('A' <= y && y <= 'Z')
      y += 'a' - 'A';
    if (x != y)
      return false;
    if (x == 0)
      return true;
  }
}

// The mark for msgid (the grave accent for the opening mark, "'" for the
// closing one): the catalogue's translation, else one that suits the
// locale's encoding.
const char *locale_mark(const char *msgid, int style) {
  const char *translation = _(msgid);
  if (translation != msgid)
    return translation;
  quote_marks marks = quote_marks_for_encoding(locale_charset_name(), style);
  return msgid[0] == '`' ? marks.open : marks.close;
}

// A character-type locale named "C" or "POSIX" (or one whose name cannot be
// had) is plain: its bytes stand for themselves even where the system's
// decoder rejects them.
bool plain_ctype_locale() {
  const char *name = setlocale(LC_CTYPE, nullptr);
  if (!name)
    return true;
  char copy[257];
  size_t n = strlen(name);
  if (n >= sizeof copy)
    return true;
  memcpy(copy, name, n + 1);
  return strcmp(copy, "C") == 0 || strcmp(copy, "POSIX") == 0;
}

// mbrtoc32 that takes a rejected byte of a plain locale as the character
// with the byte's value.
size_t decode_character(char32_t *c, const char *s, size_t n, mbstate_t *state) {
  size_t r = mbrtoc32(c, s, n, state);
  if ((r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) && plain_ctype_locale()) {
    *c = static_cast<unsigned char>(*s);
    return 1;
  }
  return r;
}

bool in_set(const uint32_t *set, unsigned char c) {
  return set && (set[c / 32] >> (c % 32) & 1);
}

// Bounded output: every byte is counted, stored only while there is room.
struct output {
  char *buf;
  size_t size;
  size_t len = 0;

  void put(char c) {
    if (len < size)
      buf[len] = c;
    ++len;
  }
  void put(const char *s) {
    while (*s)
      put(*s++);
  }
};

// What one style does with a text, after its set-up.
struct style_setup {
  int forced_style;   // what forcing the outer quotes turns the style into
  bool escapes;       // backslash escapes
  bool omit;          // outer quotes omitted while none are needed
  bool shell;         // one of the shell-always forms
  const char *opening = nullptr;  // written first, unless omitted
  const char *closing = nullptr;  // written last, unless omitted
  size_t closing_len = 0;
};

// The marks and modes of style; flags may ask for the outer quotes to be
// omitted. open_quote and close_quote are the custom style's marks.
style_setup set_up_style(int style, int flags, const char *open_quote, const char *close_quote) {
  style_setup st{};
  st.forced_style = style;
  st.omit = (flags & QUOTE_ELIDE_OUTER_QUOTES) != 0;
  switch (style) {
    case c_maybe_quoting_style:
      st.forced_style = c_quoting_style;
      st.omit = true;
      [[fallthrough]];
    case c_quoting_style:
      st.escapes = true;
      st.opening = st.closing = "\"";
      break;
    case escape_quoting_style:
      // No marks, so there is nothing to omit.
      st.escapes = true;
      st.omit = false;
      break;
    case locale_quoting_style:
    case clocale_quoting_style:
      st.escapes = true;
      // TRANSLATORS: "`" stands for the opening quotation mark around a
      // name in a message and "'" for the closing one; translate them to
      // the marks of your language, such as U+201E and U+201C for German.
      st.opening = locale_mark("`", style);
      st.closing = locale_mark("'", style);
      break;
    case custom_quoting_style:
      KESTREL_CHECK("lib/quote.cc", open_quote && close_quote);
      st.escapes = true;
      st.opening = open_quote;
      st.closing = close_quote;
      break;
    case shell_escape_quoting_style:
      st.escapes = true;
      st.omit = true;
      st.shell = true;
      break;
    case shell_quoting_style:
      st.omit = true;
      st.shell = true;
      break;
    case shell_escape_always_quoting_style:
      st.escapes = true;
      st.shell = true;
      break;
    case shell_always_quoting_style:
      st.shell = true;
      break;
    case literal_quoting_style:
      st.omit = false;
      break;
    default:
      KESTREL_CHECK("lib/quote.cc", !"valid quoting style");
  }
  if (st.shell) {
    st.forced_style = st.escapes ? shell_escape_always_quoting_style : shell_always_quoting_style;
    st.opening = st.closing = "'";
  }
  st.closing_len = st.closing ? strlen(st.closing) : 0;
  return st;
}

// How the rules treat one byte before it is known to be a character.
enum class byte_kind : unsigned char {
  letter,      // a control character with a letter escape
  backslash,
  special,     // special to a shell where it stands
  apostrophe,
  plain,       // written as it is
  character,   // the start of a character that has to be examined
};

struct byte_class {
  byte_kind kind;
  bool compatible = false;   // harmless in the "c" form that replaces a shell form
  char letter = 0;           // byte_kind::letter: the escape letter
  bool forces_quotes = false;  // byte_kind::letter: even without escapes
};

// Byte c at position i of a text of n bytes.
byte_class classify_byte(unsigned char c, size_t i, size_t n) {
  switch (c) {
    case '\a': return {byte_kind::letter, false, 'a'};
    case '\b': return {byte_kind::letter, false, 'b'};
    case '\f': return {byte_kind::letter, false, 'f'};
    case '\v': return {byte_kind::letter, false, 'v'};
    case '\n': return {byte_kind::letter, false, 'n', true};
    case '\r': return {byte_kind::letter, false, 'r', true};
    case '\t': return {byte_kind::letter, false, 't', true};
    case '\\': return {byte_kind::backslash};
    case '{': case '}':
      // Special only as the whole text ("{}" and "x{" are left alone).
      return n == 1 ? byte_class{byte_kind::special, true} : byte_class{byte_kind::plain};
    case '#': case '~':
      // Special only at the start of a word.
      return i == 0 ? byte_class{byte_kind::special, true} : byte_class{byte_kind::plain};
    case ' ':
      return {byte_kind::special, true};
    case '!': case '"': case '$': case '&': case '(': case ')': case '*':
    case ';': case '<': case '=': case '>': case '[': case '^': case '`':
    case '|': case '?':
      return {byte_kind::special};
    case '\'':
      return {byte_kind::apostrophe, true};
    case '%': case '+': case ',': case '-': case '.': case '/':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': case ':':
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G':
    case 'H': case 'I': case 'J': case 'K': case 'L': case 'M': case 'N':
    case 'O': case 'P': case 'Q': case 'R': case 'S': case 'T': case 'U':
    case 'V': case 'W': case 'X': case 'Y': case 'Z':
    case ']': case '_':
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g':
    case 'h': case 'i': case 'j': case 'k': case 'l': case 'm': case 'n':
    case 'o': case 'p': case 'q': case 'r': case 's': case 't': case 'u':
    case 'v': case 'w': case 'x': case 'y': case 'z':
      return {byte_kind::plain, true};
    default:
      return {byte_kind::character};
  }
}

// One pass over a text in one style.
struct quote_pass {
  output out;
  const style_setup &st;
  const char *text;
  size_t n;
  int flags;
  const uint32_t *extra_quoted;
  bool allow_scan;  // a text with an apostrophe may be measured first
  bool unibyte = MB_CUR_MAX == 1;
  bool segment_open = false;  // inside a $'...' part
  bool saw_apostrophe = false;
  bool all_compatible = true;
  bool measuring = false;  // storing nothing until the form is known

  // Escapes cannot stay unquoted; in shell mode they go into a $'...' part.
  // False means the outer quotes have to be forced.
  bool start_escape() {
    if (st.omit)
      return false;
    if (st.shell && !segment_open) {
      out.put("'$'");
      segment_open = true;
    }
    out.put('\\');
    return true;
  }
  void put_raw(char c) {
    if (segment_open) {
      out.put("''");
      segment_open = false;
    }
    out.put(c);
  }
  // A backslash escape: the escape letter or character after the backslash.
  bool put_escaped(char c) {
    if (!start_escape())
      return false;
    out.put(c);
    all_compatible = false;
    return true;
  }
};

// The length and printability of the character at text[i], and whether its
// bytes force the outer quotes.
struct character_extent {
  size_t length = 1;
  bool printable = false;
  bool forces_quotes = false;
};

character_extent examine_character(const quote_pass &p, size_t i) {
  character_extent ch;
  const unsigned char c = p.text[i];
  if (p.unibyte) {
    ch.printable = 0x20 <= c && c <= 0x7e;
    return ch;
  }
  mbstate_t state{};
  char32_t wc;
  size_t r = decode_character(&wc, p.text + i, p.n - i, &state);
  if (r == static_cast<size_t>(-2)) {
    ch.length = p.n - i;  // an incomplete sequence takes the rest
  } else if (r <= p.n - i) {  // else an invalid byte: one unprintable byte
    ch.length = r ? r : 1;  // the null character is one byte too
    if (p.st.shell && p.st.omit) {
      // Old shells see these in the later bytes of a character.
      for (size_t j = 1; j < ch.length; ++j)
        if (strchr("[\\^`|", p.text[i + j]))
          ch.forces_quotes = true;
    }
    ch.printable = iswprint(static_cast<wint_t>(wc)) != 0;
  }
  return ch;
}

// A byte that no escape rule took: written with a backslash when it is the
// closing mark or an extra byte in a style with escapes, else as it is.
bool put_unescaped_byte(quote_pass &p, unsigned char c, bool at_closing, bool compatible) {
  if (at_closing || in_set(p.extra_quoted, c)) {
    if (p.st.omit)
      return false;
    if (at_closing || (p.st.escapes && !p.st.shell)) {
      p.start_escape();
      p.out.put(static_cast<char>(c));
    } else {
      p.put_raw(static_cast<char>(c));
    }
  } else {
    p.put_raw(static_cast<char>(c));
  }
  if (!compatible)
    p.all_compatible = false;
  return true;
}

// The character that starts at text[i], of one or more bytes; moves i to
// its last byte. A single byte that needs no escape is left to
// put_unescaped_byte. False means the outer quotes have to be forced.
bool quote_examined_character(quote_pass &p, size_t &i, bool at_closing) {
  character_extent ch = examine_character(p, i);
  if (ch.forces_quotes)
    return false;
  const bool escaped = p.st.escapes && !ch.printable;
  if (ch.length == 1 && !escaped)
    return put_unescaped_byte(p, static_cast<unsigned char>(p.text[i]), at_closing,
                              ch.printable);
  for (size_t j = 0; j < ch.length; ++j) {
    unsigned char byte = p.text[i + j];
    if (escaped) {
      if (!p.start_escape())
        return false;
      p.out.put(static_cast<char>('0' + (byte >> 6)));
      p.out.put(static_cast<char>('0' + ((byte >> 3) & 7)));
      p.out.put(static_cast<char>('0' + (byte & 7)));
    } else {
      if (j == 0 && at_closing)
        p.out.put('\\');
      p.put_raw(static_cast<char>(byte));
    }
  }
  i += ch.length - 1;
  if (!ch.printable)
    p.all_compatible = false;
  return true;
}

// Writes the character that starts at text[i] and moves i to its last byte.
// False means the outer quotes have to be forced.
bool quote_character(quote_pass &p, size_t &i) {
  const style_setup &st = p.st;
  const unsigned char c = p.text[i];
  if (c == 0 && !st.escapes && (p.flags & QUOTE_ELIDE_NULL_BYTES)) {
    p.all_compatible = false;
    return true;
  }
  bool at_closing = false;
  if (st.escapes && !st.shell && st.closing_len && st.closing_len <= p.n - i &&
      memcmp(p.text + i, st.closing, st.closing_len) == 0) {
    if (st.omit)
      return false;
    at_closing = true;
  }

  byte_class b = classify_byte(c, i, p.n);
  switch (b.kind) {
    case byte_kind::letter:
      if (b.forces_quotes && st.shell && st.omit)
        return false;
      if (st.escapes)
        return p.put_escaped(b.letter);
      break;
    case byte_kind::backslash:
      if (st.shell) {
        if (st.omit)
          return false;
      } else if (st.escapes && !(st.omit && st.closing_len)) {
        return p.put_escaped('\\');
      }
      break;
    case byte_kind::special:
      if (st.shell && st.omit)
        return false;
      break;
    case byte_kind::apostrophe:
      p.saw_apostrophe = true;
      if (st.shell) {
        if (st.omit)
          return false;
        if (p.allow_scan && !p.measuring && p.out.size) {
          // Such a text may come out in the "c" form: measure before
          // writing anything.
          p.measuring = true;
          p.out.size = 0;
        }
        p.out.put("'\\'");
        p.segment_open = false;
      }
      break;
    case byte_kind::plain:
      break;
    case byte_kind::character:
      return quote_examined_character(p, i, at_closing);
  }
  return put_unescaped_byte(p, c, at_closing, b.compatible);
}

// How a pass ended.
enum class pass_outcome {
  done,          // the quoted form is in the buffer
  force_quotes,  // quote again with the outer quotes
  use_c_form,    // an apostrophe and nothing else needing care: the "c" form
  write_again,   // measured only: write the same form into the buffer
};

pass_outcome run_pass(quote_pass &p, size_t *len) {
  const style_setup &st = p.st;
  if (st.opening && !st.omit)
    p.out.put(st.opening);
  for (size_t i = 0; i < p.n; ++i)
    if (!quote_character(p, i))
      return pass_outcome::force_quotes;
  // An empty text has to show its quotes.
  if (st.shell && st.omit && p.out.len == 0)
    return pass_outcome::force_quotes;
  if (st.shell && !st.omit && p.saw_apostrophe) {
    // An apostrophe reads better in the "c" form, when nothing else in the
    // text needs the shell's care.
    if (p.all_compatible)
      return pass_outcome::use_c_form;
    if (p.measuring)
      return pass_outcome::write_again;
  }
  if (st.closing && !st.omit)
    p.out.put(st.closing);
  if (p.out.len < p.out.size)
    p.out.buf[p.out.len] = 0;
  *len = p.out.len;
  return pass_outcome::done;
}

// Quotes the n bytes at text, restarting in another form as often as a pass
// asks: at most three passes (forced quotes, then the "c" form or the
// measured form written out).
size_t quote_text(char *buf, size_t size, const char *text, size_t n, int style, int flags,
                  const uint32_t *extra_quoted, const char *open_quote,
                  const char *close_quote) {
  bool allow_scan = true;
  for (;;) {
    const style_setup st = set_up_style(style, flags, open_quote, close_quote);
    quote_pass p{{buf, size}, st, text, n, flags, extra_quoted, allow_scan};
    size_t len = 0;
    switch (run_pass(p, &len)) {
      case pass_outcome::done:
        return len;
      case pass_outcome::force_quotes:
        // The outer quotes protect the extra characters too.
        style = st.forced_style;
        flags &= ~QUOTE_ELIDE_OUTER_QUOTES;
        extra_quoted = nullptr;
        allow_scan = true;
        break;
      case pass_outcome::use_c_form:
        style = c_quoting_style;
        allow_scan = false;
        break;
      case pass_outcome::write_again:
        allow_scan = false;
        break;
    }
  }
}

constexpr quote_options message_options{};

struct slot {
  size_t size;
  char *buf;
};

// Slot 0 needs no allocation for the common short message.
char slot0_buffer[256];
slot slot0 = {sizeof slot0_buffer, slot0_buffer};
slot *slots = &slot0;
ptrdiff_t slot_count = 1;

const char *quote_in_slot(int n, const char *text, const quote_options &options) {
  // Before the slot table grows, so that the set-up is not the allocation
  // that finds memory exhausted.
  ensure_locale();
  int saved_errno = errno;
  KESTREL_CHECK("lib/quote.cc", 0 <= n && n <= INT_MAX - 1);

  if (n >= slot_count) {
    bool first_growth = slots == &slot0;
    // The first growth starts a fresh array that slot 0 is copied into.
    ptrdiff_t count = first_growth ? 0 : slot_count;
    slot *grown = static_cast<slot *>(grow_array(first_growth ? nullptr : slots, &count,
                                                 n + 1 - count, INT_MAX, sizeof(slot)));
    if (first_growth)
      grown[0] = slot0;
    memset(static_cast<void *>(grown + slot_count), 0,
           static_cast<size_t>(count - slot_count) * sizeof(slot));
    slots = grown;
    slot_count = count;
  }

  slot &s = slots[n];
  int flags = options.flags | QUOTE_ELIDE_NULL_BYTES;
  size_t needed = quote_into_buffer(s.buf, s.size, text, SIZE_MAX, options.style, flags,
                                    options.extra_quoted, options.open_quote,
                                    options.close_quote);
  if (needed >= s.size) {
    if (s.buf != slot0_buffer)
      free(s.buf);
    s.size = needed + 1;
    s.buf = static_cast<char *>(must_malloc(s.size));
    quote_into_buffer(s.buf, s.size, text, SIZE_MAX, options.style, flags,
                      options.extra_quoted, options.open_quote, options.close_quote);
  }
  errno = saved_errno;
  return s.buf;
}

}

quote_marks quote_marks_for_encoding(const char *encoding, int style) {
  if (ascii_case_equal(encoding, "UTF-8"))
    return {"\xe2\x80\x98", "\xe2\x80\x99"};
  if (ascii_case_equal(encoding, "GB18030"))
    return {"\xa1\xae", "\xa1\xaf"};
  if (style == clocale_quoting_style)
    return {"\"", "\""};
  return {"'", "'"};
}

size_t quote_into_buffer(char *buf, size_t size, const char *text, size_t len, int style,
                         int flags, const uint32_t *extra_quoted, const char *open_quote,
                         const char *close_quote) {
  // Every slot operation comes through here. The marks, the catalogue and
  // the character decoding all follow the locale.
  ensure_locale();
  if (len == SIZE_MAX)
    len = strlen(text);
  return quote_text(buf, size, text, len, style, flags, extra_quoted, open_quote, close_quote);
}

const char *quote_for_message(const char *text) { return quote_for_message_n(0, text); }

const char *quote_for_message_n(int n, const char *text) {
  return quote_in_slot(n, text, message_options);
}

const char *quote_with_style(int n, int style, const char *text) {
  KESTREL_CHECK("lib/quote.cc", style != custom_quoting_style);
  quote_options options;
  options.style = style;
  return quote_in_slot(n, text, options);
}

const char *quote_name(const char *name) { return quote_name(0, name); }

const char *quote_name(int n, const char *name) {
  return quote_with_style(n, shell_escape_always_quoting_style, name);
}

const char *quote_with_style_colon(int n, int style, const char *text) {
  KESTREL_CHECK("lib/quote.cc", style != custom_quoting_style);
  quote_options options;
  options.style = style;
  options.extra_quoted[':' / 32] |= uint32_t{1} << (':' % 32);
  return quote_in_slot(n, text, options);
}

}
