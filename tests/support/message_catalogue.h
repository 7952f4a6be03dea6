// Writing small message catalogues, so tests can show what a translation
// changes without any catalogue tools installed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrel::testing {

// Writes a catalogue in the binary .mo form to path: a UTF-8 header entry
// and the given {message identifier, translation} pairs.
void write_message_catalogue(const std::string &path,
                             std::vector<std::pair<std::string, std::string>> entries);

}
