// Reading the user's yes-or-no answer to a question.
#pragma once

namespace kestrel {

// Reads one line from standard input (getline) and returns whether it is an
// affirmative answer. End of file or a read error is a no. One trailing
// newline is removed before matching.
bool read_yes_or_no();

// Whether line matches the affirmative pattern (affirmative_pattern). A
// pattern that does not compile matches nothing.
bool is_affirmative(const char *line);

// The locale's affirmative pattern, a POSIX extended regular expression:
// with POSIXLY_CORRECT set, the locale's YESEXPR when it is not empty;
// otherwise the catalogue's translation of "^[yY]", else YESEXPR when it is
// not empty, else "^[yY]" itself. Sets the locale up first when that is
// still pending (ensure_locale), as is_affirmative and read_yes_or_no, which
// go through here, need it for the pattern and its compilation.
const char *affirmative_pattern();

}
