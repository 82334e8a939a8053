// The fast path's inflate: a whole zlib stream into a buffer of the exact
// size the image data must have, in one call, taking exactly the streams
// that zlib's inflate takes. Plain C++ over bytes, built twice on x86-64:
// plainly and for BMI2, the build chosen once, at the first call, from the
// CPU's features (PIXMILL_SIMD=scalar keeps the plain one).
#ifndef PIXMILL_DECODE_FAST_INFLATE_H_
#define PIXMILL_DECODE_FAST_INFLATE_H_

#include <cstddef>
#include <cstdint>

namespace pixmill {
namespace fast {

// The decoding tables for one call; the caller owns it (it is large, so it
// lives on the heap) and may reuse it for the next call on the same thread.
// Freed tables are kept (a few, for any thread) and given out again.
struct InflateTables;
InflateTables* NewInflateTables();
void FreeInflateTables(InflateTables* tables);

// Inflates the zlib stream [in, in + inSize) into [out, out + outSize).
// True when the stream is one zlib's inflate would end (Z_STREAM_END) with
// exactly inSize bytes read and exactly outSize bytes written, the Adler-32
// matching: every code-length set, symbol and distance as zlib's rules allow
// (no more than 286 literal/length or 30 distance codes, no code-length repeat
// past their count, complete codes but for a single one-bit code, no reserved
// symbol, no distance past the start of the output). False for anything
// else; `out` may then hold anything. Never reads or writes outside the two
// spans. The window the header declares is not checked here.
bool InflateZlib(InflateTables* tables, const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);

}  // namespace fast
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FAST_INFLATE_H_
