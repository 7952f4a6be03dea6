// Closing streams with loss of written data detected, and the exit handlers
// that close the standard streams.
#pragma once

#include <stdio.h>

namespace kestrel {

// fclose(stream), failing also when the stream was already in error (errno 0:
// no system error to show) or output was still pending. A stream that was
// never open and never written (EBADF, nothing pending) closes cleanly.
// Returns 0 or -1.
int close_stream_with_status(FILE *stream);

// Exit handler: closes standard output, reporting "write error" and ending
// with failure_status when output was lost; then standard error likewise,
// silently.
void close_stdout_at_exit();

// Exit handler of install: flushes a seekable standard input so the file
// offset matches what was read, closes it ("error closing file" on failure),
// then runs close_stdout_at_exit.
void close_stdin_at_exit();

// Bytes read into stream's buffer and not yet consumed, bytes pushed back
// with ungetc included: how far the descriptor's offset is ahead of the
// stream's position.
size_t stream_read_ahead(FILE *stream);

}
