// The decoder's output formats: the file's own rows, or pixels converted to
// one fixed layout. Plain C++, no script types.
#ifndef PIXMILL_DECODE_FORMATS_H_
#define PIXMILL_DECODE_FORMATS_H_

#include <png.h>

#include <cstddef>
#include <cstdint>

#include "metadata.h"

namespace pixmill {

enum class OutputFormat : int {
  kRaw = 0,                // rows as stored: packed samples, palette indices, 16 bits big-endian
  kRgba8 = 1,              // R, G, B, A, 8 bits each
  kRgb8 = 2,               // R, G, B, 8 bits each, alpha dropped
  kRgba16 = 3,             // R, G, B, A, 16 bits each in host byte order
  kBgraPremultiplied = 4,  // B, G, R, A, 8 bits, colours multiplied by alpha
};
constexpr int kOutputFormatCount = 5;

// Asks libpng for the conversions of `format`: palette and tRNS expanded,
// gray replicated, low depths scaled to the full range, 16 bits rounded to 8
// (or 8 widened to 16), opaque alpha added, no gamma. Must run inside the
// caller's setjmp frame, before png_read_update_info.
void SetFormatTransforms(png_structp read, png_infop info, OutputFormat format);

// The layout `format` gives an image of `source` layout: `source` itself for
// kRaw. rowBytes is computed in 64 bits.
RowLayout OutputLayout(const RowLayout& source, OutputFormat format);

// Turns rows of B, G, R, A with straight colours into premultiplied ones,
// in place: c becomes c * a / 255 rounded to nearest.
void PremultiplyRows(uint8_t* pixels, uint64_t pixelCount);

}  // namespace pixmill

#endif  // PIXMILL_DECODE_FORMATS_H_
