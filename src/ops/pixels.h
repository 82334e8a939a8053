// The raw pixel buffer model shared by resize, copy and fill. Plain C++ over
// bytes, no script types.
//
// A buffer holds H rows of W pixels, top row first, with no padding; every
// pixel has B bytes, and B is derived from the buffer's length L as L / (W H).
// Every count and offset is formed in 64 bits, and every block is clipped to
// the images it touches, so no argument can reach outside a buffer.
#ifndef PIXMILL_OPS_PIXELS_H_
#define PIXMILL_OPS_PIXELS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixmill {

// The messages of the pixel operations, the same in both modules.
extern const char kColorMismatch[];
extern const char kSizeMismatch[];
extern const char kInvalidPixelBuffer[];
extern const char kColorNotArray[];
extern const char kColorTooLarge[];
extern const char kResizeTooLarge[];

enum class PixelCheck { kOk, kColorMismatch, kSizeMismatch };

// Bytes per sample for a bit depth: ceil(depth / 8), so 0 for depth 0, 1 for
// 1 to 8 and 2 for 9 to 16.
uint64_t SampleBytes(uint32_t depth);

// The geometry and colour check of resize and fill, before anything is
// allocated or written. With W x H = 0 there are no pixels to size, which is
// a size mismatch. Otherwise B = L / (W H); the colour must have B / S entries
// (S = SampleBytes(depth); never when S is 0 or does not divide B), and then
// L must be a multiple of W x H. On kOk, *pixelSize is B.
PixelCheck CheckPixels(uint64_t length, uint32_t width, uint32_t height,
                       uint32_t depth, uint64_t colorEntries, uint64_t* pixelSize);

// The checks of fill's and resize's arguments, on what the handler found:
// the buffer must be a typed-array view (`isView`, of `length` bytes), the
// colour an array (`colourIsArray`, of `colourEntries` entries), and then
// CheckPixels must pass. Returns the message to throw, or null with
// *pixelSize set.
const char* CheckPixelValues(bool isView, uint64_t length, bool colourIsArray, uint64_t colourEntries,
                             uint32_t width, uint32_t height, uint32_t depth, uint64_t* pixelSize);

// The colour's entries as read (reading them may have run script code that
// changed the array) laid into one pixel: kColorMismatch when they are not
// pixelSize / sampleBytes any more, else null with *pixel set. May throw
// std::bad_alloc.
const char* ColourPixel(const std::vector<uint32_t>& entries, uint64_t sampleBytes, uint64_t pixelSize,
                        std::vector<uint8_t>* pixel);

// Lays colour entries into one pixel of `pixelSize` bytes: entry k fills
// sample k, `sampleBytes` wide, most significant byte first (so one-byte
// samples take entry k modulo 256 and two-byte samples entry k modulo 65536).
// The caller passes exactly pixelSize / sampleBytes entries.
std::vector<uint8_t> LayColor(const std::vector<uint32_t>& colour,
                              uint64_t sampleBytes, uint64_t pixelSize);

// Writes `count` copies of the pixel `pixel` (pixelSize bytes) at `dst`, at
// memset-like speed: one pixel, then copies of what is already written.
void PaintPixels(uint8_t* dst, uint64_t count, const uint8_t* pixel,
                 uint64_t pixelSize);

// An image in memory: `height` whole rows of `width` pixels.
struct PixelImage {
  uint8_t* data;
  uint64_t width;
  uint64_t height;
};

// A block of pixels: its top-left corner in the source, its size, and where
// that corner lands in the target.
struct Block {
  uint64_t sourceX, sourceY, width, height, targetX, targetY;
};

// Copies `block` from `source` into `target` (both of `pixelSize`-byte
// pixels), clipped to both images: what lies outside either is not copied.
// Rows go in ascending order, each as one block; a block of whole rows of two
// separate buffers goes as one copy. The buffers may be the same.
void CopyBlock(const PixelImage& source, const PixelImage& target,
               uint64_t pixelSize, Block block);

// resize's output of width x height pixels: its size in *bytes, or false
// (kResizeTooLarge) when it would pass kMaxResultBytes.
bool ResizedBytes(uint32_t width, uint32_t height, uint64_t pixelSize, uint64_t* bytes);

// resize's work: `out` painted with `background` (one pixel), then `block`
// of `source` copied in.
void ResizeInto(const PixelImage& source, const PixelImage& out, uint64_t pixelSize,
                const uint8_t* background, const Block& block);

// copy's work once both views are taken: B comes from the source alone
// (L / (width x height); nothing is copied when that is 0 pixels), and the
// target holds the whole rows of targetWidth pixels that fit in its length.
void CopyBetween(uint8_t* source, uint64_t sourceLength, uint8_t* target, uint64_t targetLength,
                 uint32_t width, uint32_t height, uint32_t targetWidth, const Block& block);

// Paints the rectangle at (x, y) of `width` x `height` pixels of `image`,
// clipped to the image, with `pixel`.
void FillRect(const PixelImage& image, uint64_t pixelSize, uint64_t x,
              uint64_t y, uint64_t width, uint64_t height, const uint8_t* pixel);

}  // namespace pixmill

#endif  // PIXMILL_OPS_PIXELS_H_
