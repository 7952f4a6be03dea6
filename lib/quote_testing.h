// Test-only: the quoting routine as it was before it was split into one
// function per concern, to compare the two on many inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kestrel {

// As quote_into_buffer.
size_t quote_into_buffer_before_split(char *buf, size_t size, const char *text, size_t len,
                                      int style, int flags, const uint32_t *extra_quoted,
                                      const char *open_quote, const char *close_quote);

}
