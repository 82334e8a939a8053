// Rotation by quarter turns and mirroring of a raw image: whole pixels moved,
// never converted, so every layout is handled by its pixel size alone (1, 2
// or 4 bits a pixel packed most significant bit first as PNG packs them, or
// any whole number of bytes). Rows are `RowBytesOf(width, bits)` bytes with
// no padding between rows; the unused low bits at the end of a packed row
// come out zero. Plain C++ over bytes, no script types; any thread.
#ifndef PIXMILL_OPS_TRANSFORM_H_
#define PIXMILL_OPS_TRANSFORM_H_

#include <cstdint>

namespace pixmill {

enum class Transform {
  kRotate90 = 0,   // a quarter turn clockwise
  kRotate180 = 1,
  kRotate270 = 2,  // a quarter turn anticlockwise
  kFlip = 3,       // top to bottom (mirrored about the horizontal axis)
  kFlop = 4,       // left to right (mirrored about the vertical axis)
};

inline uint64_t RowBytesOf(uint32_t width, uint32_t bits) { return (uint64_t(width) * bits + 7) / 8; }

// Whether a pixel of `bits` bits can be moved (1, 2, 4, or a multiple of 8 up to 64).
inline bool TransformableBits(uint32_t bits) {
  return bits == 1 || bits == 2 || bits == 4 || (bits % 8 == 0 && bits >= 8 && bits <= 64);
}

// The output's size: the sides swap for a quarter turn.
inline void TransformedSize(Transform t, uint32_t width, uint32_t height, uint32_t* outWidth, uint32_t* outHeight) {
  const bool swap = t == Transform::kRotate90 || t == Transform::kRotate270;
  *outWidth = swap ? height : width;
  *outHeight = swap ? width : height;
}

// Writes the transformed image into `out`, which holds
// RowBytesOf(outWidth, bits) * outHeight bytes; `in` holds
// RowBytesOf(width, bits) * height. The two blocks do not overlap.
void TransformPixels(const uint8_t* in, uint32_t width, uint32_t height, uint32_t bits, Transform t, uint8_t* out);

}  // namespace pixmill

#endif  // PIXMILL_OPS_TRANSFORM_H_
