// 'over' in exact integer arithmetic; see composite.h for the formulas.
// Every product is formed in 64 bits: at 16 bits, cs s M is below 2^48.
#include "composite.h"

#include <algorithm>
#include <cstring>

namespace pixmill {
namespace {

// The value 1 has its low byte first in memory only on a little-endian host, so that byte reads as
// 1 there and 0 elsewhere.
inline bool HostIsLittle() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// n / m rounded half up, for m > 0.
inline uint64_t Divide(uint64_t n, uint64_t m) { return (2 * n + m) / (2 * m); }

// Goes through memcpy because a 16-bit sample may sit at an odd address.
inline uint32_t Read(const uint8_t* p, uint32_t sb, bool swap) {
  if (sb == 1) return *p;
  uint16_t v;
  std::memcpy(&v, p, 2);
  return swap ? uint16_t((v >> 8) | (v << 8)) : v;
}

inline void Write(uint8_t* p, uint32_t v, uint32_t sb, bool swap) {
  if (sb == 1) {
    *p = uint8_t(v);
    return;
  }
  uint16_t s = uint16_t(v);
  if (swap) s = uint16_t((s >> 8) | (s << 8));
  std::memcpy(p, &s, 2);
}

}  // namespace

void CompositeOver(uint8_t* target, uint32_t width, uint32_t height, const uint8_t* source, uint32_t sourceWidth,
                   uint32_t sourceHeight, int64_t left, int64_t top, const CompositeLayout& layout) {
  // Signed 64-bit arithmetic lets the corner lie left of or above the target: left -3 with a
  // source 10 wide on a target 5 wide gives columns 0 to 4, read from source column 3 on.
  const int64_t x0 = std::max<int64_t>(0, left), y0 = std::max<int64_t>(0, top);
  const int64_t x1 = std::min<int64_t>(width, left + int64_t(sourceWidth));
  const int64_t y1 = std::min<int64_t>(height, top + int64_t(sourceHeight));
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t c = layout.channels, sb = layout.sampleBytes, a = c - 1;
  const uint64_t px = uint64_t(c) * sb;
  const uint64_t M = sb == 1 ? 255 : 65535;
  const bool swap = sb == 2 && !layout.hostOrder && HostIsLittle();
  uint32_t s[4], d[4];
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* dst = target + (uint64_t(y) * width + uint64_t(x0)) * px;
    const uint8_t* src = source + (uint64_t(y - top) * sourceWidth + uint64_t(x0 - left)) * px;
    for (int64_t x = x0; x < x1; ++x, dst += px, src += px) {
      for (uint32_t k = 0; k < c; ++k) {
        s[k] = Read(src + k * sb, sb, swap);
        d[k] = Read(dst + k * sb, sb, swap);
      }
      const uint64_t sa = s[a], da = d[a], rest = M - sa;
      if (layout.premultiplied) {
        // The sum stays within M provided no source colour exceeds its alpha. At 8 bits, 100 with
        // alpha 100 over 200 gives 100 + round(200 * 155 / 255) = 222.
        for (uint32_t k = 0; k < c; ++k) Write(dst + k * sb, uint32_t(s[k] + Divide(uint64_t(d[k]) * rest, M)), sb, swap);
        continue;
      }
      const uint64_t A = sa * M + da * rest;
      // A is 0 only when both alphas are 0; Divide needs a divisor above 0.
      if (A == 0) {
        for (uint32_t k = 0; k < c; ++k) Write(dst + k * sb, 0, sb, swap);
        continue;
      }
      for (uint32_t k = 0; k < a; ++k) {
        // The two weights add up to A, so the quotient cannot exceed M. At 8 bits, 200 with alpha
        // 128 over an opaque 100 has A = 65025 and gives 150.
        Write(dst + k * sb, uint32_t(Divide(uint64_t(s[k]) * sa * M + uint64_t(d[k]) * da * rest, A)), sb, swap);
      }
      Write(dst + a * sb, uint32_t(Divide(A, M)), sb, swap);
    }
  }
}

}  // namespace pixmill
