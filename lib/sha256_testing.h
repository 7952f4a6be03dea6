// Test seam of sha256: which compression function the digests run. A digest
// runs the CPU's SHA instructions where it has them and the portable code
// elsewhere, decided on the first block compressed; tests force each in
// turn, so that both are tested on a CPU that has the instructions.
#pragma once

namespace kestrel {

enum class sha256_engine {
  portable,        // plain C++, on every CPU
  sha_extensions,  // the x86 SHA instructions
};

// Whether this build and CPU can run engine.
bool sha256_engine_available(sha256_engine engine);

// Makes every digest from now on run engine; false, and nothing changed,
// where it is not available.
bool sha256_use_engine(sha256_engine engine);

// Undoes sha256_use_engine and any choice made: the next block compressed
// decides again, as at the start of a run.
void sha256_forget_engine();

// Whether the engine is decided (by a block compressed or by
// sha256_use_engine), and if so which, in *engine.
bool sha256_engine_decided(sha256_engine *engine);

}
