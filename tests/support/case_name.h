// Names for the cases of parameterised tests. gtest takes only letters,
// digits and underscores after the "/", and ctest lists the name, so a case
// is named after its own description (or, for a table of bare inputs, after
// the input spelled out) rather than after its index or bytes: the names
// read well, stay the same from one build to the next, and can be given to
// ctest -R. gtest refuses two cases of one suite with the same name.
#pragma once

#include <ctype.h>
#include <stdio.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrel::testing {

// A description as a name: letters and digits kept, every run of other
// characters one underscore ("existing file, replaced" ->
// "existing_file_replaced").
inline std::string identifier_of(std::string_view description) {
  std::string name;
  for (char c : description) {
    if (isalnum(static_cast<unsigned char>(c)))
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_')
    name.pop_back();
  return name.empty() ? "empty" : name;
}

// An input as a name that tells every input apart: letters and digits kept,
// every other byte spelled as a word between underscores (" -1" ->
// "space_minus_1", "a//b" -> "a_slash_slash_b"), the empty text "empty".
inline std::string spelled_identifier(std::string_view text) {
  if (text.empty())
    return "empty";
  static const struct {
    char c;
    const char *word;
  } words[] = {{' ', "space"}, {'\t', "tab"}, {'\n', "nl"},   {'\v', "vt"},
               {'\f', "ff"},   {'\r', "cr"},  {'+', "plus"},  {'-', "minus"},
               {'/', "slash"}, {'.', "dot"},  {'_', "under"}, {'~', "tilde"}};
  std::string name;
  bool in_word = false;  // the last thing added was a spelled byte
  for (char c : text) {
    if (isalnum(static_cast<unsigned char>(c))) {
      if (in_word)
        name += '_';
      name += c;
      in_word = false;
      continue;
    }
    if (!name.empty())
      name += '_';
    const char *word = nullptr;
    for (const auto &w : words)
      if (w.c == c)
        word = w.word;
    char hex[8];
    if (!word) {
      snprintf(hex, sizeof hex, "x%02X", static_cast<unsigned char>(c));
      word = hex;
    }
    name += word;
    in_word = true;
  }
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P that names each case after
// its description member: described_by(&link_case::what).
template <typename Case>
auto described_by(const char *Case::*description) {
  return [description](const ::testing::TestParamInfo<Case> &info) {
    return identifier_of(info.param.*description);
  };
}

}
