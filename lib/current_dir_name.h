// The absolute name of the working directory, however long it is.
#pragma once

#include <stddef.h>

namespace kestrel {

// getcwd(buffer, size), and where the system library cannot name the
// directory, the name found by walking up through the parent directories.
// With a size the result goes into buffer (ERANGE when too small), or into
// newly allocated memory of that size when buffer is null. With size 0 and
// a null buffer the result is newly allocated, exactly as large as needed;
// a buffer with size 0 is EINVAL. Newly allocated results belong to the
// caller. Null with errno on failure (ERANGE, ENOMEM, ENOENT when the
// directory was removed, or the error of a failed open, stat or read).
char *current_dir_name(char *buffer, size_t size);

}
