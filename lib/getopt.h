// The command-line scanner: short options clustered after one dash, long
// options after two dashes (or one, in the "long only" entry points) with
// unique abbreviations, and operands mixed freely with options unless the
// option string or the environment asks for strict POSIX order.
//
// Everything here lives in namespace kestrel and is distinct from the system
// library's scanner of the same names: code inside the namespace sees these
// names first. Do not include the system's <getopt.h> together with this
// header; its argument-kind macros would replace the enumerators below.
#pragma once

#if defined(no_argument) || defined(required_argument) || defined(optional_argument)
#error "lib/getopt.h cannot be used together with the system's <getopt.h>"
#endif

namespace kestrel {

// Values of option::has_arg.
enum argument_kind : int {
  no_argument = 0,
  required_argument = 1,
  optional_argument = 2,
};

// One long option. A table of them ends with a record whose name is null.
struct option {
  const char *name;  // without the dashes
  int has_arg;       // an argument_kind
  int *flag;         // non-null: a match stores val here and returns 0
  int val;           // returned (or stored through flag) on a match
};

// How operands between options are treated.
enum scan_order : int {
  stop_at_operand = 0,       // the first operand ends the options
  reorder_operands = 1,      // operands are moved after the options
  operands_in_sequence = 2,  // each operand is returned as code 1
};

// The state of one scan. The process-wide entry points keep theirs in a
// private record fed from the globals below; the *_with_state entry points
// keep everything in the caller's record, which starts out as declared here.
struct option_scan_state {
  int optind = 1;    // next element to examine; 0 asks for a fresh start
  int opterr = 1;    // nonzero: diagnostics may be printed
  int optopt = '?';  // after an error: the option character, a long option's val, or 0
  char *optarg = nullptr;  // argument of the option just returned, or the operand of code 1

  bool started = false;  // the scan has been initialised
  // Next character of a cluster of short options (or of a long option's
  // text); null or at a NUL when the next call moves on to the next element.
  char *cluster_pos = nullptr;
  scan_order scan_mode = stop_at_operand;
  int operands_begin = 0;  // skipped operands not yet moved: [begin, end)
  int operands_end = 0;
};

// Process-wide scan state used by getopt, getopt_long and getopt_long_only.
extern int optind;   // initially 1
extern int opterr;   // initially 1
extern int optopt;   // initially '?'
extern char *optarg;  // initially null

// Each call returns the next option of argv, in place reordering the elements
// (pointers only; the strings are never changed):
//   an option character, with optarg set when it takes an argument;
//   the matched long option's val, or 0 when its flag is non-null (val has
//   been stored there), with its table index stored through longind if given;
//   1 for an operand when optstring begins with "-" (optarg is the operand);
//   '?' on an error, or ':' for a missing argument when optstring begins with
//   ':' (after any "+" or "-"), which also silences every diagnostic;
//   -1 when the options are over, with optind on the first operand.
// A first "+" in optstring stops at the first operand; without "+" or "-"
// the presence of POSIXLY_CORRECT in the environment (read whenever a scan
// starts) does the same. "W;" in optstring makes -W WORD read WORD as a long
// option. Diagnostics go to standard error under the name argv[0].

// Short options only; stops at the first operand unless optstring begins
// with "-", whatever the environment says.
int getopt(int argc, char **argv, const char *optstring);

// Short options and long options after "--".
int getopt_long(int argc, char **argv, const char *optstring, const option *longopts,
                int *longind);

// As getopt_long, and a single dash may also start a long option. Any two
// different entries sharing an abbreviation make it ambiguous.
int getopt_long_only(int argc, char **argv, const char *optstring, const option *longopts,
                     int *longind);

// As getopt_long and getopt_long_only, with all state in the caller's record.
int getopt_long_with_state(int argc, char **argv, const char *optstring,
                           const option *longopts, int *longind, option_scan_state &state);
int getopt_long_only_with_state(int argc, char **argv, const char *optstring,
                                const option *longopts, int *longind,
                                option_scan_state &state);

// Exchanges the skipped operands argv[operands_begin, operands_end) with the
// option elements argv[operands_end, optind) that follow them, keeping the
// order within each block, in place and in linear time; afterwards the
// operands are [operands_begin, operands_end) again, ending at optind.
void move_operands_last(char **argv, option_scan_state &state);

}
