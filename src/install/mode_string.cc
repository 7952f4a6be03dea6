#include "src/install/mode_string.h"

#include <stdlib.h>

#include "lib/must_alloc.h"

namespace kestrel {

namespace {

constexpr mode_t all_mode_bits = 07777;
constexpr mode_t set_id_bits = 06000;
constexpr mode_t read_bits = 0444;
constexpr mode_t write_bits = 0222;
constexpr mode_t exec_bits = 0111;

bool is_octal_digit(char c) { return '0' <= c && c <= '7'; }
bool is_operator(char c) { return c == '=' || c == '+' || c == '-'; }

// Reads the octal digits at *p, advancing it. False as soon as the value
// passes 07777, so a long run of digits cannot overflow.
bool read_octal(const char *&p, mode_t *value, int *digits) {
  mode_t v = 0;
  int n = 0;
  for (; is_octal_digit(*p); ++p, ++n) {
    v = v * 8 + static_cast<mode_t>(*p - '0');
    if (v > all_mode_bits)
      return false;
  }
  *value = v;
  *digits = n;
  return true;
}

// Room for count changes: the caller's buffer when they fit in it, else a
// new allocation.
perm_change *room_for(size_t count, const change_buffer &buffer) {
  return count <= buffer.capacity
             ? buffer.changes
             : static_cast<perm_change *>(must_allocarray(count, sizeof(perm_change)));
}

perm_change *compile_numeric(const char *text, const change_buffer &buffer) {
  const char *p = text;
  mode_t value;
  int digits;
  if (!read_octal(p, &value, &digits) || *p != '\0')
    return nullptr;
  perm_change *changes = room_for(2, buffer);
  // Up to four digits mention the set-ID bits only where they set them, so
  // "755" leaves an existing directory's set-group-ID bit alone; five or more
  // digits (leading zeros count) say every bit on purpose.
  mode_t named = digits >= 5 ? all_mode_bits : (value & set_id_bits) | 01777;
  changes[0] = {'=', PERM_PLAIN, all_mode_bits, value, named};
  changes[1] = {'\0', PERM_END, 0, 0, 0};
  return changes;
}

perm_change *compile_symbolic(const char *text, const change_buffer &buffer) {
  // Every action begins with an operator, so their count bounds the changes.
  size_t operators = 0;
  for (const char *p = text; *p; ++p)
    operators += is_operator(*p);
  perm_change *changes = room_for(operators + 1, buffer);
  size_t used = 0;

  const char *p = text;
  for (;;) {
    mode_t who = 0;
    for (;; ++p) {
      if (*p == 'u')
        who |= 04700;
      else if (*p == 'g')
        who |= 02070;
      else if (*p == 'o')
        who |= 01007;
      else if (*p == 'a')
        who |= all_mode_bits;
      else
        break;
    }
    if (!is_operator(*p))
      goto invalid;

    do {
      char op = *p++;
      if (is_octal_digit(*p)) {
        mode_t value;
        int digits;
        if (who != 0 || !read_octal(p, &value, &digits) || (*p != ',' && *p != '\0'))
          goto invalid;
        changes[used++] = {op, PERM_PLAIN, all_mode_bits, value, all_mode_bits};
        break;
      }

      perm_kind kind = PERM_PLAIN;
      mode_t bits = 0;
      if (*p == 'u' || *p == 'g' || *p == 'o') {
        kind = PERM_COPY_CLASS;
        bits = *p == 'u' ? 0700 : *p == 'g' ? 070 : 07;
        ++p;
      } else {
        for (;; ++p) {
          if (*p == 'r')
            bits |= read_bits;
          else if (*p == 'w')
            bits |= write_bits;
          else if (*p == 'x')
            bits |= exec_bits;
          else if (*p == 'X')
            kind = PERM_EXEC_IF_ANY;
          else if (*p == 's')
            bits |= set_id_bits;
          else if (*p == 't')
            bits |= 01000;
          else
            break;
        }
      }
      changes[used++] = {op, kind, who, bits, who ? bits & who : bits};
    } while (is_operator(*p));

    if (*p != ',')
      break;
    ++p;
  }
  if (*p != '\0')
    goto invalid;
  changes[used] = {'\0', PERM_END, 0, 0, 0};
  return changes;

invalid:
  if (changes != buffer.changes)
    free(changes);
  return nullptr;
}

}

perm_change *compile_mode_string(const char *text, const change_buffer &buffer) {
  return is_octal_digit(*text) ? compile_numeric(text, buffer) : compile_symbolic(text, buffer);
}

perm_change *compile_mode_string(const char *text) { return compile_mode_string(text, {}); }

mode_t apply_mode_changes(mode_t old_mode, bool is_directory, mode_t mask,
                          const perm_change *changes, mode_t *touched) {
  mode_t mode = old_mode & all_mode_bits;
  mode_t changed = 0;

  for (const perm_change *c = changes; c->kind != PERM_END; ++c) {
    // A directory's set-ID bits govern what is created inside it; a change
    // that does not mention them leaves them as they are.
    mode_t kept_set_id = is_directory ? set_id_bits & ~c->named_bits : 0;
    mode_t bits = c->perm_bits;
    switch (c->kind) {
    case PERM_COPY_CLASS:
      bits &= mode;
      if (bits & read_bits)
        bits |= read_bits;
      if (bits & write_bits)
        bits |= write_bits;
      if (bits & exec_bits)
        bits |= exec_bits;
      break;
    case PERM_EXEC_IF_ANY:
      if (is_directory || (mode & exec_bits))
        bits |= exec_bits;
      break;
    default:
      break;
    }
    bits &= ~kept_set_id;
    // Without class letters the mask limits the change.
    bits &= c->who_mask ? c->who_mask : ~mask;

    switch (c->op) {
    case '=': {
      mode_t keep = (c->who_mask ? ~c->who_mask : 0) | kept_set_id;
      mode = (mode & keep) | bits;
      changed |= all_mode_bits & ~keep;
      break;
    }
    case '+':
      mode |= bits;
      changed |= bits;
      break;
    case '-':
      mode &= ~bits;
      changed |= bits;
      break;
    }
  }

  if (touched)
    *touched = changed;
  return mode;
}

}
