// The words being evaluated and the cursor that walks them.
#pragma once

#include <string.h>

namespace kestrel {

// The words of one evaluation, owned by whoever started it and passed to
// every step. argv[0] is the program name, argv[1] to argv[argc - 1] are the
// words, argv[argc] is null. cursor is the index of the next unread word;
// every evaluator advances it past exactly the words it consumed, so it never
// exceeds argc.
struct parser_state {
  char **argv = nullptr;
  int argc = 0;
  int cursor = 1;

  // The word at index i, null at argc.
  const char *word_at(int i) const { return argv[i]; }
};

// True when word is exactly text, byte for byte. A null word (argv[argc]) is
// equal to nothing.
inline bool word_is(const char *word, const char *text) {
  return word && strcmp(word, text) == 0;
}

// True when word is "-" followed by exactly one character, the shape of a
// unary operator.
inline bool is_dash_letter(const char *word) {
  return word && word[0] == '-' && word[1] != '\0' && word[2] == '\0';
}

}
