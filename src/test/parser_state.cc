#include "src/test/parser_state.h"

namespace kestrel {

// Constant-initialised: no start-up work.
constinit parser_state parser;

}
