/*
 * Checks raw pixel buffers against their stated geometry, then paints or copies rectangles in
 * them. Bytes per pixel come from a buffer's length, so for fill and resize the checks run first
 * and hand that size on to the colour layout and the painting. A resize paints its whole output
 * and lays a clipped block over it; a copy works out the target's height from its length before
 * clipping. Nothing is kept between calls, callers supply the image memory, and the writing
 * routines return silently when no pixels remain.
 */
#include "pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../common/sizes.h"

namespace pixmill {

// The extern declarations in pixels.h give these constants external linkage; a const array at
// namespace scope would otherwise be local to this source.
const char kColorMismatch[] = "Fill color doesn't match expected color type.";
const char kSizeMismatch[] = "Width and height do not match buffer size.";
const char kInvalidPixelBuffer[] = "Invalid pixel buffer.";
const char kColorNotArray[] = "Fill color must be an array.";
const char kColorTooLarge[] = "Fill color is too large.";
const char kResizeTooLarge[] = "Resized image is too large.";

namespace {

// row * stride + column * pixelSize, with MulSize's contract.
bool OffsetOf(uint64_t row, uint64_t stride, uint64_t column, uint64_t pixelSize,
              uint64_t* out) {
  uint64_t down, across;
  if (!MulSize(row, stride, &down) || !MulSize(column, pixelSize, &across) ||
      __builtin_add_overflow(down, across, out)) {
    return false;
  }
  return true;
}

}  // namespace

uint64_t SampleBytes(uint32_t depth) {
  // Multiplying by 0.125 is exact in a double for any 32-bit depth, so ceil never rounds up from a
  // stray fraction: 16 gives 2, and 17 gives 2.125, then 3.
  return static_cast<uint64_t>(std::ceil(depth * 0.125));
}

PixelCheck CheckPixels(uint64_t length, uint32_t width, uint32_t height,
                       uint32_t depth, uint64_t colorEntries, uint64_t* pixelSize) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels == 0) return PixelCheck::kSizeMismatch;
  const uint64_t b = length / pixels;
  const uint64_t s = SampleBytes(depth);
  // The colour is judged before the leftover bytes, which decides the message when both are wrong.
  // For 2 x 2 pixels at depth 8, 17 bytes give b = 4: three entries are a colour mismatch, while
  // four pass here and fail below on the remainder of 1.
  if (s == 0 || b % s != 0 || colorEntries != b / s) return PixelCheck::kColorMismatch;
  if (length % pixels != 0) return PixelCheck::kSizeMismatch;
  *pixelSize = b;
  return PixelCheck::kOk;
}

const char* CheckPixelValues(bool isView, uint64_t length, bool colourIsArray, uint64_t colourEntries,
                             uint32_t width, uint32_t height, uint32_t depth, uint64_t* pixelSize) {
  if (!isView) return kInvalidPixelBuffer;
  if (!colourIsArray) return kColorNotArray;
  switch (CheckPixels(length, width, height, depth, colourEntries, pixelSize)) {
    case PixelCheck::kColorMismatch:
      return kColorMismatch;
    case PixelCheck::kSizeMismatch:
      return kSizeMismatch;
    case PixelCheck::kOk:
      break;
  }
  return nullptr;
}

const char* ColourPixel(const std::vector<uint32_t>& entries, uint64_t sampleBytes, uint64_t pixelSize,
                        std::vector<uint8_t>* pixel) {
  // Without the zero test, zero-byte samples would match a pixel size of 0 with any number of
  // entries.
  if (sampleBytes == 0 || entries.size() * sampleBytes != pixelSize) return kColorMismatch;
  *pixel = LayColor(entries, sampleBytes, pixelSize);
  return nullptr;
}

std::vector<uint8_t> LayColor(const std::vector<uint32_t>& colour,
                              uint64_t sampleBytes, uint64_t pixelSize) {
  std::vector<uint8_t> pixel(pixelSize, 0);
  for (size_t k = 0; k < colour.size(); ++k) {
    for (uint64_t j = 0; j < sampleBytes; ++j) {
      const uint64_t shift = 8 * (sampleBytes - 1 - j);
      // Shifting a 32-bit value by 32 or more is undefined, so samples wider than four bytes get
      // zeros in their leading bytes. With two-byte samples, 0x1234 is stored as 0x12, 0x34.
      pixel[k * sampleBytes + j] =
          shift < 32 ? static_cast<uint8_t>(colour[k] >> shift) : 0;
    }
  }
  return pixel;
}

