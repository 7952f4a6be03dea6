// Scans random argument vectors with install's options. The scan must end,
// leave the vector a permutation of the pointers it was given, keep the
// relative order of the options and of the operands when it reorders, and
// hand out arguments that point into the argument strings.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/getopt.h"
#include "src/install/long_options.h"

namespace {

// Whether the elements of part appear in whole in the same order.
bool is_subsequence(const std::vector<char *> &part, const std::vector<char *> &whole) {
  size_t j = 0;
  for (char *p : whole)
    if (j < part.size() && part[j] == p)
      ++j;
  return j == part.size();
}

// The entries of install's long-option table, up to the one with no name.
int long_option_count() {
  int n = 0;
  while (kestrel::install_long_options[n].name)
    ++n;
  return n;
}

bool points_into(const char *p, const std::vector<std::string> &strings) {
  for (const std::string &s : strings)
    if (p >= s.data() && p <= s.data() + s.size())
      return true;
  return false;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the entry point, the option-string prefix and the
  // environment; the rest is the arguments, separated by NUL bytes.
  uint8_t selector = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  std::vector<std::string> strings{"install"};
  size_t start = 0;
  while (start <= text.size() && strings.size() < 64) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos)
      end = text.size();
    strings.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::vector<char *> argv;
  for (std::string &s : strings)
    argv.push_back(s.data());
  const std::vector<char *> original = argv;
  argv.push_back(nullptr);
  int argc = static_cast<int>(original.size());

  static const char *const prefixes[] = {"", "", "+", "-", ":", "+:"};
  std::string optstring = prefixes[(selector >> 3) % 6] + std::string(kestrel::install_short_options);
  bool posixly_correct = selector & 0x40;
  if (posixly_correct)
    setenv("POSIXLY_CORRECT", "", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  bool reorders = !posixly_correct && (optstring[0] != '+' && optstring[0] != '-');

  int how = selector & 7;
  kestrel::optind = 0;
  kestrel::opterr = 0;
  kestrel::option_scan_state state;
  state.opterr = 0;
  state.optind = 0;

  size_t total = 0;
  for (const std::string &s : strings)
    total += s.size() + 1;
  // Every call consumes at least one character or element.
  size_t limit = total + 2;
  int code = 0;
  const char *arg = nullptr;
  int index = 0;
  for (size_t calls = 0;; ++calls) {
    if (calls > limit)
      abort();  // the scan does not end
    int longind = -1;
    switch (how) {
      case 0:
      case 1:
      case 2:
        code = kestrel::getopt_long(argc, argv.data(), optstring.c_str(),
                                    kestrel::install_long_options,
                                    how == 0 ? nullptr : &longind);
        arg = kestrel::optarg;
        index = kestrel::optind;
        break;
      case 3:
        code = kestrel::getopt_long_only(argc, argv.data(), optstring.c_str(),
                                         kestrel::install_long_options, &longind);
        arg = kestrel::optarg;
        index = kestrel::optind;
        break;
      case 4:
      case 5:
        code = kestrel::getopt_long_with_state(argc, argv.data(), optstring.c_str(),
                                               kestrel::install_long_options, &longind, state);
        arg = state.optarg;
        index = state.optind;
        break;
      case 6:
        code = kestrel::getopt_long_only_with_state(argc, argv.data(), optstring.c_str(),
                                                    kestrel::install_long_options, &longind,
                                                    state);
        arg = state.optarg;
        index = state.optind;
        break;
      default:
        code = kestrel::getopt(argc, argv.data(), optstring.c_str());
        arg = kestrel::optarg;
        index = kestrel::optind;
        reorders = false;
        break;
    }
    if (index < 1 || index > argc)
      abort();
    if (arg != nullptr && !points_into(arg, strings))
      abort();
    if (longind != -1 && (longind < 0 || longind >= long_option_count()))
      abort();
    if (code == -1)
      break;
    if (code == 0 || code < -1)
      abort();  // no entry of install's table has a flag
  }

  std::vector<char *> after(argv.begin(), argv.end() - 1);
  if (after[0] != original[0] || argv.back() != nullptr)
    abort();
  std::vector<char *> sorted_before = original, sorted_after = after;
  std::sort(sorted_before.begin(), sorted_before.end());
  std::sort(sorted_after.begin(), sorted_after.end());
  if (sorted_before != sorted_after)
    abort();

  if (!reorders) {
    if (after != original)
      abort();
    return 0;
  }
  // Options (with their arguments) first, operands after: each block keeps
  // the order in which it was given.
  std::vector<char *> head(after.begin() + 1, after.begin() + index);
  std::vector<char *> tail(after.begin() + index, after.end());
  if (!is_subsequence(head, original) || !is_subsequence(tail, original))
    abort();
  // Without a "--" anywhere, everything left is an operand.
  bool has_terminator = std::any_of(original.begin() + 1, original.end(),
                                    [](const char *s) { return strcmp(s, "--") == 0; });
  if (!has_terminator)
    for (const char *s : tail)
      if (s[0] == '-' && s[1] != '\0')
        abort();
  return 0;
}
