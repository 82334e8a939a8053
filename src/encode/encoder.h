// The encoder core: raw 8-bit RGB or RGBA pixels to a complete PNG file.
// Plain C++ over bytes, no script types; re-entrant, so the worker pool may
// run several calls at once.
#ifndef PIXMILL_ENCODE_ENCODER_H_
#define PIXMILL_ENCODE_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

extern const char kPixelsTooShort[];
extern const char kOutputTooLarge[];

// Encodes `height` rows of `width` pixels read from `pixels`, which holds
// `length` bytes. With `alpha` each pixel is 4 bytes (colour type 6), else 3
// (colour type 2); with `alpha` and inputFormat 1 the pixels are premultiplied
// blue, green, red, alpha. `level` goes to zlib unchanged.
//
// Returns the PNG file; the caller owns the vector. On failure throws the
// failure message as a `const char*` (one of the libpng messages, or
// kPixelsTooShort when `length` cannot hold the rows, which is checked before
// libpng reads anything, or kOutputTooLarge). `pixels` is never written.
std::vector<uint8_t> EncodePng(const uint8_t* pixels, size_t length,
                               uint32_t width, uint32_t height, bool alpha,
                               int32_t level, int32_t inputFormat);

// Straight value of one premultiplied colour byte: (colour * 255 + alpha / 2)
// / alpha, keeping the low 8 bits; 0 when alpha is 0. Exposed for the tests of
// the lookup table behind the row conversion.
uint8_t Unpremultiply(uint8_t colour, uint8_t alpha);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_ENCODER_H_
