#include "lib/getopt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "lib/gettext.h"

namespace kestrel {

int optind = 1;
int opterr = 1;
int optopt = '?';
char *optarg = nullptr;

namespace {

// What the process-wide entry points keep between calls besides the globals.
// Constant-initialised: no start-up work.
constinit option_scan_state process_state;

// How one entry point scans.
struct scan_settings {
  const option *longopts;  // null: short options only
  int *longind;
  bool long_only;          // a single dash may start a long option
  bool strict_order;       // stop at the first operand unless optstring says otherwise
};

// One call's view of the scan.
struct scan_call {
  int argc;
  char **argv;
  const char *optstring;  // after any leading "+" or "-"
  const scan_settings &settings;
  option_scan_state &d;
  bool print_errors;

  // ':' when optstring asks for missing arguments to be told apart.
  int missing_argument_code() const { return optstring[0] == ':' ? ':' : '?'; }
};

bool is_operand(const char *element) { return element[0] != '-' || element[1] == '\0'; }

// Starts a scan at d.optind and returns optstring past its mode character.
const char *initialise(option_scan_state &d, const char *optstring, bool strict_order) {
  d.cluster_pos = nullptr;
  d.operands_begin = d.operands_end = d.optind;
  if (optstring[0] == '-') {
    d.scan_mode = operands_in_sequence;
    ++optstring;
  } else if (optstring[0] == '+') {
    d.scan_mode = stop_at_operand;
    ++optstring;
  } else if (strict_order || getenv("POSIXLY_CORRECT") != nullptr) {
    d.scan_mode = stop_at_operand;
  } else {
    d.scan_mode = reorder_operands;
  }
  d.started = true;
  return optstring;
}

void report_ambiguous(const scan_call &s, const char *prefix, const unsigned char *marked) {
  const option *longopts = s.settings.longopts;
  if (marked == nullptr) {
    fprintf(stderr, _("%s: option '%s%s' is ambiguous\n"), s.argv[0], prefix, s.d.cluster_pos);
    return;
  }
  // One lock for the whole list so that no other output lands inside it.
  // Each item is looked up too, so that a catalogue quoting the names in the
  // first line differently can quote the listed ones the same way.
  const char *item = _(" '%s%s'");
  flockfile(stderr);
  fprintf(stderr, _("%s: option '%s%s' is ambiguous; possibilities:"), s.argv[0], prefix,
          s.d.cluster_pos);
  for (int i = 0; longopts[i].name != nullptr; ++i)
    if (marked[i])
      fprintf(stderr, item, prefix, longopts[i].name);
  fputc('\n', stderr);
  funlockfile(stderr);
}

// Matches the long option written at d.cluster_pos (after prefix, which is
// only shown in messages). strict: any second entry sharing an abbreviation
// is a conflict. short_fallback: the text came after a single dash, so when
// nothing matches and its first character is a short option, -1 hands the
// element back to be read as short options.
int match_long_option(const scan_call &s, const char *prefix, bool strict, bool short_fallback) {
  option_scan_state &d = s.d;
  const option *longopts = s.settings.longopts;
  char *text = d.cluster_pos;
  char *name_end = text;
  while (*name_end != '\0' && *name_end != '=')
    ++name_end;
  size_t name_length = static_cast<size_t>(name_end - text);

  const option *found = nullptr;
  int found_index = -1;
  int table_size = 0;
  for (const option *p = longopts; p->name != nullptr; ++p, ++table_size) {
    if (strncmp(p->name, text, name_length) == 0 && p->name[name_length] == '\0') {
      found = p;
      found_index = table_size;
      break;
    }
  }

  if (found == nullptr) {
    // Every entry was counted above. The set of conflicting entries is only
    // allocated when it is going to be printed.
    unsigned char *marked = nullptr;
    bool ambiguous_unlisted = false;
    int i = 0;
    for (const option *p = longopts; p->name != nullptr; ++p, ++i) {
      if (strncmp(p->name, text, name_length) != 0)
        continue;
      if (found == nullptr) {
        found = p;
        found_index = i;
        continue;
      }
      bool conflict = strict || p->has_arg != found->has_arg || p->flag != found->flag ||
                      p->val != found->val;
      if (!conflict || ambiguous_unlisted)
        continue;
      if (marked == nullptr) {
        if (!s.print_errors) {
          ambiguous_unlisted = true;
          continue;
        }
        marked = static_cast<unsigned char *>(calloc(static_cast<size_t>(table_size), 1));
        if (marked == nullptr) {
          ambiguous_unlisted = true;
          continue;
        }
        marked[found_index] = 1;
      }
      marked[i] = 1;
    }

    if (marked != nullptr || ambiguous_unlisted) {
      if (s.print_errors)
        report_ambiguous(s, prefix, marked);
      free(marked);
      d.cluster_pos += strlen(d.cluster_pos);
      ++d.optind;
      d.optopt = 0;
      return '?';
    }
  }

  if (found == nullptr) {
    if (short_fallback && text[0] != '\0' && strchr(s.optstring, text[0]) != nullptr)
      return -1;
    if (s.print_errors)
      fprintf(stderr, _("%s: unrecognized option '%s%s'\n"), s.argv[0], prefix, text);
    d.cluster_pos = nullptr;
    ++d.optind;
    d.optopt = 0;
    return '?';
  }

  ++d.optind;
  d.cluster_pos = nullptr;
  if (*name_end == '=') {
    if (found->has_arg == no_argument) {
      if (s.print_errors)
        fprintf(stderr, _("%s: option '%s%s' doesn't allow an argument\n"), s.argv[0], prefix,
                found->name);
      d.optopt = found->val;
      return '?';
    }
    d.optarg = name_end + 1;
  } else if (found->has_arg == required_argument) {
    if (d.optind >= s.argc) {
      if (s.print_errors)
        fprintf(stderr, _("%s: option '%s%s' requires an argument\n"), s.argv[0], prefix,
                found->name);
      d.optopt = found->val;
      return s.missing_argument_code();
    }
    d.optarg = s.argv[d.optind++];
  }
  // An optional argument is only ever taken after "=".

  if (s.settings.longind != nullptr)
    *s.settings.longind = found_index;
  if (found->flag != nullptr) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

void report_missing_argument(const scan_call &s, char c) {
  if (s.print_errors)
    fprintf(stderr, _("%s: option requires an argument -- '%c'\n"), s.argv[0], c);
}

// Returns the short option at d.cluster_pos.
int next_short_option(const scan_call &s) {
  option_scan_state &d = s.d;
  char c = *d.cluster_pos++;
  const char *entry = strchr(s.optstring, c);
  if (*d.cluster_pos == '\0')
    ++d.optind;

  if (entry == nullptr || c == ':' || c == ';') {
    if (s.print_errors)
      fprintf(stderr, _("%s: invalid option -- '%c'\n"), s.argv[0], c);
    d.optopt = static_cast<unsigned char>(c);
    return '?';
  }

  if (entry[0] == 'W' && entry[1] == ';' && s.settings.longopts != nullptr) {
    // -W WORD is --WORD. The element holding WORD is consumed by the match.
    if (*d.cluster_pos == '\0') {
      if (d.optind == s.argc) {
        report_missing_argument(s, c);
        d.optopt = static_cast<unsigned char>(c);
        return s.missing_argument_code();
      }
      d.cluster_pos = s.argv[d.optind];
    }
    d.optarg = nullptr;
    return match_long_option(s, "-W ", false, false);
  }

  if (entry[1] != ':')
    return static_cast<unsigned char>(c);

  if (entry[2] == ':') {
    if (*d.cluster_pos != '\0') {
      d.optarg = d.cluster_pos;
      ++d.optind;
    }
  } else if (*d.cluster_pos != '\0') {
    d.optarg = d.cluster_pos;
    ++d.optind;
  } else if (d.optind == s.argc) {
    report_missing_argument(s, c);
    d.optopt = static_cast<unsigned char>(c);
    d.cluster_pos = nullptr;
    return s.missing_argument_code();
  } else {
    d.optarg = s.argv[d.optind++];
  }
  d.cluster_pos = nullptr;
  return static_cast<unsigned char>(c);
}

// Moves to the element at d.optind, passing over (and collecting) operands,
// and returns what it holds.
int next_element(const scan_call &s) {
  option_scan_state &d = s.d;
  char **argv = s.argv;

  // The caller may have moved optind back.
  if (d.operands_end > d.optind)
    d.operands_end = d.optind;
  if (d.operands_begin > d.optind)
    d.operands_begin = d.optind;

  if (d.scan_mode == reorder_operands) {
    if (d.operands_begin != d.operands_end && d.operands_end != d.optind)
      move_operands_last(argv, d);
    else if (d.operands_end != d.optind)
      d.operands_begin = d.optind;
    while (d.optind < s.argc && is_operand(argv[d.optind]))
      ++d.optind;
    d.operands_end = d.optind;
  }

  if (d.optind != s.argc && strcmp(argv[d.optind], "--") == 0) {
    // Everything after "--" is an operand; "--" itself stays before them all.
    ++d.optind;
    if (d.operands_begin != d.operands_end && d.operands_end != d.optind)
      move_operands_last(argv, d);
    else if (d.operands_begin == d.operands_end)
      d.operands_begin = d.optind;
    d.operands_end = s.argc;
    d.optind = s.argc;
  }

  if (d.optind == s.argc) {
    if (d.operands_begin != d.operands_end)
      d.optind = d.operands_begin;
    return -1;
  }

  char *element = argv[d.optind];
  if (is_operand(element)) {
    if (d.scan_mode == stop_at_operand)
      return -1;
    d.optarg = element;
    ++d.optind;
    return 1;
  }

  if (s.settings.longopts != nullptr) {
    if (element[1] == '-') {
      d.cluster_pos = element + 2;
      return match_long_option(s, "--", s.settings.long_only, false);
    }
    if (s.settings.long_only &&
        (element[2] != '\0' || strchr(s.optstring, element[1]) == nullptr)) {
      d.cluster_pos = element + 1;
      int result = match_long_option(s, "-", true, true);
      if (result != -1)
        return result;
    }
  }

  d.cluster_pos = element + 1;
  return next_short_option(s);
}

int scan(int argc, char **argv, const char *optstring, const scan_settings &settings,
         option_scan_state &d) {
  if (argc < 1)
    return -1;
  d.optarg = nullptr;

  if (d.optind == 0) {
    d.optind = 1;
    optstring = initialise(d, optstring, settings.strict_order);
  } else if (!d.started) {
    optstring = initialise(d, optstring, settings.strict_order);
  } else if (optstring[0] == '-' || optstring[0] == '+') {
    ++optstring;
  }

  scan_call s{argc, argv, optstring, settings, d, d.opterr != 0 && optstring[0] != ':'};
  if (d.cluster_pos != nullptr && *d.cluster_pos != '\0')
    return next_short_option(s);
  return next_element(s);
}

int scan_process_wide(int argc, char **argv, const char *optstring,
                      const scan_settings &settings) {
  if (argc < 1)
    return -1;  // before the copies, so that nothing at all changes
  process_state.optind = optind;
  process_state.opterr = opterr;
  int result = scan(argc, argv, optstring, settings, process_state);
  optind = process_state.optind;
  optopt = process_state.optopt;
  optarg = process_state.optarg;
  return result;
}

}

void move_operands_last(char **argv, option_scan_state &state) {
  int bottom = state.operands_begin;
  int middle = state.operands_end;
  int top = state.optind;
  // Swap the shorter block into its final place and repeat on what is left;
  // each swap settles at least one element.
  while (top > middle && middle > bottom) {
    if (top - middle > middle - bottom) {
      int length = middle - bottom;
      for (int i = 0; i < length; ++i)
        std::swap(argv[bottom + i], argv[top - length + i]);
      top -= length;
    } else {
      int length = top - middle;
      for (int i = 0; i < length; ++i)
        std::swap(argv[bottom + i], argv[middle + i]);
      bottom += length;
    }
  }
  state.operands_begin += state.optind - state.operands_end;
  state.operands_end = state.optind;
}

int getopt(int argc, char **argv, const char *optstring) {
  return scan_process_wide(argc, argv, optstring, {nullptr, nullptr, false, true});
}

int getopt_long(int argc, char **argv, const char *optstring, const option *longopts,
                int *longind) {
  return scan_process_wide(argc, argv, optstring, {longopts, longind, false, false});
}

int getopt_long_only(int argc, char **argv, const char *optstring, const option *longopts,
                     int *longind) {
  return scan_process_wide(argc, argv, optstring, {longopts, longind, true, false});
}

int getopt_long_with_state(int argc, char **argv, const char *optstring,
                           const option *longopts, int *longind, option_scan_state &state) {
  return scan(argc, argv, optstring, {longopts, longind, false, false}, state);
}

int getopt_long_only_with_state(int argc, char **argv, const char *optstring,
                                const option *longopts, int *longind,
                                option_scan_state &state) {
  return scan(argc, argv, optstring, {longopts, longind, true, false}, state);
}

}
