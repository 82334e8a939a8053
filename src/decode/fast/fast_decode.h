// The decoder's own reading of the image data: the IDAT run walked in the
// caller's buffer with each CRC checked, inflated in one call with zlib's rules,
// unfiltered (SIMD where the CPU has it), de-interlaced and converted to the
// output format, with exactly libpng's arithmetic. It either produces the
// same rows libpng would, or gives up before any of its work is visible, and
// libpng then reads the image data itself, as if it had read the file alone
// (it has read only the chunks before the image data, which this never
// touches).
#ifndef PIXMILL_DECODE_FAST_FAST_DECODE_H_
#define PIXMILL_DECODE_FAST_FAST_DECODE_H_

#include <cstddef>
#include <cstdint>

#include "../formats.h"
#include "../metadata.h"

namespace pixmill {
namespace fast {

// Whether the fast path reads images of this layout at all: samples of 8 or
// 16 bits, any colour type, either interlace method. Others go to libpng.
bool Takes(const RowLayout& source);

// Reads the image data that starts with the IDAT chunk at `firstIdat` (the
// offset of its length field) in [bytes, bytes + length). `source` and
// `metadata` are what libpng read before it (palette and tRNS matter),
// `output` the layout of `format`. Returns the rows, output.rowBytes x height
// bytes from malloc that the caller frees, and sets *idatEnd to the offset of
// the first chunk after the image data; or returns null for anything it
// does not take or that is not a well-formed stream (a CRC mismatch, a zlib
// or Adler-32 error, too much or too little data, a bad filter type, a
// palette index past the palette, no memory).
uint8_t* DecodeImageData(const uint8_t* bytes, size_t length, size_t firstIdat,
                         const RowLayout& source, const PngMetadata& metadata,
                         OutputFormat format, const RowLayout& output, size_t* idatEnd);

}  // namespace fast
}  // namespace pixmill

#endif  // PIXMILL_DECODE_FAST_FAST_DECODE_H_
