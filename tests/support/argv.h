// Argument and environment vectors built from strings, for execve and for
// functions called the way main is.
#pragma once

#include <string>
#include <vector>

namespace kestrel::testing {

// The pointers of strings, then a null pointer: an argv or envp. The strings
// are borrowed and must outlive the result; nothing may write through the
// pointers (the programs and functions given them do not).
inline std::vector<char *> null_terminated(const std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string &s : strings)
    pointers.push_back(const_cast<char *>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// argv[0] = name, then words, then a null pointer (argc is size() - 1);
// borrowed as null_terminated borrows.
inline std::vector<char *> argv_of(const char *name, const std::vector<std::string> &words) {
  std::vector<char *> argv{const_cast<char *>(name)};
  argv.reserve(words.size() + 2);
  for (const std::string &w : words)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The words as a failure message shows them, each between brackets so that
// empty and blank words can be seen; only the first 20 of a long list, and
// how many there are.
inline std::string describe(const std::vector<std::string> &words) {
  std::string text;
  for (size_t i = 0; i < words.size() && i < 20; i++)
    text += (text.empty() ? "[" : " [") + words[i] + "]";
  if (words.size() > 20)
    text += " ... (" + std::to_string(words.size()) + " words)";
  return text;
}

}
