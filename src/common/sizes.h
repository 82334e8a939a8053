// Size arithmetic shared by the decoder, the encoder and the pixel operations.
// Plain C++, no script types: the fuzz targets compile it too.
#ifndef PIXMILL_COMMON_SIZES_H_
#define PIXMILL_COMMON_SIZES_H_

#include <cstdint>

namespace pixmill {

// The largest Buffer a result may become (nan's kMaxLength, 2^30 - 1 bytes).
constexpr uint64_t kMaxResultBytes = 0x3fffffff;

// a * b in 64 bits. Returns false, leaving *out alone, when the product does
// not fit; callers treat that exactly like a size above their limit.
inline bool MulSize(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  *out = product;
  return true;
}

// a * b * c in 64 bits, with the same contract as MulSize.
inline bool MulSize(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  uint64_t ab;
  return MulSize(a, b, &ab) && MulSize(ab, c, out);
}

}  // namespace pixmill

#endif  // PIXMILL_COMMON_SIZES_H_
