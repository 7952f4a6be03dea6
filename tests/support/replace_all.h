// Replacing every occurrence of a mark in a text, for expected texts built
// from templates.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::testing {

// Replaces every occurrence of mark (not empty) in text by by, from the
// start; the replacements are not searched again.
inline void replace_all(std::string &text, std::string_view mark, std::string_view by) {
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += by.size())
    text.replace(at, mark.size(), by);
}

}
