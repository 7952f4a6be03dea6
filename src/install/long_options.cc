/*
 * Holds the two tables that tell the option scanner which options exist and which take an
 * argument. A long option that has a short form returns that form's letter, so both spellings
 * reach the caller as one code, while the long-only ones return values of install_long_option.
 */
#include "src/install/long_options.h"

namespace kestrel {

// 'b' and 'Z' have no colon here, so these codes come with an argument only from the long forms,
// as in --backup=X or --context=X.
const char install_short_options[] = "bcCsDdg:m:o:pt:TvS:Z";

const option install_long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"debug", no_argument, nullptr, debug_option},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, preserve_context_option},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, strip_program_option},
    {"suffix", required_argument, nullptr, 'S'},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    // Long only, and named so that no abbreviation accepted before them
    // became ambiguous.
    {"record", required_argument, nullptr, record_option},
    {"record-root", required_argument, nullptr, record_root_option},
    {"unprivileged", no_argument, nullptr, unprivileged_option},
    {"sync", no_argument, nullptr, sync_option},
    // Not "--owner-database": --ow, --own and --owne would stop naming --owner.
    {"accounts-from", required_argument, nullptr, accounts_from_option},
    {nullptr, 0, nullptr, 0},
};

}