void PaintPixels(uint8_t* dst, uint64_t count, const uint8_t* pixel,
                 uint64_t pixelSize) {
  uint64_t total;
  // An empty buffer can pass the checks with a pixel size of 0; returning here keeps that from
  // reaching pixel[0] and the division by pixelSize below.
  if (!MulSize(count, pixelSize, &total) || total == 0) return;
  if (std::all_of(pixel, pixel + pixelSize, [&](uint8_t v) { return v == pixel[0]; })) {
    std::memset(dst, pixel[0], total);
    return;
  }
  std::memcpy(dst, pixel, pixelSize);
  // Double what is written until a chunk of about 64 KiB, then repeat that
  // chunk: the source stays in cache and every copy is a large one.
  uint64_t done = pixelSize;
  // The limit is a whole number of pixels, 65535 for 3-byte ones, and at least one pixel when a
  // pixel exceeds 64 KiB. Doubling may overshoot it (49152 becomes 98304), but done stays a
  // multiple of pixelSize, so each copy starts on a pixel boundary.
  const uint64_t chunkLimit = std::max<uint64_t>(pixelSize, 65536 / pixelSize * pixelSize);
  while (done < total && done < chunkLimit) {
    const uint64_t n = std::min(done, total - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
  const uint64_t chunk = done;
  while (done < total) {
    const uint64_t n = std::min(chunk, total - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
}

void CopyBlock(const PixelImage& source, const PixelImage& target,
               uint64_t pixelSize, Block block) {
  // These tests must precede the subtractions below, which are unsigned and would wrap for a
  // corner outside its image.
  if (block.sourceX >= source.width || block.sourceY >= source.height ||
      block.targetX >= target.width || block.targetY >= target.height) {
    return;
  }
  // A block 5 wide at sourceX 8 of a 10-wide source is cut to 2 columns.
  const uint64_t cols = std::min({block.width, source.width - block.sourceX,
                                  target.width - block.targetX});
  const uint64_t rows = std::min({block.height, source.height - block.sourceY,
                                  target.height - block.targetY});
  // Every product goes through MulSize; one that does not fit in 64 bits
  // describes no buffer, so nothing is copied.
  uint64_t rowBytes, sourceStride, targetStride, fromOffset, toOffset, span;
  if (!MulSize(cols, pixelSize, &rowBytes) || !MulSize(source.width, pixelSize, &sourceStride) ||
      !MulSize(target.width, pixelSize, &targetStride) ||
      !MulSize(rows, rowBytes, &span) ||
      !OffsetOf(block.sourceY, sourceStride, block.sourceX, pixelSize, &fromOffset) ||
      !OffsetOf(block.targetY, targetStride, block.targetX, pixelSize, &toOffset)) {
    return;
  }
  if (rowBytes == 0 || rows == 0) return;
  const uint8_t* from = source.data + fromOffset;
  uint8_t* to = target.data + toOffset;

  const bool wholeRows = rowBytes == sourceStride && rowBytes == targetStride;
  const uintptr_t a = reinterpret_cast<uintptr_t>(from);
  const uintptr_t b = reinterpret_cast<uintptr_t>(to);
  // Compared as integers, since ordering pointers into different buffers is unspecified; memcpy
  // needs ranges that do not overlap.
  const bool apart = a + span <= b || b + span <= a;
  if (wholeRows && apart) {
    std::memcpy(to, from, span);
    return;
  }
  // memmove covers overlap within a row. Between rows the order shows: moving rows 0 and 1 down by
  // one in the same buffer writes row 1 first, so row 2 receives the new row 1.
  for (uint64_t r = 0; r < rows; ++r) {
    std::memmove(to + r * targetStride, from + r * sourceStride, rowBytes);
  }
}

void FillRect(const PixelImage& image, uint64_t pixelSize, uint64_t x,
              uint64_t y, uint64_t width, uint64_t height, const uint8_t* pixel) {
  if (x >= image.width || y >= image.height) return;
  const uint64_t cols = std::min(width, image.width - x);
  const uint64_t rows = std::min(height, image.height - y);
  uint64_t rowBytes, stride, offset, area;
  if (!MulSize(cols, pixelSize, &rowBytes) || !MulSize(image.width, pixelSize, &stride) ||
      !MulSize(cols, rows, &area) || !OffsetOf(y, stride, x, pixelSize, &offset)) {
    return;
  }
  if (rowBytes == 0 || rows == 0) return;
  uint8_t* first = image.data + offset;
  if (rowBytes == stride) {
    PaintPixels(first, area, pixel, pixelSize);
    return;
  }
  PaintPixels(first, cols, pixel, pixelSize);
  // The painted first row serves as the pattern; rowBytes is below stride here, so the copies
  // never overlap it.
  for (uint64_t r = 1; r < rows; ++r) std::memcpy(first + r * stride, first, rowBytes);
}

bool ResizedBytes(uint32_t width, uint32_t height, uint64_t pixelSize, uint64_t* bytes) {
  return MulSize(width, height, pixelSize, bytes) && *bytes <= kMaxResultBytes;
}

void ResizeInto(const PixelImage& source, const PixelImage& out, uint64_t pixelSize,
                const uint8_t* background, const Block& block) {
  // Painting comes first because it covers the whole output and would erase the block.
  PaintPixels(out.data, out.width * out.height, background, pixelSize);
  CopyBlock(source, out, pixelSize, block);
}

void CopyBetween(uint8_t* source, uint64_t sourceLength, uint8_t* target, uint64_t targetLength,
                 uint32_t width, uint32_t height, uint32_t targetWidth, const Block& block) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels == 0) return;  // no pixels to take from such a source
  const uint64_t pixelSize = sourceLength / pixels;
  // A target row too long for 64 bits is longer than any buffer: no row fits.
  uint64_t targetStride = 0;
  // A zero stride, from a zero targetWidth or a source with fewer bytes than pixels, gives height
  // 0 instead of a division by zero, and CopyBlock then returns. With a 32-byte stride, 100 target
  // bytes hold 3 rows and the last 4 bytes stay untouched.
  const uint64_t targetHeight =
      !MulSize(targetWidth, pixelSize, &targetStride) || targetStride == 0 ? 0 : targetLength / targetStride;
  CopyBlock({source, width, height}, {target, targetWidth, targetHeight}, pixelSize, block);
}

}  // namespace pixmill
