// Test seam of offload: the kernel release the verdict is taken from.
#pragma once

namespace kestrel::testing {

// Forgets the process's verdict and takes the next one from release instead
// of uname (null: from uname again). release must stay valid while used.
void set_kernel_release(const char *release);

}
