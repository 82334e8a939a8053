// The encoder core: raw 8-bit RGB or RGBA pixels to a complete PNG file.
// Plain C++ over bytes, no script types; re-entrant, so the worker pool may
// run several calls at once.
#ifndef PIXMILL_ENCODE_ENCODER_H_
#define PIXMILL_ENCODE_ENCODER_H_

#include <cstddef>
#include <cstdint>

#include "encode_plan.h"

namespace pixmill {

// A PNG file in one block from malloc, which grows in place as libpng writes
// (realloc moves large blocks by remapping pages, not by copying), so that the
// finished file can become a Buffer's memory without a copy.
class PngBytes {
 public:
  PngBytes() = default;
  PngBytes(PngBytes&& other) noexcept;
  PngBytes& operator=(PngBytes&& other) noexcept;
  PngBytes(const PngBytes&) = delete;
  PngBytes& operator=(const PngBytes&) = delete;
  ~PngBytes();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Appends `length` bytes; false, with nothing changed, when memory runs out.
  bool Append(const uint8_t* bytes, size_t length);
  // Room for `length` more bytes after the current ones (a larger block, from
  // the result pool, when there is too little): where they go, or null when
  // memory runs out. Grow then counts the bytes written there.
  uint8_t* Room(size_t length);
  void Grow(size_t length) { size_ += length; }
  // Gives back the unused tail of the block.
  void ShrinkToFit();
  // Hands the block to the caller, who frees it with free(); leaves this empty.
  uint8_t* Release();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

extern const char kPixelsTooShort[];
extern const char kOutputTooLarge[];
extern const char kEncodeFailed[];

// Encodes `height` rows of `width` pixels read from `pixels`, which holds
// `length` bytes. With `alpha` each pixel is 4 bytes (colour type 6), else 3
// (colour type 2); with `alpha` and inputFormat 1 the pixels are premultiplied
// blue, green, red, alpha. `level` goes to zlib unchanged.
//
// Returns the PNG file. On failure throws the
// failure message as a `const char*` (one of the libpng messages, or
// kPixelsTooShort when `length` cannot hold the rows, which is checked before
// libpng reads anything, or kOutputTooLarge). `pixels` is never written.
//
// With `quiet`, libpng's error message goes nowhere; without, libpng's
// default handling prints it ("libpng error: ...") on standard error.
PngBytes EncodePng(const uint8_t* pixels, size_t length, uint32_t width,
                   uint32_t height, bool alpha, int32_t level,
                   int32_t inputFormat, bool quiet = false);

extern const char kInvalidIcc[];
extern const char kRefusedGamma[];
extern const char kRefusedChromaticities[];
extern const char kRefusedSrgb[];

// Encodes `plan.height` rows laid out as `plan` says, read from `pixels`
// (`length` bytes), with the chunks `plan` asks for. Quiet: nothing goes to
// standard error. Throws as EncodePng does (kPixelsTooShort before anything
// is read), kInvalidIcc when libpng does not take the ICC profile, and
// kRefusedGamma, kRefusedChromaticities or kRefusedSrgb when it does not
// take those values.
PngBytes EncodePngPlan(const EncodePlan& plan, const uint8_t* pixels, size_t length);

// The signature, IHDR and every chunk `plan` puts before the image data, as
// the whole-file encode writes them. Throws like EncodePngPlan.
PngBytes EncodePlanHead(const EncodePlan& plan);

// Gives libpng the header and the chunks of `plan` without writing anything
// (no metadata is compressed): null when it takes them all, else the message
// EncodePngPlan would throw.
const char* CheckPlanChunks(const EncodePlan& plan);

// Straight value of one premultiplied colour byte: (colour * 255 + alpha / 2)
// / alpha, keeping the low 8 bits; 0 when alpha is 0. Exposed for the tests of
// the lookup table behind the row conversion.
uint8_t Unpremultiply(uint8_t colour, uint8_t alpha);

}  // namespace pixmill

#endif  // PIXMILL_ENCODE_ENCODER_H_
