// Splitting a program's output into its lines.
#pragma once

#include <string>
#include <vector>

namespace kestrel::testing {

// The lines of text without their newlines; a last line without a newline
// is a line too, and "" has none.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}
