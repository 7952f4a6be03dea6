/*
 * Evaluates the operators at the bottom of the grammar: unary tests of one operand and comparisons
 * of two. The grammar picks the evaluator by looking at words ahead of the cursor, then calls it
 * with the cursor on the first word of the primary. Each evaluator moves the cursor past the words
 * it consumes before it tests them, so the value can be returned from whichever case finds it.
 * Malformed words end the process through fail_syntax, whereas a failed file query is an ordinary
 * answer.
 */
#include "src/test/primaries.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/consistency_check.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "src/test/integer_text.h"
#include "src/test/parser_state.h"
#include "src/test/syntax_error.h"

namespace kestrel {

bool is_binary_operator_word(const char *word) {
  if (!word)
    return false;
  if (word[0] == '=')
    return word[1] == '\0' || (word[1] == '=' && word[2] == '\0');
  if (word[0] == '!')
    return word[1] == '=' && word[2] == '\0';
  // Exactly three bytes are required here, tested left to right so that nothing past the
  // terminator is read. The joiners "-a" and "-o" stop at word[2] and so are never taken for
  // comparisons.
  if (word[0] != '-' || word[1] == '\0' || word[2] == '\0' || word[3] != '\0')
    return false;
  switch (word[1]) {
  case 'n':
    return word[2] == 't' || word[2] == 'e';
  case 'o':
    return word[2] == 't';
  case 'e':
    return word[2] == 'f' || word[2] == 'q';
  case 'l':
  case 'g':
    return word[2] == 't' || word[2] == 'e';
  default:
    return false;
  }
}

// Must list the same letters as the switch in evaluate_unary_test, which relies on it to refuse
// the rest. "-a", "-o" and "-l" are not here, so "-a FILE" as two words is a syntax error.
static bool is_unary_operator_letter(char c) {
  switch (c) {
  case 'b': case 'c': case 'd': case 'e': case 'f': case 'g': case 'G':
  case 'h': case 'L': case 'k': case 'N': case 'O': case 'p': case 'r':
  case 's': case 'S': case 't': case 'u': case 'w': case 'x': case 'n':
  case 'z':
    return true;
  default:
    return false;
  }
}

// Seconds first, nanoseconds only when the seconds are equal.
static int compare_times(const timespec &a, const timespec &b) {
  if (a.tv_sec != b.tv_sec)
    return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec)
    return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

static bool stat_mode_is(const char *name, mode_t type) {
  struct stat st;
  // File types are values of the S_IFMT field, not separate bits: S_IFBLK contains the bit of
  // S_IFDIR, so only comparing the whole field tells them apart.
  return stat(name, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

static bool stat_mode_has(const char *name, mode_t bit) {
  struct stat st;
  return stat(name, &st) == 0 && (st.st_mode & bit) != 0;
}

// -t: the operand is an integer word; out-of-range and negative descriptors
// are simply not terminals.
static bool is_terminal_word(const char *operand) {
  const char *number = parse_integer_word(operand);
  errno = 0;
  long fd = strtol(number, nullptr, 10);
  // The cast turns a negative number into a huge one, so one comparison rejects both -1 and
  // 2147483648. ERANGE matters where long is no wider than int, because strtol's clamped result
  // would then equal INT_MAX.
  if (errno == ERANGE || static_cast<unsigned long>(fd) > INT_MAX)
    return false;
  return isatty(static_cast<int>(fd));
}

// Expects the cursor on a "-" and one letter, as is_dash_letter checks. The letter is judged
// before the operand is looked for, so an unknown operator is reported as such even when it is the
// last word.
bool evaluate_unary_test(parser_state &parser) {
  const char *op = parser.word_at(parser.cursor);
  char letter = op[1];
  if (!is_unary_operator_letter(letter))
    fail_syntax(_("%s: unary operator expected"), quote_for_message(op));
  parser.cursor++;
  if (parser.cursor >= parser.argc)
    fail_missing_argument(parser);
  const char *operand = parser.word_at(parser.cursor++);

  struct stat st;
  switch (letter) {
  case 'b':
    return stat_mode_is(operand, S_IFBLK);
  case 'c':
    return stat_mode_is(operand, S_IFCHR);
  case 'd':
    return stat_mode_is(operand, S_IFDIR);
  case 'e':
    return stat(operand, &st) == 0;
  case 'f':
    return stat_mode_is(operand, S_IFREG);
  case 'g':
    return stat_mode_has(operand, S_ISGID);
  case 'G': {
    if (stat(operand, &st) != 0)
      return false;
    // The largest gid_t equals the error value -1, so only errno, cleared beforehand, tells a
    // failure from a real id.
    errno = 0;
    gid_t gid = getegid();
    if (gid == static_cast<gid_t>(-1) && errno != 0)
      return false;
    return st.st_gid == gid;
  }
  case 'h':
  case 'L':
    // lstat looks at the link itself, so a dangling link is true here and false for -e.
    return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
  case 'k':
    return stat_mode_has(operand, S_ISVTX);
  case 'N':
    // Strictly newer: equal modification and access times give false.
    return stat(operand, &st) == 0 && compare_times(st.st_mtim, st.st_atim) > 0;
  case 'O': {
    if (stat(operand, &st) != 0)
      return false;
    errno = 0;
    uid_t uid = geteuid();
    if (uid == static_cast<uid_t>(-1) && errno != 0)
      return false;
    return st.st_uid == uid;
  }
  case 'p':
    return stat_mode_is(operand, S_IFIFO);
  case 'r':
    // Asks with the effective ids, as -O and -G do, where access would use the real ones.
    return euidaccess(operand, R_OK) == 0;
  case 's':
    return stat(operand, &st) == 0 && st.st_size > 0;
  case 'S':
    return stat_mode_is(operand, S_IFSOCK);
  case 't':
    return is_terminal_word(operand);
  case 'u':
    return stat_mode_has(operand, S_ISUID);
  case 'w':
    return euidaccess(operand, W_OK) == 0;
  case 'x':
    return euidaccess(operand, X_OK) == 0;
  case 'n':
    return operand[0] != '\0';
  case 'z':
    return operand[0] == '\0';
  }
  // is_unary_operator_letter admitted a letter not handled above.
  KESTREL_CHECK("src/test/primaries.cc", !"unary operator letter without a test");
  return false;
}

static bool compare_integers(const char *op, const char *left, bool left_is_length,
                             const char *right, bool right_is_length) {
  // The left operand is validated, and reported, before the right one.
  length_text left_length, right_length;
  // l and r may point into the two buffers above, which therefore have to outlive the branches
  // that fill them.
  const char *l;
  if (left_is_length) {
    left_length = length_as_decimal(strlen(left));
    l = left_length.text;
  } else {
    l = parse_integer_word(left);
  }
  const char *r;
  if (right_is_length) {
    right_length = length_as_decimal(strlen(right));
    r = right_length.text;
  } else {
    r = parse_integer_word(right);
  }
  // Only the sign of order has meaning. For "-l abc -gt 2" the texts are "3" and "2", so order is
  // positive and the result true.
  int order = compare_decimal_strings(l, r);
  switch (op[1]) {
  case 'e':
    return order == 0;
  case 'n':
    return order != 0;
  case 'l':
    return op[2] == 't' ? order < 0 : order <= 0;
  default:  // 'g'
    return op[2] == 't' ? order > 0 : order >= 0;
  }
}

static bool compare_files(const char *op, const char *left, const char *right) {
  struct stat ls, rs;
  switch (op[1]) {
  case 'e':  // -ef: a missing left file leaves the right one unexamined
    return stat(left, &ls) == 0 && stat(right, &rs) == 0 && ls.st_dev == rs.st_dev &&
           ls.st_ino == rs.st_ino;
  case 'n': {  // -nt: a missing file is older than any existing one
    bool have_left = stat(left, &ls) == 0;
    bool have_right = stat(right, &rs) == 0;
    // Testing the left file first makes two missing files false.
    if (!have_left)
      return false;
    if (!have_right)
      return true;
    return compare_times(ls.st_mtim, rs.st_mtim) > 0;
  }
  default: {  // -ot
    bool have_left = stat(left, &ls) == 0;
    bool have_right = stat(right, &rs) == 0;
    // Mirror image of -nt: the right file must exist, and then a missing left one counts as older.
    if (!have_right)
      return false;
    if (!have_left)
      return true;
    return compare_times(ls.st_mtim, rs.st_mtim) < 0;
  }
  }
}

// The caller guarantees both operands and the operator are present. With the cursor at 1, "-l abc
// -eq -l xyz" gives left 2, operator 3 and right 5, and leaves the cursor at 6.
bool binary_operator(parser_state &parser, bool left_is_length) {
  int left_index = parser.cursor + (left_is_length ? 1 : 0);
  int op_index = left_index + 1;
  const char *left = parser.word_at(left_index);
  const char *op = parser.word_at(op_index);
  const char *right = parser.word_at(op_index + 1);
  bool right_is_length = false;
  // "-l" is a marker only when another word follows it; in "a = -l" it is the string compared.
  if (word_is(right, "-l") && op_index + 2 < parser.argc) {
    right_is_length = true;
    right = parser.word_at(op_index + 2);
  }
  // The comparison consumes its operands, the operator and any "-l" markers.
  parser.cursor = op_index + 2 + (right_is_length ? 1 : 0);

  if (op[0] == '-') {
    if (op[1] == 'e' && op[2] == 'f') {
      if (left_is_length || right_is_length)
        fail_syntax("%s", _("-ef does not accept -l"));
      return compare_files(op, left, right);
    }
    // The third byte separates -nt from the integer operator -ne, which goes on to
    // compare_integers.
    if ((op[1] == 'n' || op[1] == 'o') && op[2] == 't') {
      if (left_is_length || right_is_length)
        fail_syntax("%s", op[1] == 'n' ? _("-nt does not accept -l") : _("-ot does not accept -l"));
      return compare_files(op, left, right);
    }
    if (is_binary_operator_word(op))
      return compare_integers(op, left, left_is_length, right, right_is_length);
    fail_syntax(_("%s: unknown binary operator"), quote_for_message(op));
  }
  // "=", "==" and "!=". A "-l" marker means nothing to a string comparison:
  // on either side the marked STRING is the operand.
  bool equal = strcmp(left, right) == 0;
  if (op[0] == '!')
    return !equal;
  return equal;
}

}
