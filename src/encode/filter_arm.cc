// The NEON filter routines for 64-bit ARM, 16 bytes at a time. NEON is part
// of the base architecture, so FillFilterNeon installs the set on every
// aarch64 CPU and PIXMILL_SIMD=scalar is the only way to the scalar twins.
// As in the x86 file, a register holds the bytes at i (the row and the row
// above) and at i - bpp (their left neighbours); Paeth widens to 16 bits for
// its distances, and the bytes past the last whole register go to the
// scalar routines, which read the same neighbours.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "filter.h"

namespace pixmill {
namespace {

// min(v, 256 - v) per byte: libpng's signed magnitude.
inline uint8x16_t Magnitude(uint8x16_t v) { return vminq_u8(v, vsubq_u8(vdupq_n_u8(0), v)); }

// Masks (all ones per 16-bit lane) of the lanes where a is not the
// predictor, and of those where b is not the one after it.
inline void PaethMasks(uint16x8_t a, uint16x8_t b, uint16x8_t c, uint16x8_t* notA, uint16x8_t* notB) {
  const int16x8_t p = vreinterpretq_s16_u16(vsubq_u16(b, c));
  const int16x8_t q = vreinterpretq_s16_u16(vsubq_u16(a, c));
  const int16x8_t pa = vabsq_s16(p), pb = vabsq_s16(q), pc = vabsq_s16(vaddq_s16(p, q));
  *notA = vorrq_u16(vcgtq_s16(pa, pb), vcgtq_s16(pa, pc));
  *notB = vcgtq_s16(pb, pc);
}

inline uint8x16_t Paeth(uint8x16_t a, uint8x16_t b, uint8x16_t c) {
  uint16x8_t nal, nbl, nah, nbh;
  PaethMasks(vmovl_u8(vget_low_u8(a)), vmovl_u8(vget_low_u8(b)), vmovl_u8(vget_low_u8(c)), &nal, &nbl);
  PaethMasks(vmovl_high_u8(a), vmovl_high_u8(b), vmovl_high_u8(c), &nah, &nbh);
  const uint8x16_t notA = vcombine_u8(vmovn_u16(nal), vmovn_u16(nah));
  const uint8x16_t notB = vcombine_u8(vmovn_u16(nbl), vmovn_u16(nbh));
  return vbslq_u8(notA, vbslq_u8(notB, c, b), a);
}

// Sums of bytes, 16 a step, in 32-bit lanes: each lane gains at most 4 x 255
// a step, so a stretch of kStretch steps cannot overflow it before it is
// added into the 64-bit total.
constexpr size_t kStretch = 1 << 20;

inline uint32x4_t AddBytes(uint32x4_t sum, uint8x16_t v) { return vpadalq_u16(sum, vpaddlq_u8(v)); }

void SumsNeon(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint64_t sums[5]) {
  size_t i = 0;
  while (i + 16 <= n) {
    uint32x4_t s0 = vdupq_n_u32(0), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    for (size_t steps = 0; steps < kStretch && i + 16 <= n; ++steps, i += 16) {
      const uint8x16_t x = vld1q_u8(row + i), a = vld1q_u8(row + i - bpp);
      const uint8x16_t b = vld1q_u8(prev + i), c = vld1q_u8(prev + i - bpp);
      s0 = AddBytes(s0, Magnitude(x));
      s1 = AddBytes(s1, Magnitude(vsubq_u8(x, a)));
      s2 = AddBytes(s2, Magnitude(vsubq_u8(x, b)));
      s3 = AddBytes(s3, Magnitude(vsubq_u8(x, vhaddq_u8(a, b))));
      s4 = AddBytes(s4, Magnitude(vsubq_u8(x, Paeth(a, b, c))));
    }
    sums[0] += vaddlvq_u32(s0);
    sums[1] += vaddlvq_u32(s1);
    sums[2] += vaddlvq_u32(s2);
    sums[3] += vaddlvq_u32(s3);
    sums[4] += vaddlvq_u32(s4);
  }
  FilterSumsScalar(row + i, prev + i, n - i, bpp, sums);
}

template <int T>
void WriteNeonOf(const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t x = vld1q_u8(row + i), a = vld1q_u8(row + i - bpp);
    const uint8x16_t b = vld1q_u8(prev + i), c = vld1q_u8(prev + i - bpp);
    uint8x16_t v;
    if (T == 1) v = vsubq_u8(x, a);
    else if (T == 2) v = vsubq_u8(x, b);
    else if (T == 3) v = vsubq_u8(x, vhaddq_u8(a, b));
    else v = vsubq_u8(x, Paeth(a, b, c));
    vst1q_u8(out + i, v);
  }
  FilterWriteScalar(T, row + i, prev + i, n - i, bpp, out + i);
}

void WriteNeon(int type, const uint8_t* row, const uint8_t* prev, size_t n, unsigned bpp, uint8_t* out) {
  switch (type) {
    case 1: return WriteNeonOf<1>(row, prev, n, bpp, out);
    case 2: return WriteNeonOf<2>(row, prev, n, bpp, out);
    case 3: return WriteNeonOf<3>(row, prev, n, bpp, out);
    case 4: return WriteNeonOf<4>(row, prev, n, bpp, out);
    default: return FilterWriteScalar(0, row, prev, n, bpp, out);
  }
}

}  // namespace

bool FillFilterNeon(FilterSet* set) {
  *set = {"neon", SumsNeon, WriteNeon};
  return true;
}

}  // namespace pixmill

#endif  // defined(__aarch64__)
