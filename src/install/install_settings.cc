#include "src/install/install_settings.h"

namespace kestrel {

// Constant-initialised: the defaults cost nothing at start-up.
constinit install_settings settings;

}
