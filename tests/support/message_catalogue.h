// Writing small message catalogues, so tests can show what a translation
// changes without any catalogue tools installed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"

namespace kestrel::testing {

// Writes a catalogue in the binary .mo form to path: a UTF-8 header entry
// and the given {message identifier, translation} pairs.
void write_message_catalogue(const std::string &path,
                             std::vector<std::pair<std::string, std::string>> entries);

// Runs body in a child (run_function) in the C.UTF-8 locale, LANGUAGE
// unset, with the programs' message domain bound to a scratch directory
// whose catalogue holds entries. The status is child_failure_status when
// the locale cannot be set.
run_result run_with_catalogue(std::vector<std::pair<std::string, std::string>> entries,
                              const std::function<int()> &body);

}

namespace kestrel::testing {

// For a forked child about to run a program: enters a private mount
// namespace (inside a user namespace of its own when not root) in which
// directory is seen at locale_dir, the directory the programs bind their
// catalogue domain to. Where locale_dir does not exist (a build for a prefix
// nothing was installed under yet), its nearest existing ancestor is covered
// with a tmpfs that carries bind mounts of that ancestor's entries and the
// missing path down to locale_dir. Returns "" when done, else why not.
std::string show_catalogues_at_locale_dir(const std::string &directory);

// Whether a child can be shown directory at locale_dir as above: "" when
// it can, else why not (tried in a child of its own, so this process keeps
// its namespaces).
std::string why_catalogues_cannot_be_shown(const std::string &directory);

// Compiles a locale with the localedef program at localedef, from source (a
// locale name localedef finds among its sources, or a file) in charmap, into
// locpath/name, for a LOCPATH of the test's own. "" when done, else what
// localedef said.
std::string generate_locale(const std::string &localedef, const std::string &source,
                            const std::string &charmap, const std::string &locpath,
                            const std::string &name);

}
