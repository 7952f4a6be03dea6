/*
 * Checks text quoting at two levels: quote_into_buffer, which writes into a caller's buffer, and
 * the slot functions, which return text held in numbered, reusable buffers. Tables of quote_case
 * rows go through run_cases, which sets the locale, and check_case, which compares both levels
 * with the expected text. The locale, LOCPATH, errno and the slots are shared by the whole
 * process, so tests restore what they change or run in a child process. A slot's text has to be
 * used before the same slot is filled again.
 */
#include "lib/quote.h"

#include <errno.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/message_catalogue.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using namespace std::string_literals;

// Switches the whole locale for one scope and puts the previous one back.
class locale_scope {
 public:
  // The name setlocale returns may be overwritten by the next call, so it is copied before the
  // switch. If the named locale is unavailable the switch changes nothing, and ok() tells the
  // caller.
  explicit locale_scope(const char *name) {
    const char *current = setlocale(LC_ALL, nullptr);
    saved_ = current ? current : "C";
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~locale_scope() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

constexpr const char *c_locale = "C";
constexpr const char *utf8_locale = "C.UTF-8";

// One row of a table. The text is a std::string so that its length is explicit, and a null locale
// makes run_cases try the row in both locales.
struct quote_case {
  std::string text;
  int style;
  bool colon;           // ":" among the extra quoted characters
  const char *locale;   // null: the same result in both locales
  std::string expected;
};

// Names a failing row in readable form. Bytes outside printable ASCII are shown in hex, so "a\x80"
// appears as a\x80 and cannot garble the report. Reading the bytes as unsigned keeps 0x80 and
// above from turning negative.
std::string describe(const quote_case &c) {
  std::string shown;
  for (unsigned char b : c.text) {
    if (b < 0x20 || b >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", b);
      shown += hex;
    } else {
      shown += static_cast<char>(b);
    }
  }
  return "text \"" + shown + "\" style " + std::to_string(c.style) + (c.colon ? " with colon" : "") +
         " in " + (c.locale ? c.locale : "both locales");
}

// Quotes through quote_into_buffer, checking the measure-then-fill contract on
// the way: the length measured with size 0 is what every call returns, an
// exact buffer gets the text and its terminator, and a buffer of any shorter
// size gets a prefix and nothing past its end.
std::string quote_checked(const std::string &text, int style, int flags, const uint32_t *extra,
                          const char *open_quote = nullptr, const char *close_quote = nullptr) {
  // With size 0 the buffer pointer may be null. The returned length leaves out the terminator,
  // hence the n + 1 bytes below.
  size_t n = quote_into_buffer(nullptr, 0, text.data(), text.size(), style, flags, extra,
                               open_quote, close_quote);
  // The eight extra bytes are a guard area: a '#' that has changed reveals a write past the size
  // given.
  std::vector<char> exact(n + 1 + 8, '#');
  EXPECT_EQ(quote_into_buffer(exact.data(), n + 1, text.data(), text.size(), style, flags, extra,
                              open_quote, close_quote),
            n);
  EXPECT_EQ(exact[n], '\0');
  for (size_t k = n + 1; k < exact.size(); ++k)
    EXPECT_EQ(exact[k], '#') << "wrote past an exact buffer";
  std::string result(exact.data(), n);

  // Sizes up to and including n leave no room for the terminator, and none is written. For
  // "'one'", where n is 5, a size of 3 must leave "'on" followed by untouched guard bytes, and a
  // size of 5 all the text without a null byte.
  for (size_t size = 0; size <= n; ++size) {
    std::vector<char> shortbuf(n + 8, '#');
    EXPECT_EQ(quote_into_buffer(shortbuf.data(), size, text.data(), text.size(), style, flags,
                                extra, open_quote, close_quote),
              n);
    EXPECT_EQ(std::string(shortbuf.data(), size), result.substr(0, size));
    for (size_t k = size; k < shortbuf.size(); ++k)
      EXPECT_EQ(shortbuf[k], '#') << "size " << size << " overrun at " << k;
  }
  return result;
}

const uint32_t no_extra[8] = {};
// The set is a bitmap of 256 bits in eight words. ':' is 58, so it is bit 26 of word 1.
const uint32_t colon_extra[8] = {0, uint32_t{1} << (':' - 32)};

// Runs a row through quote_into_buffer and, where possible, through slot 1 as well. Texts with a
// null byte are left out of the second part because c_str() would end there, and the custom style
// because the slot functions abort on it.
void check_case(const quote_case &c) {
  SCOPED_TRACE(describe(c));
  EXPECT_EQ(quote_checked(c.text, c.style, 0, c.colon ? colon_extra : no_extra), c.expected);
  // The slot operations quote terminated texts.
  if (c.text.find('\0') == std::string::npos && c.style != custom_quoting_style) {
    const char *slot = c.colon ? quote_with_style_colon(1, c.style, c.text.c_str())
                               : quote_with_style(1, c.style, c.text.c_str());
    EXPECT_EQ(slot, c.expected);
  }
}

// Rows for one locale are skipped in the other. The scope object restores the previous locale at
// the end of each round, also when the assertion leaves the function early.
void run_cases(const std::vector<quote_case> &cases) {
  for (const char *locale : {c_locale, utf8_locale}) {
    locale_scope scope(locale);
    ASSERT_TRUE(scope.ok()) << locale;
    for (const quote_case &c : cases)
      if (!c.locale || strcmp(c.locale, locale) == 0)
        check_case(c);
  }
}

constexpr int locale_style = locale_quoting_style;
constexpr int se = shell_escape_quoting_style;
constexpr int sea = shell_escape_always_quoting_style;

// The closing mark decides what needs a backslash. In the C locale it is the apostrophe, so "it's"
// becomes 'it\'s'; in UTF-8 it is U+2019, so the apostrophe stays bare and U+2019 is escaped.
// Unprintable characters become three octal digits per byte: U+0085 decodes correctly but is a
// control character, so it gives \302\205.
TEST(QuoteIntoBuffer, MessageStyle) {
  run_cases({
      {"", locale_style, false, c_locale, "''"},
      {")", locale_style, false, c_locale, "')'"},
      {"it's", locale_style, false, c_locale, "'it\\'s'"},
      {"a\tb", locale_style, false, c_locale, "'a\\tb'"},
      {"a\x80", locale_style, false, c_locale, "'a\\200'"},
      {"a\\b", locale_style, false, c_locale, "'a\\\\b'"},
      {"a\"b", locale_style, false, c_locale, "'a\"b'"},
      {"caf\xc3\xa9", locale_style, false, c_locale, "'caf\\303\\251'"},
      {"a\a\b\f\n\r\v", locale_style, false, c_locale, "'a\\a\\b\\f\\n\\r\\v'"},
      {"a\x01\x7f@ $*~", locale_style, false, c_locale, "'a\\001\\177@ $*~'"},
      {"a:b", locale_style, true, c_locale, "'a\\:b'"},
      {"", locale_style, false, utf8_locale, "\u2018\u2019"},
      {"abc", locale_style, false, utf8_locale, "\u2018abc\u2019"},
      {"caf\u00e9", locale_style, false, utf8_locale, "\u2018caf\u00e9\u2019"},
      {"a\xff" "b", locale_style, false, utf8_locale, "\u2018a\\377b\u2019"},
      {"a\u0085b", locale_style, false, utf8_locale, "\u2018a\\302\\205b\u2019"},
      {"it\u2019s", locale_style, false, utf8_locale, "\u2018it\\\u2019s\u2019"},
      {"it's", locale_style, false, utf8_locale, "\u2018it's\u2019"},
      // A sequence cut short: the rest of the text is one unprintable character.
      {"a\xe2\x80", locale_style, false, utf8_locale, "\u2018a\\342\\200\u2019"},
      {"a\xe2" "b", locale_style, false, utf8_locale, "\u2018a\\342b\u2019"},
      {"\xf0\x9f\x98\x80", locale_style, false, utf8_locale, "\u2018\xf0\x9f\x98\x80\u2019"},
  });
}

// The se style adds quotes only where a shell would need them; sea adds them always. A control
// character closes the quotes and opens a $'...' part, and ordinary text after it reopens them:
// "a\nb" gives 'a'$'\n''b'. An apostrophe switches to double quotes if nothing else in the text
// forbids it, so "it's x" becomes "it's x", but the $ in "it's $x" forces the '\'' form. "#" and
// "~" matter only at the start, and a brace only when it is the whole text.
TEST(QuoteIntoBuffer, ShellEscapeStyles) {
  run_cases({
      {"dir/f", sea, false, nullptr, "'dir/f'"},
      {"dir/f", se, false, nullptr, "dir/f"},
      {"-x", se, false, nullptr, "-x"},
      {"a b", se, false, nullptr, "'a b'"},
      {"", se, false, nullptr, "''"},
      {"", sea, false, nullptr, "''"},
      {"~x", se, false, nullptr, "'~x'"},
      {"*", se, false, nullptr, "'*'"},
      {"=x", se, false, nullptr, "'=x'"},
      {"x#", se, false, nullptr, "x#"},
      {"x~", se, false, nullptr, "x~"},
      {"{}", se, false, nullptr, "{}"},
      {"{", se, false, nullptr, "'{'"},
      {"}", se, false, nullptr, "'}'"},
      {"a\\b", se, false, nullptr, "'a\\b'"},
      {"a\\b", sea, false, nullptr, "'a\\b'"},
      {"a@]%+,.:_Z", se, false, nullptr, "a@]%+,.:_Z"},
      {"caf\u00e9", se, false, utf8_locale, "caf\u00e9"},
      {"caf\u00e9", se, false, c_locale, "'caf'$'\\303\\251'"},
      {"a\nb", se, false, nullptr, "'a'$'\\n''b'"},
      {"\t", se, false, nullptr, "''$'\\t'"},
      {"x\n\ny", sea, false, nullptr, "'x'$'\\n\\n''y'"},
      {"a\x01" "b", sea, false, nullptr, "'a'$'\\001''b'"},
      {"a\x7f" "b", sea, false, nullptr, "'a'$'\\177''b'"},
      {"a\xff", sea, false, utf8_locale, "'a'$'\\377'"},
      {"it's", sea, false, nullptr, "\"it's\""},
      {"it's", se, false, nullptr, "\"it's\""},
      {"it's x", sea, false, nullptr, "\"it's x\""},
      {"it's $x", sea, false, nullptr, "'it'\\''s $x'"},
      {"it's #x", sea, false, nullptr, "'it'\\''s #x'"},
      {"it's {x", sea, false, nullptr, "'it'\\''s {x'"},
      {"#it's", sea, false, nullptr, "\"#it's\""},
      {"~it's", sea, false, nullptr, "\"~it's\""},
      {"it's\\", sea, false, nullptr, "'it'\\''s\\'"},
      {"it\u2019s 'x'", sea, false, utf8_locale, "\"it\u2019s 'x'\""},
      {"a\n'b", sea, false, nullptr, "'a'$'\\n'\\''b'"},
      {"it's\x01", sea, false, nullptr, "'it'\\''s'$'\\001'"},
      {"a:b", se, true, nullptr, "'a:b'"},
      {"a:b", sea, true, nullptr, "'a:b'"},
      {"ab", se, true, nullptr, "ab"},
      {"a:b'c", sea, true, nullptr, "\"a\\:b'c\""},
      {"a:b'c", se, true, nullptr, "\"a:b'c\""},
  });
}

// The shell styles without escapes leave control characters raw and add quotes only for some of
// them. In c_maybe a backslash alone causes no quotes, but once a double quote forces them it is
// doubled: a\"b becomes "a\\\"b". The colon row shows the same style adding quotes for an extra
// character without also escaping it.
TEST(QuoteIntoBuffer, OtherStyles) {
  constexpr int literal = literal_quoting_style;
  constexpr int shell = shell_quoting_style;
  constexpr int shell_always = shell_always_quoting_style;
  constexpr int c = c_quoting_style;
  constexpr int c_maybe = c_maybe_quoting_style;
  constexpr int escape = escape_quoting_style;
  constexpr int clocale = clocale_quoting_style;
  run_cases({
      {"a\tb'\\\x01", literal, false, nullptr, "a\tb'\\\x01"},
      {"a:b", literal, true, nullptr, "a:b"},
      {"abc", shell, false, nullptr, "abc"},
      {"", shell, false, nullptr, "''"},
      {"a b", shell, false, nullptr, "'a b'"},
      {"a\nb", shell, false, nullptr, "'a\nb'"},
      // Without escapes, the other control characters need no quotes.
      {"a\x01\a", shell, false, nullptr, "a\x01\a"},
      {"it's", shell, false, nullptr, "\"it's\""},
      {"it's\n", shell, false, nullptr, "'it'\\''s\n'"},
      {"a:b", shell, true, nullptr, "'a:b'"},
      {"abc", shell_always, false, nullptr, "'abc'"},
      {"a\tb", shell_always, false, nullptr, "'a\tb'"},
      {"it's", shell_always, false, nullptr, "\"it's\""},
      {"a\"b\n", c, false, nullptr, "\"a\\\"b\\n\""},
      {"it's", c, false, nullptr, "\"it's\""},
      {"a:b", c, true, nullptr, "\"a\\:b\""},
      {"abc", c_maybe, false, nullptr, "abc"},
      {"a b$", c_maybe, false, nullptr, "a b$"},
      {"a\\b", c_maybe, false, nullptr, "a\\b"},
      {"a\\\"b", c_maybe, false, nullptr, "\"a\\\\\\\"b\""},
      {"a\nb", c_maybe, false, nullptr, "\"a\\nb\""},
      {"a:b", c_maybe, true, nullptr, "\"a:b\""},
      {"a b\n\\\"'", escape, false, nullptr, "a b\\n\\\\\"'"},
      {"a:b", escape, true, nullptr, "a\\:b"},
      {"abc", clocale, false, c_locale, "\"abc\""},
      {"a\"b'", clocale, false, c_locale, "\"a\\\"b'\""},
      {"abc", clocale, false, utf8_locale, "\u2018abc\u2019"},
  });
}

TEST(QuoteIntoBuffer, CustomMarks) {
  const uint32_t *extra = no_extra;
  // A closing mark of several bytes is matched over its whole length.
  EXPECT_EQ(quote_checked("a>>b>c", custom_quoting_style, 0, extra, "<<", ">>"),
            "<<a\\>>b>c>>");
  // Custom marks come with the escapes of the C style, so a tab turns into \t.
  EXPECT_EQ(quote_checked("x\ty", custom_quoting_style, 0, extra, "[", "]"), "[x\\ty]");
  EXPECT_EQ(quote_checked("x]", custom_quoting_style, 0, extra, "[", "]"), "[x\\]]");
  // Without the outer marks the text stays bare until something in it needs escaping. "ab" has
  // nothing, while the "]" below brings both marks back.
  EXPECT_EQ(quote_checked("ab", custom_quoting_style, QUOTE_ELIDE_OUTER_QUOTES, extra, "[", "]"),
            "ab");
  EXPECT_EQ(quote_checked("a]", custom_quoting_style, QUOTE_ELIDE_OUTER_QUOTES, extra, "[", "]"),
            "[a\\]]");
}

// A null byte is written as three octal digits, so a digit following it cannot be read as part of
// the escape: null then "1" gives \0001.
TEST(QuoteIntoBuffer, FlagsAndGivenLengths) {
  locale_scope scope(c_locale);
  // Omitting the outer quotes of a marked style until something needs them.
  EXPECT_EQ(quote_checked("abc", locale_quoting_style, QUOTE_ELIDE_OUTER_QUOTES, no_extra), "abc");
  EXPECT_EQ(quote_checked("it's", locale_quoting_style, QUOTE_ELIDE_OUTER_QUOTES, no_extra),
            "'it\\'s'");
  EXPECT_EQ(quote_checked("a\tb", c_quoting_style, QUOTE_ELIDE_OUTER_QUOTES, no_extra),
            "\"a\\tb\"");
  // Forcing drops the extra set: the outer quotes protect the colon.
  EXPECT_EQ(quote_checked("a:b'", locale_quoting_style, QUOTE_ELIDE_OUTER_QUOTES, colon_extra),
            "'a:b\\''");
  // A given length takes in null bytes: escaped where escapes exist, else
  // dropped on request.
  EXPECT_EQ(quote_checked("a\0" "1"s, c_quoting_style, 0, no_extra), "\"a\\0001\"");
  // The literal style has no escapes, so the null byte is copied as it is, or left out with
  // QUOTE_ELIDE_NULL_BYTES.
  EXPECT_EQ(quote_checked("a\0b"s, literal_quoting_style, 0, no_extra), "a\0b"s);
  EXPECT_EQ(quote_checked("a\0b"s, literal_quoting_style, QUOTE_ELIDE_NULL_BYTES, no_extra), "ab");
  // Dropping the only byte leaves nothing, and an empty text still needs quotes to survive as a
  // shell word.
  EXPECT_EQ(quote_checked("\0"s, shell_quoting_style, QUOTE_ELIDE_NULL_BYTES, no_extra), "''");
  EXPECT_EQ(quote_checked("a\0b"s, shell_escape_quoting_style, 0, no_extra), "'a'$'\\000''b'");
  // A length shorter than the text stops there.
  EXPECT_EQ(quote_into_buffer(nullptr, 0, "abcdef", 3, locale_quoting_style, 0, nullptr, nullptr,
                              nullptr),
            5u);
  char buf[16];
  // The length is 1 in both calls, so the character after it must have no influence. The first
  // gives the result for "a", the second the one for a lone "{", which needs quotes.
  quote_into_buffer(buf, sizeof buf, "a{", 1, shell_escape_quoting_style, 0, nullptr, nullptr,
                    nullptr);
  EXPECT_STREQ(buf, "a");
  quote_into_buffer(buf, sizeof buf, "{x", 1, shell_escape_quoting_style, 0, nullptr, nullptr,
                    nullptr);
  EXPECT_STREQ(buf, "'{'");
}

// The multibyte decoder must step over a null character inside the given length and not take it
// for the end of the text.
TEST(QuoteIntoBuffer, NullBytesInUtf8) {
  locale_scope scope(utf8_locale);
  ASSERT_TRUE(scope.ok());
  EXPECT_EQ(quote_checked("a\0b"s, locale_quoting_style, 0, no_extra), "\u2018a\\000b\u2019");
}

// In an encoding whose characters can end in an ASCII byte (BIG5 here), a
// character whose later byte a shell would take for "[", "\\", "^", the
// grave accent or "|" needs the quotes; other characters do not.
TEST(QuoteIntoBuffer, MultibyteCharacterEndingInAShellSpecialByte) {
  testing::temp_dir dir;
  std::string source = dir / "ctype.src";
  // The source describes only the character type category, which is all that decoding needs. It is
  // also why the locale is set with LC_CTYPE below and not with LC_ALL.
  testing::write_file(source, "LC_CTYPE\ncopy \"i18n\"\nEND LC_CTYPE\n");
  if (access("/usr/bin/localedef", X_OK) != 0)
    GTEST_SKIP() << "needs localedef";
  testing::run_result made = testing::run_program(
      "/usr/bin/localedef", {"-c", "-i", source, "-f", "BIG5", dir / "kx_KX.BIG5"});
  // localedef exits with 1 when it only had warnings and, given -c, still writes the locale, so
  // only higher values count as failure.
  if (made.status > 1)
    GTEST_SKIP() << "cannot generate a BIG5 locale: " << made.err;
  // glibc looks for locales in this directory, so it has to be set before setlocale is asked for
  // the new name.
  setenv("LOCPATH", dir.path().c_str(), 1);
  const char *saved = setlocale(LC_CTYPE, nullptr);
  std::string saved_name = saved ? saved : "C";
  bool ok = setlocale(LC_CTYPE, "kx_KX.BIG5") != nullptr;
  // The outcome is kept and asserted only at the end. A failed assertion returns at once, and
  // doing so here would leave LOCPATH and the locale changed for later tests.
  if (ok) {
    // The second byte makes the difference: 0x5c is a backslash in ASCII and brings quotes, while
    // 0x40 is "@" and does not. The character itself is copied whole, never split or escaped.
    struct {
      std::string text;
      int style;
      std::string expected;
    } cases[] = {
        {"\xa4\x40", se, "\xa4\x40"},
        {"x\xa4\x5c", se, "'x\xa4\x5c'"},
        {"\xa4\x7c", se, "'\xa4\x7c'"},
        {"\xa4\x60", se, "'\xa4\x60'"},
        {"\xa4\x5b" "a", se, "'\xa4\x5b" "a'"},
        {"\xa4\x5e", se, "'\xa4\x5e'"},
        {"\xa4\x5c", sea, "'\xa4\x5c'"},
        {"\xa4\x5c", locale_style, "'\xa4\x5c'"},
    };
    for (const auto &c : cases)
      EXPECT_EQ(quote_checked(c.text, c.style, 0, no_extra), c.expected)
          << "style " << c.style << " text " << c.text;
  }
  setlocale(LC_CTYPE, saved_name.c_str());
  unsetenv("LOCPATH");
  ASSERT_TRUE(ok) << "the generated BIG5 locale does not load";
}

// Encoding names match in either case but only in full, so "UTF8" and "UTF-8x" get the plain
// marks. Those are the apostrophe for the locale style and the double quote for the clocale style.
TEST(QuoteMarks, ChosenByEncodingName) {
  struct mark_case {
    const char *encoding;
    int style;
    const char *open, *close;
  };
  const mark_case cases[] = {
      {"UTF-8", locale_quoting_style, "\xe2\x80\x98", "\xe2\x80\x99"},
      {"utf-8", clocale_quoting_style, "\xe2\x80\x98", "\xe2\x80\x99"},
      {"GB18030", locale_quoting_style, "\xa1\xae", "\xa1\xaf"},
      {"gb18030", clocale_quoting_style, "\xa1\xae", "\xa1\xaf"},
      {"ANSI_X3.4-1968", locale_quoting_style, "'", "'"},
      {"ANSI_X3.4-1968", clocale_quoting_style, "\"", "\""},
      {"UTF8", locale_quoting_style, "'", "'"},
      {"UTF-8x", locale_quoting_style, "'", "'"},
      {"", clocale_quoting_style, "\"", "\""},
  };
  for (const mark_case &c : cases) {
    quote_marks marks = quote_marks_for_encoding(c.encoding, c.style);
    EXPECT_STREQ(marks.open, c.open) << c.encoding << " style " << c.style;
    EXPECT_STREQ(marks.close, c.close) << c.encoding << " style " << c.style;
  }
}

// The catalogue translates "`" to the opening mark and "'" to the closing one, for both styles.
// The translated closing mark is also the one escaped inside a text, as the first call shows.
TEST(QuoteMarks, CatalogueTranslationWins) {
  testing::run_result r = testing::run_with_catalogue({{"'", "\u00bb"}, {"`", "\u00ab"}}, [] {
    // Both calls print their result at once, so it does not matter whether a later call reuses the
    // buffer.
    fputs(quote_for_message("a\u00bb"), stdout);
    fputs(quote_with_style(1, clocale_quoting_style, "b"), stdout);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u00aba\\\u00bb\u00bb\u00abb\u00bb");
}

// Results in different slots stay valid together, which lets one message quote several names.
TEST(QuoteSlots, TwoSlotsAtOnce) {
  locale_scope scope(c_locale);
  const char *first = quote_for_message("one");
  const char *second = quote_for_message_n(1, "two");
  const char *third = quote_with_style(2, shell_escape_always_quoting_style, "a b");
  EXPECT_STREQ(first, "'one'");
  EXPECT_STREQ(second, "'two'");
  EXPECT_STREQ(third, "'a b'");
  // This compares addresses, not text. From here on, first points at the quoted "x".
  EXPECT_EQ(quote_for_message_n(0, "x"), first);  // the same slot is reused
}

TEST(QuoteSlots, LongTextOutgrowsStaticSlot) {
  locale_scope scope(utf8_locale);
  ASSERT_TRUE(scope.ok());
  std::string name(300, 'n');
  // The tab and U+2019 at the end each grow in the output, so the slot must be sized from the
  // quoted length and not from the length of the text.
  name += "\t\u2019";
  const char *long_result = quote_for_message(name.c_str());
  EXPECT_EQ(long_result, "\u2018" + std::string(300, 'n') + "\\t\\\u2019\u2019");
  // And back to short texts in the now larger buffer.
  EXPECT_STREQ(quote_for_message("f"), "\u2018f\u2019");
  // Plain letters need no quotes in this style, so the result equals the input. Slot 0 has to grow
  // again for it, past what the 300-letter name needed.
  std::string longer(5000, 'x');
  EXPECT_EQ(quote_with_style_colon(0, shell_escape_quoting_style, longer.c_str()), longer);
}

TEST(QuoteSlots, LeaveErrnoAlone) {
  // Decoding an invalid byte sets errno (EILSEQ) inside the quoting.
  locale_scope scope(utf8_locale);
  ASSERT_TRUE(scope.ok());
  std::string long_name(1000, 'z');
  long_name += '\xff';
  // The value is set just before quoting, so the library calls made while preparing the text
  // cannot disturb the check.
  errno = EACCES;
  quote_for_message("x\xff");
  EXPECT_EQ(errno, EACCES);
  quote_for_message_n(40, long_name.c_str());  // grows the table and the slot
  EXPECT_EQ(errno, EACCES);
  quote_with_style(3, shell_escape_always_quoting_style, "it's\xff");
  EXPECT_EQ(errno, EACCES);
  // Starting from 0 matters separately: a caller that tests errno for 0 must not see an error left
  // by decoding.
  errno = 0;
  quote_with_style_colon(4, shell_escape_quoting_style, long_name.c_str());
  EXPECT_EQ(errno, 0);
}

TEST(QuoteSlots, FirstGrowthToAHighSlot) {
  // A fresh process, so the table still holds only the static slot 0.
  testing::run_result r = testing::run_function([] {
    // This pointer is taken before slot 8 makes the table grow. Comparing its text afterwards
    // shows that growth neither moved nor overwrote the buffer of slot 0.
    const char *zero = quote_for_message("zero");
    const char *eight = quote_for_message_n(8, "eight");
    const char *nine = quote_for_message_n(9, "nine");
    // The order of the conditions counts. The last one fills slot 0 again and so destroys the text
    // "'zero'", which has to be compared before that.
    bool ok = zero != eight && strcmp(zero, "'zero'") == 0 && strcmp(eight, "'eight'") == 0 &&
              strcmp(nine, "'nine'") == 0 && quote_for_message("0") == zero;
    // The verdict leaves the child as its exit status, since the checks are made in another
    // process than the assertion below.
    return ok ? 0 : testing::child_failure("the quoted texts are wrong or the slots are mixed up");
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(QuoteSlots, AbortOnBadSlotOrCustomStyle) {
  // Slot numbers are refused at both ends of the int range and just below zero. The custom style
  // is refused because these functions have no parameters for its marks.
  const std::vector<std::function<void()>> bad = {
      [] { quote_for_message_n(-1, "x"); },
      [] { quote_for_message_n(INT_MAX, "x"); },
      [] { quote_with_style(INT_MAX, locale_quoting_style, "x"); },
      [] { quote_with_style_colon(INT_MIN, shell_escape_quoting_style, "x"); },
      [] { quote_with_style(0, custom_quoting_style, "x"); },
      [] { quote_with_style_colon(0, custom_quoting_style, "x"); },
      [] { quote_with_style(0, 11, "x"); },
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    // An abort ends the whole process, so each call gets a child of its own and the loop goes on
    // to the next case. A call that returned would give status 0 and fail the check.
    testing::run_result r = testing::run_function([&] {
      bad[i]();
      return 0;
    });
    EXPECT_EQ(r.status, 128 + SIGABRT) << "case " << i;
  }
}

}
}
