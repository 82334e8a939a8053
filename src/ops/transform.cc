// Quarter turns and mirrors. Byte-sized pixels move as blocks of `bytes`;
// a quarter turn walks tiles of 32 x 32 pixels so that reads and writes both
// stay in a few cache lines. Packed pixels go one at a time through bit
// reads and writes.
#include "transform.h"

#include <algorithm>
#include <cstring>

namespace pixmill {
namespace {

constexpr uint32_t kTile = 32;

// Where input pixel (x, y) goes.
inline void Target(Transform t, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t* tx, uint32_t* ty) {
  switch (t) {
    // For a 3 x 2 input the output is 2 x 3: pixel (0, 0) goes to (1, 0) and pixel (2, 1) to (0,
    // 2).
    case Transform::kRotate90: *tx = height - 1 - y; *ty = x; return;
    case Transform::kRotate180: *tx = width - 1 - x; *ty = height - 1 - y; return;
    case Transform::kRotate270: *tx = y; *ty = width - 1 - x; return;
    case Transform::kFlip: *tx = x; *ty = height - 1 - y; return;
    // kFlop lands here.
    default: *tx = width - 1 - x; *ty = y; return;
  }
}

// Relies on `bits` being 1, 2 or 4, which divide 8, so a pixel never straddles two bytes. With 2
// bits and x = 5, the pixel starts at bit 10: byte 1, shift 8 - 2 - 2 = 4.
inline uint32_t ReadBits(const uint8_t* row, uint32_t x, uint32_t bits) {
  const uint64_t bit = uint64_t(x) * bits;
  const uint32_t shift = 8 - bits - uint32_t(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << bits) - 1);
}

// Replaces only the pixel's own bits and keeps its neighbours in the byte; `v` must fit in `bits`
// bits, or it would spill into them.
inline void WriteBits(uint8_t* row, uint32_t x, uint32_t bits, uint32_t v) {
  const uint64_t bit = uint64_t(x) * bits;
  const uint32_t shift = 8 - bits - uint32_t(bit % 8);
  const uint8_t mask = uint8_t(((1u << bits) - 1) << shift);
  row[bit / 8] = uint8_t((row[bit / 8] & ~mask) | (v << shift));
}

void Packed(const uint8_t* in, uint32_t width, uint32_t height, uint32_t bits, Transform t, uint8_t* out) {
  uint32_t ow, oh;
  TransformedSize(t, width, height, &ow, &oh);
  const uint64_t inRow = RowBytesOf(width, bits), outRow = RowBytesOf(ow, bits);
  // WriteBits keeps the bits it does not cover, so without this the padding at a row's end would
  // hold whatever `out` held before.
  std::memset(out, 0, outRow * oh);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = in + y * inRow;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t tx, ty;
      Target(t, width, height, x, y, &tx, &ty);
      WriteBits(out + ty * outRow, tx, bits, ReadBits(src, x, bits));
    }
  }
}

void Bytes(const uint8_t* in, uint32_t width, uint32_t height, uint32_t px, Transform t, uint8_t* out) {
  uint32_t ow, oh;
  TransformedSize(t, width, height, &ow, &oh);
  const uint64_t inRow = uint64_t(width) * px, outRow = uint64_t(ow) * px;
  if (t == Transform::kFlip) {
    // A flip keeps the width, so inRow equals outRow and whole rows can be copied.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(out + uint64_t(height - 1 - y) * outRow, in + y * inRow, inRow);
    return;
  }
  if (t == Transform::kFlop || t == Transform::kRotate180) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* src = in + y * inRow;
      uint8_t* dst = out + uint64_t(t == Transform::kFlop ? y : height - 1 - y) * outRow;
      for (uint32_t x = 0; x < width; ++x) std::memcpy(dst + uint64_t(width - 1 - x) * px, src + uint64_t(x) * px, px);
    }
    return;
  }
  // Only quarter turns get here. Each step in x moves to another output row, so a tile limits the
  // writes to at most 32 rows before they are revisited. A width of 40 gives tiles of 32 and 8
  // columns.
  for (uint32_t y0 = 0; y0 < height; y0 += kTile) {
    const uint32_t y1 = std::min(height, y0 + kTile);
    for (uint32_t x0 = 0; x0 < width; x0 += kTile) {
      const uint32_t x1 = std::min(width, x0 + kTile);
      for (uint32_t y = y0; y < y1; ++y) {
        const uint8_t* src = in + y * inRow;
        for (uint32_t x = x0; x < x1; ++x) {
          uint32_t tx, ty;
          Target(t, width, height, x, y, &tx, &ty);
          std::memcpy(out + ty * outRow + uint64_t(tx) * px, src + uint64_t(x) * px, px);
        }
      }
    }
  }
}

}  // namespace

void TransformPixels(const uint8_t* in, uint32_t width, uint32_t height, uint32_t bits, Transform t, uint8_t* out) {
  // Whole-byte pixels skip the bit reads and writes; 1, 2 and 4 bits fall through to Packed.
  if (bits % 8 == 0) return Bytes(in, width, height, bits / 8, t, out);
  Packed(in, width, height, bits, t, out);
}

}  // namespace pixmill
